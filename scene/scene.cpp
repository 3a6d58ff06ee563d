/*
 * Draws the test picture with GLES 3 and reads its frame number back from pixels. scene_create
 * makes the texture, framebuffer and program once; scene_draw then paints each frame in layers,
 * the scrolling bars first and the solid strips and counter over them. The counter's digits are
 * scissored clears placed from kSegmentRects, and scene_counter_patches takes its sampling points
 * from the same table, so drawing and reading move together. Creating, drawing and destroying need
 * the scene's GL context current, while the reading half uses no GL.
 */
#include "scene.h"

#include <stdio.h>
#include <string.h>

#include "scene_layout.h"

namespace {

// One triangle that covers the viewport; the scissor box limits it to the
// band of bars.
const char kVertexShader[] = R"(#version 300 es
void main() {
  vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
  gl_Position = vec4(p, 0.0, 1.0);
}
)";

// The 1280, 160 and 8 here repeat kWidth, kBarWidth and kBarCount, so change them together. GLSL's
// mod is never negative for a positive divisor, which makes the bars wrap: with an offset of 4,
// the pixel centre at 0.5 gives 1276.5, so bar 7 (black) enters at the left edge.
const char kFragmentShader[] = R"(#version 300 es
precision highp float;
uniform float u_offset;
uniform float u_grain;
uniform float u_seed;
out vec4 color;
const vec3 kBars[8] = vec3[8](vec3(1.0, 1.0, 1.0), vec3(1.0, 1.0, 0.0), vec3(0.0, 1.0, 1.0),
                              vec3(0.0, 1.0, 0.0), vec3(1.0, 0.0, 1.0), vec3(1.0, 0.0, 0.0),
                              vec3(0.0, 0.0, 1.0), vec3(0.0, 0.0, 0.0));
// A hash of the grain cell and the frame: white noise in [-1, 1), new
// every frame, in cells of 16 x 16 pixels. Finer grain at the same cost
// would have to be too faint to see: VP8 spends its bits per changed
// block, and its finest quantizer keeps even a grey level or two.
float grain(vec2 cell) {
  vec3 p = fract(vec3(cell.xyx) * 0.1031 + u_seed);
  p += dot(p, p.yzx + 33.33);
  return 2.0 * fract((p.x + p.y) * p.z) - 1.0;
}
void main() {
  float x = mod(gl_FragCoord.x - u_offset, 1280.0);
  vec3 bar = kBars[int(x / 160.0)];
  color = vec4(clamp(bar + u_grain * grain(floor(gl_FragCoord.xy / 16.0)), 0.0, 1.0), 1.0);
}
)";

