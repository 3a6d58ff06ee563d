// The demo scene's frame counter, drawn by the scene and read back by its
// own reader: what the benchmark's latency figures stand on.
#include <gtest/gtest.h>

#include <vector>

#include "host_harness.h"
#include "scene.h"

namespace {

constexpr int kW = scene::kWidth;
constexpr int kH = scene::kHeight;

class SceneCounter : public ::testing::TestWithParam<SceneStyle> {
 protected:
  void SetUp() override {
    host_.run([&] { created_ = scene_create(&scene_, GetParam()); });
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

TEST_P(SceneCounter, ReadsBackTheNumberItDrew) {
  for (uint64_t n : {0ull, 1ull, 7ull, 42ull, 1234567ull, 8888888ull, 9999999ull}) {
    const std::vector<uint8_t> frame = draw(n);
    EXPECT_EQ(scene_read_counter(frame.data(), kW, kH), static_cast<int64_t>(n)) << "frame " << n;
  }
}

TEST_P(SceneCounter, NumbersBeyondTheDigitsWrapToTheLastSeven) {
  const std::vector<uint8_t> frame = draw(12345678ull);
  EXPECT_EQ(scene_read_counter(frame.data(), kW, kH), 2345678);
}

// What the viewers' checks read besides the counter: the strips' colours,
// and the black-to-white edge of the bars on the two bar rows (dark below
// 60 before it, bright above 200 after it, as the browser's reader wants).
TEST_P(SceneCounter, StripsAndBarEdgesReadUnderTheGrain) {
  for (uint64_t n = 0; n < 30; ++n) {  // the grain is new every frame: a second of it
    const std::vector<uint8_t> frame = draw(n);
    auto at = [&](int x, int y) { return &frame[(static_cast<size_t>(kH - 1 - y) * kW + x) * 4]; };
    auto lum = [&](int x, int y) { return (at(x, y)[0] + at(x, y)[1] + at(x, y)[2]) / 3; };
    const scene::Rgb top_left = scene::kTopLeft;
    ASSERT_EQ(at(kW / 4, scene::kStripHeight / 2)[0], top_left.r);
    ASSERT_EQ(at(kW / 4, scene::kStripHeight / 2)[1], top_left.g);
    const int edge = static_cast<int>(n * scene::kBarStep) % kW;  // where the scroll has moved the edge
    for (int row : scene::kBarRows) {
      for (int d = 1; d <= 40; ++d) {
        ASSERT_LT(lum((edge - d + kW) % kW, row), 60)
            << "frame " << n << " row " << row << ", " << d << " left";
        ASSERT_GT(lum((edge + d - 1) % kW, row), 200)
            << "frame " << n << " row " << row << ", " << d - 1 << " right";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scenes, SceneCounter, ::testing::Values(SceneStyle::kFlat, SceneStyle::kGrain),
                         [](const ::testing::TestParamInfo<SceneStyle>& info) {
                           return info.param == SceneStyle::kGrain ? "grain" : "flat";
                         });

// The grain is there and moves: the same frame differs from the flat
// scene's in the bars, and the next frame's grain differs from this one's.
TEST(SceneGrain, ChangesTheBarsEveryFrame) {
  HostHarness host;
  Scene flat{}, grain{};
  bool created = false;
  host.run(
      [&] { created = scene_create(&flat, SceneStyle::kFlat) && scene_create(&grain, SceneStyle::kGrain); });
  ASSERT_TRUE(created);
  auto row = [&](const Scene& scene, uint64_t frame) {
    std::vector<uint8_t> pixels(static_cast<size_t>(kW) * 4);
    host.run([&] {
      scene_draw(&scene, frame);
      glBindFramebuffer(GL_READ_FRAMEBUFFER, scene.framebuffer);
      glReadPixels(0, kH - 1 - scene::kBarRows[0], kW, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
      glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    });
    return pixels;
  };
  const std::vector<uint8_t> grain_now = row(grain, 320);  // the scroll is back at 0 every 320 frames
  EXPECT_NE(grain_now, row(flat, 320));
  EXPECT_NE(grain_now, row(grain, 640));
  EXPECT_EQ(row(flat, 320), row(flat, 640));
  host.run([&] {
    scene_destroy(&flat);
    scene_destroy(&grain);
  });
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
