// The demo's animated scene, rendered with GLES 3 into a texture of its own.
#pragma once

#include <GLES3/gl3.h>
#include <stdint.h>

struct Scene {
  GLuint texture;
  GLuint framebuffer;
  GLuint program;
  GLuint vertex_array;
  GLint offset_uniform;
};

// Needs a current GLES 3 context. False (with a message on stderr) when a
// GL object cannot be made.
bool scene_create(Scene* scene);
// Draws frame number `frame` into the texture.
void scene_draw(const Scene* scene, uint64_t frame);
void scene_destroy(Scene* scene);
