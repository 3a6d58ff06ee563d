// What a host may get wrong or merely do in an unusual order: textures
// that are not what the capture expects, and every order of calls the
// interface allows. GL errors are acceptable; a crash, a write outside the
// image buffer (the ASan build), a wedged loop or a lost stop are not.
#include <string.h>

#include "capture_fixture.h"

namespace {

constexpr uint8_t kSentinel = 0xA5;
constexpr size_t kImageBytes = static_cast<size_t>(kWidth) * kHeight * 4;

// What the frame handed on may hold.
enum class Content {
  kUntouched,      // the read-back failed: the buffer keeps what it held
  kPatternInside,  // the texture's own pixels wherever it overlaps the frame
  kAnything,       // defined by GL conversions or by timing; only no crash
};

// A texture of storage `format` with no content, on the host's context.
GLuint bare_texture(HostHarness* host, GLenum target, GLenum format, int width, int height) {
  GLuint name = 0;
  host->run([&] {
    glGenTextures(1, &name);
    glBindTexture(target, name);
    glTexStorage2D(target, 1, format, width, height);
    glBindTexture(target, 0);
    glFinish();
  });
  return name;
}

struct BadTexture {
  const char* name;
  // Makes the texture on the host; returns its name and its pattern size
  // (0 when it carries no pattern).
  GLuint (*make)(HostHarness* host, int* width, int* height);
  Content content;
  bool host_deletes_it_during_capture = false;
};
void PrintTo(const BadTexture& c, std::ostream* os) { *os << c.name; }

class CaptureBadTexture : public CaptureFixture, public ::testing::WithParamInterface<BadTexture> {};

TEST_P(CaptureBadTexture, CostsGlErrorsAtWorstAndTheCaptureGoesOn) {
  const BadTexture& bad = GetParam();
  int pattern_width = 0;
  int pattern_height = 0;
  const GLuint name = bad.make(harness_.get(), &pattern_width, &pattern_height);

  // Start with no texture, mark the buffer, then hand the texture over: the
  // mutex of SetCaptureTexture orders the mark before every read-back.
  fire();
  ASSERT_NE(plugin.image_buffer, nullptr);
  memset(plugin.image_buffer, kSentinel, kImageBytes);
  SetCaptureTexture(texture_pointer(name));
  ASSERT_TRUE(recorder::wait_pushes(2)) << "the loop stopped handing frames on";

  if (bad.host_deletes_it_during_capture) {
    harness_->delete_texture(name);
    ASSERT_TRUE(recorder::wait_pushes(recorder::snapshot().pushes + 3));
  } else {
    textures_.push_back(name);
  }

  const recorder::Snapshot s = recorder::snapshot();
  EXPECT_EQ(s.push_width, kWidth);
  EXPECT_EQ(s.push_height, kHeight);
  EXPECT_EQ(s.last_push_data, plugin.image_buffer);
  const std::vector<uint8_t> frame = recorder::last_frame();
  ASSERT_EQ(frame.size(), kImageBytes);
  long mismatches = 0;
  if (bad.content == Content::kUntouched) {
    for (uint8_t byte : frame) mismatches += byte != kSentinel;
  } else if (bad.content == Content::kPatternInside) {
    for (int y = 0; y < std::min(pattern_height, kHeight); ++y) {
      for (int x = 0; x < std::min(pattern_width, kWidth); ++x) {
        const size_t i = (static_cast<size_t>(y) * kWidth + x) * 4;
        uint32_t got;
        memcpy(&got, &frame[i], 4);
        mismatches += got != pattern_pixel(x, y, 0x21);
      }
    }
  }
  EXPECT_EQ(mismatches, 0);

  // The same thread still captures a good texture afterwards.
  SetCaptureTexture(texture_pointer(pattern_texture(0x42)));
  wait_new_pass();
  ASSERT_TRUE(recorder::wait_pushes(recorder::snapshot().pushes + 1));
  EXPECT_EQ(first_pattern_mismatch(recorder::last_frame(), kWidth, kHeight, 0x42), -1);
  ExitCapture();
  expect_fully_stopped();
  const char* checked = bad.content == Content::kUntouched       ? "buffer left untouched"
                        : bad.content == Content::kPatternInside ? "overlap pixel-exact"
                                                                 : "content not checked";
  printf("bad texture %s: %d frames handed on, %s\n", bad.name, recorder::snapshot().pushes, checked);
}

GLuint pattern(HostHarness* host, int* w, int* h, int width, int height) {
  *w = width;
  *h = height;
  return host->make_pattern_texture(width, height, 0x21);
}

// A pattern texture of kWidth x kHeight.
template <int kW, int kH>
GLuint pattern_of(HostHarness* host, int* w, int* h) {
  return pattern(host, w, h, kW, kH);
}

// A bare texture of kFormat on kTarget, without a pattern.
template <GLenum kTarget, GLenum kFormat, int kW = kWidth, int kH = kHeight>
GLuint bare(HostHarness* host, int*, int*) {
  return bare_texture(host, kTarget, kFormat, kW, kH);
}

INSTANTIATE_TEST_SUITE_P(
    HostMistakes, CaptureBadTexture,
    ::testing::Values(
        BadTexture{"NameThatIsNoTexture", [](HostHarness*, int*, int*) -> GLuint { return 0x7FFF1234u; },
                   Content::kUntouched},
        // texture_pointer() sets high bits: the pointer is not null, though
        // the GL name in its low 32 bits is 0, so passes still capture.
        BadTexture{"NameZeroInANonNullPointer", [](HostHarness*, int*, int*) -> GLuint { return 0; },
                   Content::kUntouched},
        BadTexture{"DeletedBeforeItIsSet",
                   [](HostHarness* host, int* w, int* h) {
                     const GLuint name = pattern(host, w, h, kWidth, kHeight);
                     host->delete_texture(name);
                     return name;
                   },
                   Content::kUntouched},
        // GL keeps an attached texture alive; what the capture then reads
        // is the host's business.
        BadTexture{"DeletedWhileCaptured", pattern_of<kWidth, kHeight>, Content::kAnything, true},
        BadTexture{"Smaller", pattern_of<64, 48>, Content::kPatternInside},
        BadTexture{"NarrowerButTaller", pattern_of<640, 1200>, Content::kPatternInside},
        BadTexture{"Larger", pattern_of<2048, 1536>, Content::kPatternInside},
        BadTexture{"Rgb565", bare<GL_TEXTURE_2D, GL_RGB565>, Content::kAnything},
        BadTexture{"R8", bare<GL_TEXTURE_2D, GL_R8>, Content::kAnything},
        BadTexture{"Rgba16f", bare<GL_TEXTURE_2D, GL_RGBA16F>, Content::kUntouched},
        BadTexture{"Rgba8ui", bare<GL_TEXTURE_2D, GL_RGBA8UI>, Content::kUntouched},
        BadTexture{"Depth24", bare<GL_TEXTURE_2D, GL_DEPTH_COMPONENT24>, Content::kUntouched},
        BadTexture{"CubeMap", bare<GL_TEXTURE_CUBE_MAP, GL_RGBA8, kHeight, kHeight>, Content::kUntouched}),
    [](const ::testing::TestParamInfo<BadTexture>& info) { return std::string(info.param.name); });

// Orders of calls the interface allows, written as one letter a call:
//   E rendering event       X ExitCapture      x exit_capture_thread
//   A / B set texture A / B N set null         W let the capture run
// After every W, frames flow exactly when a capture runs with a texture
// set, and they show that texture.
struct CallOrder {
  const char* name;
  const char* calls;
};
void PrintTo(const CallOrder& c, std::ostream* os) { *os << c.name << " " << c.calls; }

class HostCallOrder : public CaptureFixture, public ::testing::WithParamInterface<CallOrder> {};

TEST_P(HostCallOrder, FramesFollowTheLastTextureOfARunningCapture) {
  const GLuint a = pattern_texture(0xA1);
  const GLuint b = pattern_texture(0xB2);
  bool running = false;
  uint8_t current = 0;  // seed of the texture set, 0 for none
  int starts = 0;
  for (const char* c = GetParam().calls; *c != '\0'; ++c) {
    SCOPED_TRACE(std::string("at '") + *c + "' of " + GetParam().calls);
    switch (*c) {
      case 'E':
        fire();
        if (!running) starts++;
        running = true;
        break;
      case 'X':
        ExitCapture();
        running = false;
        break;
      case 'x':
        exit_capture_thread();
        running = false;
        break;
      case 'A':
        SetCaptureTexture(texture_pointer(a));
        current = 0xA1;
        break;
      case 'B':
        SetCaptureTexture(texture_pointer(b));
        current = 0xB2;
        break;
      case 'N':
        SetCaptureTexture(nullptr);
        current = 0;
        break;
      case 'W': {
        if (running) wait_new_pass();
        const int pushes = recorder::snapshot().pushes;
        if (running && current != 0) {
          ASSERT_TRUE(recorder::wait_pushes(pushes + 2));
          EXPECT_EQ(first_pattern_mismatch(recorder::last_frame(), kWidth, kHeight, current), -1);
        } else {
          if (running) {
            for (int i = 0; i < 5; ++i) wait_new_pass();
          }
          EXPECT_EQ(recorder::snapshot().pushes, pushes);
        }
        break;
      }
      case ' ': break;
      default: FAIL() << "unknown call letter";
    }
    EXPECT_EQ(capture_thread_is_started(), running);
    EXPECT_EQ(plugin.image_buffer != nullptr, running);
  }
  ExitCapture();
  expect_fully_stopped();
  EXPECT_EQ(recorder::snapshot().creates, starts);
  EXPECT_EQ(faults::calls(faults::Fn::kPthreadJoin), starts);
}

INSTANTIATE_TEST_SUITE_P(Allowed, HostCallOrder,
                         ::testing::Values(CallOrder{"StopsBeforeAnyEvent", "X x X A E W X"},
                                           CallOrder{"RepeatedStopsBothEntries", "A E W X x X E W x x"},
                                           CallOrder{"TextureSetWhileStopped", "A E W X B W E W X N E W A W"},
                                           CallOrder{"EventBeforeAnyTexture", "E W A W B W N W X"},
                                           CallOrder{"EventsWhileRunning", "A E E W E B E W X E E W"},
                                           CallOrder{"TextureChangedEveryPass", "E A B A B W N A W X"}),
                         [](const ::testing::TestParamInfo<CallOrder>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
