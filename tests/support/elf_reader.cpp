/*
 * Loads a whole file into memory and copies ELF structures out of it with bounds-checked reads.
 * The header is checked first, then the program headers give the LOAD segments, and the section
 * headers lead to the dynamic symbols and needed libraries, whose names come from the string table
 * each section links to. ok is set only at the very end, so an early return leaves it false with
 * error filled in.
 */
#include "elf_reader.h"

#include <elf.h>
#include <string.h>

#include <fstream>
#include <iterator>

namespace {
template <typename T>
bool read_at(const std::vector<char>& file, uint64_t offset, T* out) {
  // Comparing offset first keeps the subtraction from wrapping. In a 100-byte file, offset 90
  // leaves 10 bytes, so a 64-byte header is refused.
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  // Copied rather than cast, because an offset taken from the file need not be aligned for T.
  memcpy(out, file.data() + offset, sizeof(T));
  return true;
}

std::string string_at(const std::vector<char>& file, uint64_t table, uint64_t size, uint64_t index) {
  if (index >= size || table + size > file.size()) return std::string();
  const char* start = file.data() + table + index;
  // The length is capped at the end of the table, so a name without a terminator stops there.
  return std::string(start, strnlen(start, size - index));
}
}  // namespace

ElfInfo read_elf(const std::string& path) {
  ElfInfo info;
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, which the first read_at rejects.
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Elf64_Ehdr eh;
  if (!read_at(file, 0, &eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB) {
    info.error = "not a 64-bit little-endian ELF file: " + path;
    return info;
  }
  info.machine = eh.e_machine;

  for (uint16_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (!read_at(file, eh.e_phoff + static_cast<uint64_t>(i) * eh.e_phentsize, &ph)) break;
    if (ph.p_type == PT_LOAD) info.loads.push_back({ph.p_align, ph.p_offset, ph.p_vaddr});
  }

  // All headers are read before any is used, because sh_link may name a later section.
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  for (uint16_t i = 0; i < eh.e_shnum; ++i) {
    if (!read_at(file, eh.e_shoff + static_cast<uint64_t>(i) * eh.e_shentsize, &sections[i])) {
      info.error = "truncated section headers";
      return info;
    }
  }
  for (const Elf64_Shdr& sh : sections) {
    if (sh.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strtab = sections[sh.sh_link];
    if (sh.sh_type == SHT_DYNSYM) {
      // Entry 0 of a symbol table is the reserved null symbol. With 24-byte entries and sh_size
      // 72, the loop reads offsets 24 and 48.
      for (uint64_t off = sizeof(Elf64_Sym); off + sizeof(Elf64_Sym) <= sh.sh_size;
           off += sizeof(Elf64_Sym)) {
        Elf64_Sym sym;
        if (!read_at(file, sh.sh_offset + off, &sym)) break;
        const unsigned bind = ELF64_ST_BIND(sym.st_info);
        info.dynamic_symbols.push_back({string_at(file, strtab.sh_offset, strtab.sh_size, sym.st_name),
                                        sym.st_shndx != SHN_UNDEF, bind == STB_GLOBAL || bind == STB_WEAK,
                                        bind == STB_WEAK});
      }
    } else if (sh.sh_type == SHT_DYNAMIC) {
      for (uint64_t off = 0; off + sizeof(Elf64_Dyn) <= sh.sh_size; off += sizeof(Elf64_Dyn)) {
        Elf64_Dyn dyn;
        // DT_NULL ends the array even when the section has room for more entries.
        if (!read_at(file, sh.sh_offset + off, &dyn) || dyn.d_tag == DT_NULL) break;
        if (dyn.d_tag == DT_NEEDED) {
          info.needed.push_back(string_at(file, strtab.sh_offset, strtab.sh_size, dyn.d_un.d_val));
        }
      }
    }
  }
  info.ok = true;
  return info;
}