// Returns 0, a name GL never gives a shader, on failure; the caller owns any other result.
GLuint compile(GLenum type, const char* source) {
  GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    char log[1024] = {0};
    glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
    fprintf(stderr, "cvchat-demo: shader does not compile: %s\n", log);
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

GLuint link_program() {
  GLuint vs = compile(GL_VERTEX_SHADER, kVertexShader);
  GLuint fs = compile(GL_FRAGMENT_SHADER, kFragmentShader);
  // Both shaders are compiled before this check, so one run logs the errors of both.
  if (vs == 0 || fs == 0) {
    if (vs != 0) glDeleteShader(vs);
    if (fs != 0) glDeleteShader(fs);
    return 0;
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glLinkProgram(program);
  // An attached shader is only marked for deletion here and goes when the program does, so the
  // program is the one object left to own.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    fprintf(stderr, "cvchat-demo: shader program does not link\n");
    glDeleteProgram(program);
    return 0;
  }
  return program;
}

// A solid rectangle given in image coordinates (row 0 at the top). GL's
// row 0 is the bottom of the texture, which is where a host's frame starts.
void fill(int x, int top, int width, int height, scene::Rgb rgb) {
  // A clear ignores the viewport but obeys the scissor box, so GL_SCISSOR_TEST must be enabled or
  // this would wipe the whole frame. The top strip (top 0, height 120) becomes GL rows 840 to 959.
  glScissor(x, scene::kHeight - top - height, width, height);
  glClearColor(rgb.r / 255.0f, rgb.g / 255.0f, rgb.b / 255.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
}

// Segments a..g of a digit as rectangles {x, top, width, height} inside
// its cell: drawn as they are, read at their centres.
struct Rect {
  int x, top, width, height;
};
constexpr int kW = scene::kDigitWidth;
constexpr int kH = scene::kDigitHeight;
constexpr int kT = scene::kSegment;
// Upright segments span half the digit's height, so they overlap the level ones at the corners,
// but the centres stay clear. The second entry is read at (54, 25), between the top bar, which
// ends before row 12, and the middle bar, which starts at row 44. An unlit segment therefore reads
// black whatever its neighbours show.
constexpr Rect kSegmentRects[7] = {
    {0, 0, kW, kT},          {kW - kT, 0, kT, kH / 2}, {kW - kT, kH / 2, kT, kH / 2}, {0, kH - kT, kW, kT},
    {0, kH / 2, kT, kH / 2}, {0, 0, kT, kH / 2},       {0, (kH - kT) / 2, kW, kT},
};

int digit_left(int d) {
  return scene::kCounterBoxX + scene::kCounterPad + d * (scene::kDigitWidth + scene::kDigitGap);
}
int digit_top() { return scene::kCounterBoxTop + scene::kCounterPad; }

void draw_digit(int x, int top, int digit) {
  const scene::Rgb on = {255, 255, 255};
  for (int s = 0; s < 7; ++s) {
    // Unlit segments are not painted, so the box must already be black. Digit 2 is 0x5B, bits 0,
    // 1, 3, 4 and 6, which lights a, b, d, e and g.
    if (scene::kDigitSegments[digit] & (1u << s)) {
      const Rect& r = kSegmentRects[s];
      fill(x + r.x, top + r.top, r.width, r.height, on);
    }
  }
}

void draw_counter(uint64_t frame) {
  using namespace scene;
  fill(kCounterBoxX, kCounterBoxTop, kCounterBoxWidth, kCounterBoxHeight, Rgb{0, 0, 0});
  uint64_t value = frame;
  // Works from the rightmost digit leftwards and draws leading zeros, which the decoder needs:
  // frame 42 shows as 0000042. Only the low seven digits fit, so frame 10000000 shows as zero
  // again.
  for (int i = kCounterDigits - 1; i >= 0; --i) {
    draw_digit(digit_left(i), digit_top(), static_cast<int>(value % 10));
    value /= 10;
  }
}

// The grain's amplitude, of full scale: enough for the grain scene to need
// 3-5 Mbit/s in VP8 at 1280 x 960 and 30 fps (cvchat-scene-bitrate
// measures 4.0), and small enough that black stays darker than 60 and
// white brighter than 200, where the bars' edges are found.
constexpr float kGrainAmplitude = 0.12f;

}  // namespace

// The match is exact and case-sensitive; an unknown name leaves *style untouched.
bool scene_style_from_name(const char* name, SceneStyle* style) {
  if (strcmp(name, "flat") == 0) {
    *style = SceneStyle::kFlat;
  } else if (strcmp(name, "grain") == 0) {
    *style = SceneStyle::kGrain;
  } else {
    return false;
  }
  return true;
}

bool scene_create(Scene* scene, SceneStyle style) {
  *scene = Scene{};
  scene->style = style;
  glGenTextures(1, &scene->texture);
  glBindTexture(GL_TEXTURE_2D, scene->texture);
  glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, scene::kWidth, scene::kHeight);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glBindTexture(GL_TEXTURE_2D, 0);

  glGenFramebuffers(1, &scene->framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, scene->framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, scene->texture, 0);
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    fprintf(stderr, "cvchat-demo: the scene's framebuffer is incomplete (0x%x)\n", status);
    // The reset at the top left every name not yet made at zero, so scene_destroy deletes just
    // what exists.
    scene_destroy(scene);
    return false;
  }

  scene->program = link_program();
  if (scene->program == 0) {
    scene_destroy(scene);
    return false;
  }
  scene->offset_uniform = glGetUniformLocation(scene->program, "u_offset");
  scene->grain_uniform = glGetUniformLocation(scene->program, "u_grain");
  scene->seed_uniform = glGetUniformLocation(scene->program, "u_seed");
  // The vertex array holds no attributes, since the vertex shader works out its corners from
  // gl_VertexID.
  glGenVertexArrays(1, &scene->vertex_array);
  return true;
}

