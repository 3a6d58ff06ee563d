// Keeps the library mapped for the rest of the process once it has started
// a capture thread.
//
// A dlclose that unmaps the library while one of its threads runs would
// pull the code from under that thread, and a destructor that stopped the
// thread instead would wait for it under the loader's lock, which the
// thread may itself need (dlopen, dlsym, dlclose, or the client and the GL
// driver loading code of their own). Holding a reference only while a
// thread exists is not enough: its last release would be made by code of
// this library, which the unmap then removes under the releasing caller.
// So the library takes one reference at the first start and never gives
// it back.
#include "plugin_internal.h"

namespace {
// A plain bool: written and read by the rendering event only, under the
// lifecycle lock.
bool pinned = false;
}  // namespace

void pin_library() {
  if (pinned) return;
  pinned = true;
  Dl_info self;
  if (dladdr(reinterpret_cast<void*>(&pin_library), &self) == 0 || self.dli_fname == nullptr) return;
  // The reference is kept on purpose. No handle comes back when the code
  // is part of the main program, which is never unloaded anyway.
  dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
