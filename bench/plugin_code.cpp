/*
 * Walks the loaded objects for the plugin's library and gives the address range of its first
 * executable segment to the allocation counters.
 */
#include "plugin_code.h"

#include <link.h>
#include <string.h>

#include "interposers.h"

namespace {

int find_plugin_code(struct dl_phdr_info* object, size_t, void*) {
  const char* name = object->dlpi_name;
  const size_t len = name != nullptr ? strlen(name) : 0;
  static const char kPlugin[] = "libcvchat-lib.so";
  // Compares the end of the name, since loaded objects are listed by path. sizeof includes the
  // terminating null, hence the - 1.
  if (len < sizeof kPlugin - 1 || strcmp(name + len - (sizeof kPlugin - 1), kPlugin) != 0) return 0;
  for (int i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = object->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
      // Segment addresses are relative to where the object was loaded.
      const uintptr_t begin = object->dlpi_addr + ph.p_vaddr;
      counters::set_plugin_code_range(begin, begin + ph.p_memsz);
      // A nonzero value ends the walk and becomes the result of dl_iterate_phdr.
      return 1;
    }
  }
  return 0;
}


}  // namespace

bool locate_plugin_code() { return dl_iterate_phdr(find_plugin_code, nullptr) != 0; }
