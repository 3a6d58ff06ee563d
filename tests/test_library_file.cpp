// The built libcvchat-lib.so as a loader sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "elf_reader.h"

namespace {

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
  const std::set<std::string> expected = {
      "InitCaptureCtx", "SetCaptureTexture", "ExitCapture", "_Z19exit_capture_threadv",
      "CorvaneWebRTCClient_Create", "CorvaneWebRTCClient_Destroy", "plugin", "frame_index"};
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
  const std::vector<std::string> allowed_prefixes = {
      "liblog.so", "libEGL.so", "libGLESv2.so", "libGLESv3.so", "libdl.so", "libc.so", "libm.so",
      "libpthread.so",
#if CVCHAT_SANITIZED
      // Sanitizer builds link their runtime, which needs the C++ one.
      "libasan.so", "libtsan.so", "libubsan.so", "libstdc++.so", "libgcc_s.so",
#endif
  };
  for (const std::string& lib : info.needed) {
    const bool ok = std::any_of(allowed_prefixes.begin(), allowed_prefixes.end(),
                                [&](const std::string& p) { return lib.compare(0, p.size(), p) == 0; });
    EXPECT_TRUE(ok) << "unexpected dependency " << lib;
  }
}

}  // namespace
