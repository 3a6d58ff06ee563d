// The built libcvchat-lib.so as a loader sees it.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <link.h>

#include <set>

#include "elf_reader.h"

namespace {

using ::testing::Matcher;

// The platform's own libraries, by the start of their file names.
const std::vector<std::string> kPlatformLibraries = {"liblog.so",    "libEGL.so",    "libGLESv2.so",
                                                     "libGLESv3.so", "libdl.so",     "libc.so",
                                                     "libm.so",      "libpthread.so"};

// Matches a name that starts with one of the prefixes.
Matcher<const std::string&> starts_with_one_of(const std::vector<std::string>& prefixes) {
  std::vector<Matcher<const std::string&>> each;
  for (const std::string& p : prefixes) each.push_back(::testing::StartsWith(p));
  return ::testing::AnyOfArray(each);
}

ElfInfo plugin_elf() {
  ElfInfo info = read_elf(CVCHAT_PLUGIN_PATH);
  EXPECT_TRUE(info.ok) << info.error;
  return info;
}

TEST(LibraryFile, ExportsExactlyTheInterface) {
  const ElfInfo info = plugin_elf();
  std::set<std::string> exported;
  for (const ElfSymbol& s : info.dynamic_symbols) {
    if (s.defined && s.global_or_weak) exported.insert(s.name);
  }
  const std::set<std::string> expected = {"InitCaptureCtx",
                                          "SetCaptureTexture",
                                          "ExitCapture",
                                          "_Z19exit_capture_threadv",
                                          "CorvaneWebRTCClient_Create",
                                          "CorvaneWebRTCClient_Destroy",
                                          "plugin",
                                          "frame_index"};
  EXPECT_EQ(exported, expected);
}

TEST(LibraryFile, LoadSegmentsFitSixteenKilobytePages) {
  const ElfInfo info = plugin_elf();
  ASSERT_FALSE(info.loads.empty());
  for (const ElfLoadSegment& load : info.loads) {
    EXPECT_GE(load.align, 0x4000u) << "LOAD at vaddr 0x" << std::hex << load.vaddr;
    EXPECT_EQ(load.offset % 0x4000, load.vaddr % 0x4000) << "LOAD at vaddr 0x" << std::hex << load.vaddr;
  }
}

// The plugin must load in a Unity app with nothing but the platform's own
// libraries: no C++ runtime of its own.
TEST(LibraryFile, NeedsOnlyPlatformLibraries) {
  const ElfInfo info = plugin_elf();
  std::vector<std::string> allowed_prefixes = kPlatformLibraries;
#if CVCHAT_SANITIZED
  // Sanitizer builds link their runtime, which needs the C++ one.
  allowed_prefixes.insert(allowed_prefixes.end(),
                          {"libasan.so", "libtsan.so", "libubsan.so", "libstdc++.so", "libgcc_s.so"});
#endif
  const Matcher<const std::string&> allowed = starts_with_one_of(allowed_prefixes);
  for (const std::string& lib : info.needed) EXPECT_THAT(lib, allowed) << "unexpected dependency";
}

// Every strong undefined symbol must be defined by one of the platform
// libraries the plugin needs, not by a runtime that only happens to be
// loaded as well (the C++ runtime of a sanitizer build, or one that a
// platform library itself pulls in).
TEST(LibraryFile, ResolvesEveryUndefinedSymbolInPlatformLibraries) {
  const ElfInfo info = plugin_elf();
  // Loading the plugin makes its loader find the very files it would use.
  void* plugin_handle = dlopen(CVCHAT_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin_handle, nullptr) << dlerror();

  const Matcher<const std::string&> platform = starts_with_one_of(kPlatformLibraries);
  std::set<std::string> provided;
  for (const std::string& lib : info.needed) {
    if (!platform.Matches(lib)) continue;
    void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << lib << ": " << dlerror();
    struct link_map* map = nullptr;
    ASSERT_EQ(dlinfo(handle, RTLD_DI_LINKMAP, &map), 0) << dlerror();
    const ElfInfo platform = read_elf(map->l_name);
    ASSERT_TRUE(platform.ok) << map->l_name << ": " << platform.error;
    for (const ElfSymbol& s : platform.dynamic_symbols) {
      if (s.defined && s.global_or_weak) provided.insert(s.name);
    }
    dlclose(handle);
  }
  dlclose(plugin_handle);

#if CVCHAT_SANITIZED
  // Instrumentation calls resolve in the sanitizer runtime.
  const Matcher<const std::string&> instrumentation =
      starts_with_one_of({"__asan_", "__tsan_", "__ubsan_", "__lsan_", "__sanitizer_"});
#endif
  for (const ElfSymbol& s : info.dynamic_symbols) {
    if (s.defined || s.weak || s.name.empty()) continue;
#if CVCHAT_SANITIZED
    if (instrumentation.Matches(s.name)) continue;
#endif
    EXPECT_TRUE(provided.count(s.name)) << s.name << " is defined by none of the platform libraries";
  }
}

}  // namespace
