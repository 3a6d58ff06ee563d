// The demo scene's frame counter, drawn by the scene and read back by its
// own reader: what the benchmark's latency figures stand on.
#include <gtest/gtest.h>

#include <vector>

#include "host_harness.h"
#include "scene.h"

namespace {

constexpr int kW = scene::kWidth;
constexpr int kH = scene::kHeight;

class SceneCounter : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.run([&] { created_ = scene_create(&scene_); });
    ASSERT_TRUE(created_);
  }
  void TearDown() override {
    host_.run([&] { scene_destroy(&scene_); });
  }

  // The frame as the plugin hands it over: framebuffer row 0 first.
  std::vector<uint8_t> draw(uint64_t frame) {
    std::vector<uint8_t> pixels(static_cast<size_t>(kW) * kH * 4);
    host_.run([&] {
      scene_draw(&scene_, frame);
      glBindFramebuffer(GL_READ_FRAMEBUFFER, scene_.framebuffer);
      glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
      glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    });
    return pixels;
  }

  HostHarness host_;
  Scene scene_{};
  bool created_ = false;
};

TEST_F(SceneCounter, ReadsBackTheNumberItDrew) {
  for (uint64_t n : {0ull, 1ull, 7ull, 42ull, 1234567ull, 8888888ull, 9999999ull}) {
    const std::vector<uint8_t> frame = draw(n);
    EXPECT_EQ(scene_read_counter(frame.data(), kW, kH), static_cast<int64_t>(n)) << "frame " << n;
  }
}

TEST_F(SceneCounter, NumbersBeyondTheDigitsWrapToTheLastSeven) {
  const std::vector<uint8_t> frame = draw(12345678ull);
  EXPECT_EQ(scene_read_counter(frame.data(), kW, kH), 2345678);
}

TEST(SceneCounterReader, RefusesWhatIsNotACounter) {
  const std::vector<uint8_t> black(static_cast<size_t>(kW) * kH * 4, 0);
  const std::vector<uint8_t> grey(static_cast<size_t>(kW) * kH * 4, 128);
  EXPECT_EQ(scene_read_counter(black.data(), kW, kH), -1);  // no segment lit: not a digit
  EXPECT_EQ(scene_read_counter(grey.data(), kW, kH), -1);   // neither on nor off
  EXPECT_EQ(scene_read_counter(black.data(), kW / 2, kH), -1);
  EXPECT_EQ(scene_read_counter(nullptr, kW, kH), -1);
}

TEST(SceneCounterReader, PatchesLieInsideTheCounterBox) {
  ScenePatch patches[kCounterSegments];
  scene_counter_patches(patches);
  const int half = kCounterPatchSize / 2;
  for (const ScenePatch& p : patches) {
    EXPECT_GE(p.x - half, scene::kCounterBoxX);
    EXPECT_LT(p.x + half, scene::kCounterBoxX + scene::kCounterBoxWidth);
    EXPECT_GE(p.y - half, scene::kCounterBoxTop);
    EXPECT_LT(p.y + half, scene::kCounterBoxTop + scene::kCounterBoxHeight);
  }
}

}  // namespace
