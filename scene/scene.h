// The demo's animated scene, rendered with GLES 3 into a texture of its own.
#pragma once

#include <GLES3/gl3.h>
#include <stdint.h>

#include "scene_layout.h"

// flat: solid bars, cheap to encode (a few hundred kbit/s). grain: the
// same bars under noise that changes every frame, so that the encoder
// needs megabits per second and a link's limit shows; the strips and the
// counter box stay solid, so both read as in the flat scene.
enum class SceneStyle { kFlat, kGrain };

// "flat" or "grain" to the style; false for any other name.
bool scene_style_from_name(const char* name, SceneStyle* style);

struct Scene {
  SceneStyle style;
  GLuint texture;
  GLuint framebuffer;
  GLuint program;
  GLuint vertex_array;
  GLint offset_uniform;
  GLint grain_uniform;
  GLint seed_uniform;
};

// Needs a current GLES 3 context. False (with a message on stderr) when a
// GL object cannot be made.
bool scene_create(Scene* scene, SceneStyle style = SceneStyle::kFlat);
// Draws frame number `frame` into the texture.
void scene_draw(const Scene* scene, uint64_t frame);
void scene_destroy(Scene* scene);

// The frame number in the counter box, read back. A reader samples the
// mean grey level of a kCounterPatchSize square patch at the centre of each
// segment (scene_counter_patches: image coordinates, row 0 at the top;
// digit by digit, segments a..g) and scene_decode_counter turns the 49
// means into the number, or -1 when a segment or a digit is unreadable.
constexpr int kCounterSegments = 7 * scene::kCounterDigits;
constexpr int kCounterPatchSize = 5;
struct ScenePatch {
  int x, y;
};
void scene_counter_patches(ScenePatch out[kCounterSegments]);
int64_t scene_decode_counter(const double means[kCounterSegments]);
// From a frame as the plugin hands it over: RGBA, framebuffer row 0 (the
// image's bottom row) first.
int64_t scene_read_counter(const uint8_t* rgba, int width, int height);