void scene_draw(const Scene* scene, uint64_t frame) {
  using namespace scene;
  // The target is whatever framebuffer the struct names: the render thread passes a copy pointing
  // at another texture of its ring. It must be kWidth by kHeight.
  glBindFramebuffer(GL_FRAMEBUFFER, scene->framebuffer);
  glViewport(0, 0, kWidth, kHeight);
  glEnable(GL_SCISSOR_TEST);

  // The bars between the strips.
  glScissor(0, kStripHeight, kWidth, kHeight - 2 * kStripHeight);
  glUseProgram(scene->program);
  // The remainder is taken in integers, so the float stays exact however large the frame number
  // grows. The bars repeat every 320 frames (1280 / 4).
  glUniform1f(scene->offset_uniform, static_cast<float>((frame * kBarStep) % kWidth));
  glUniform1f(scene->grain_uniform, scene->style == SceneStyle::kGrain ? kGrainAmplitude : 0.0f);
  // The modulo keeps the seed below about 616, where a float still has fraction bits to tell
  // frames apart; the grain repeats after 997 frames.
  glUniform1f(scene->seed_uniform, static_cast<float>(frame % 997) * 0.618034f);
  glBindVertexArray(scene->vertex_array);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
  glUseProgram(0);

  fill(0, 0, kWidth / 2, kStripHeight, kTopLeft);
  fill(kWidth / 2, 0, kWidth / 2, kStripHeight, kTopRight);
  fill(0, kHeight - kStripHeight, kWidth / 2, kStripHeight, kBottomLeft);
  fill(kWidth / 2, kHeight - kStripHeight, kWidth / 2, kStripHeight, kBottomRight);
  // This must follow the bars, whose draw also covers the counter's area.
  draw_counter(frame);

  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Zeroing the struct afterwards makes a second call harmless.
void scene_destroy(Scene* scene) {
  if (scene->vertex_array != 0) glDeleteVertexArrays(1, &scene->vertex_array);
  if (scene->program != 0) glDeleteProgram(scene->program);
  if (scene->framebuffer != 0) glDeleteFramebuffers(1, &scene->framebuffer);
  if (scene->texture != 0) glDeleteTextures(1, &scene->texture);
  *scene = Scene{};
}

void scene_counter_patches(ScenePatch out[kCounterSegments]) {
  for (int d = 0; d < scene::kCounterDigits; ++d) {
    for (int s = 0; s < 7; ++s) {
      const Rect& r = kSegmentRects[s];
      // For the first digit's top segment this gives (412, 436): 362 + 20 + 0 + 30 across and 410
      // + 20 + 0 + 6 down.
      out[d * 7 + s] = {digit_left(d) + r.x + r.width / 2, digit_top() + r.top + r.height / 2};
    }
  }
}

int64_t scene_decode_counter(const double means[kCounterSegments]) {
  int64_t value = 0;
  for (int d = 0; d < scene::kCounterDigits; ++d) {
    unsigned bits = 0;
    for (int s = 0; s < 7; ++s) {
      // A dead band between on and off: a compression artefact makes a
      // digit unreadable rather than another digit.
      const double m = means[d * 7 + s];
      if (m > 170) {
        bits |= 1u << s;
      } else if (m >= 85) {
        return -1;
      }
    }
    // The pattern must match a digit exactly. An all-dark cell matches none, so a missing counter
    // gives -1, not 0.
    int digit = -1;
    for (int k = 0; k < 10; ++k) {
      if (scene::kDigitSegments[k] == bits) digit = k;
    }
    if (digit < 0) return -1;
    value = value * 10 + digit;
  }
  return value;
}

int64_t scene_read_counter(const uint8_t* rgba, int width, int height) {
  // The patches are fixed pixel positions, so a scaled or cropped frame is refused rather than
  // sampled in the wrong places.
  if (rgba == nullptr || width != scene::kWidth || height != scene::kHeight) return -1;
  ScenePatch patches[kCounterSegments];
  scene_counter_patches(patches);
  double means[kCounterSegments];
  // The loops cover 2 * half + 1 pixels a side, which equals kCounterPatchSize, the divisor below,
  // only while that is odd: 5 gives -2 to 2.
  const int half = kCounterPatchSize / 2;
  for (int i = 0; i < kCounterSegments; ++i) {
    double sum = 0;
    for (int dy = -half; dy <= half; ++dy) {
      const int row = height - 1 - (patches[i].y + dy);  // the buffer starts at the bottom row
      for (int dx = -half; dx <= half; ++dx) {
        // Assumes rows packed without padding, four bytes per pixel; alpha is skipped.
        const uint8_t* px = rgba + (static_cast<size_t>(row) * width + patches[i].x + dx) * 4;
        sum += (px[0] + px[1] + px[2]) / 3.0;
      }
    }
    means[i] = sum / (kCounterPatchSize * kCounterPatchSize);
  }
  return scene_decode_counter(means);
}
