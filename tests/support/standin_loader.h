// Picks which stand-in client the plugin's bare-name dlopen will find: the
// test loads a variant by its full path first, and the loader then matches
// the bare name against that library's soname.
#pragma once

#include <dlfcn.h>

#include <string>

inline std::string standin_path(const std::string& variant) {
  return std::string(CVCHAT_STANDIN_DIR) + "/" + variant + "/libcorvanewebrtc.so";
}

inline void* open_standin(const std::string& variant) {
  return dlopen(standin_path(variant).c_str(), RTLD_NOW | RTLD_LOCAL);
}

// True while any reference keeps the variant mapped.
inline bool standin_loaded(const std::string& variant) {
  void* h = dlopen(standin_path(variant).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}
