// The plugin as a host reaches it: a library file opened with dlopen and
// its interface found with dlsym, nothing linked.
#pragma once

#include <dlfcn.h>
#include <stdint.h>

#include "cvchat_plugin.h"

struct PluginLibrary {
  void* handle = nullptr;
  void (*set_texture)(void*) = nullptr;
  CvchatRenderingEvent (*init)() = nullptr;
  void (*exit_capture)() = nullptr;
  void (*exit_thread)() = nullptr;
  uint64_t* counter = nullptr;
  UnityPlugin* state = nullptr;

  // True when the file loaded and every exported symbol was found.
  bool open(const char* path) {
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    set_texture = reinterpret_cast<void (*)(void*)>(dlsym(handle, "SetCaptureTexture"));
    init = reinterpret_cast<CvchatRenderingEvent (*)()>(dlsym(handle, "InitCaptureCtx"));
    exit_capture = reinterpret_cast<void (*)()>(dlsym(handle, "ExitCapture"));
    exit_thread = reinterpret_cast<void (*)()>(dlsym(handle, "_Z19exit_capture_threadv"));
    counter = static_cast<uint64_t*>(dlsym(handle, "frame_index"));
    state = static_cast<UnityPlugin*>(dlsym(handle, "plugin"));
    return set_texture && init && exit_capture && exit_thread && counter && state;
  }
  void close() {
    dlclose(handle);
    handle = nullptr;
  }
};

// Whether the file is mapped in this process now (a dlopen that loads
// nothing).
inline bool library_loaded(const char* path) {
  void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}
