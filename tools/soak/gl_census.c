// Counts the EGL and GL objects a process holds, for the soak run: loaded
// with LD_PRELOAD, it wraps the calls that make and free them and keeps
// the live counts in a small shared file that the sampler reads each
// second, so no thread is added to the process being measured.
//
// CVCHAT_GL_CENSUS names the file. Calls that reach the driver by other
// routes (eglGetProcAddress, the driver's own internals) are not seen.
#define _GNU_SOURCE
#include <EGL/egl.h>
#include <GLES3/gl3.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

// Slots of the census file, in order; each a native-endian int64. Slot 0
// holds the magic once the file is ready.
enum {
  kMagic,
  kEglContexts,
  kEglSurfaces,
  kTextures,
  kFramebuffers,
  kRenderbuffers,
  kBuffers,
  kVertexArrays,
  kPrograms,
  kShaders,
  kSlots
};
#define CENSUS_MAGIC 0x63656e7375730001LL

static int64_t fallback[kSlots];
static int64_t* census = fallback;

__attribute__((constructor)) static void census_open(void) {
  const char* path = getenv("CVCHAT_GL_CENSUS");
  if (path == NULL || *path == '\0') return;
  const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const size_t size = sizeof(int64_t) * kSlots;
  if (ftruncate(fd, (off_t)size) == 0) {
    void* map = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) census = map;
  }
  close(fd);  // the mapping stays: the process gains no descriptor
  __atomic_store_n(&census[kMagic], CENSUS_MAGIC, __ATOMIC_RELEASE);
}

static void add(int slot, int64_t n) { __atomic_add_fetch(&census[slot], n, __ATOMIC_RELAXED); }

static int64_t named(GLsizei n, const GLuint* ids) {
  int64_t count = 0;
  for (GLsizei i = 0; ids != NULL && i < n; ++i) count += ids[i] != 0;
  return count;
}

// The next definition of a symbol, looked up once.
#define REAL(ret, name, params)                           \
  typedef ret(*name##_fn) params;                         \
  static name##_fn real_##name(void) {                    \
    static name##_fn fn;                                  \
    name##_fn f = __atomic_load_n(&fn, __ATOMIC_ACQUIRE); \
    if (f == NULL) {                                      \
      f = (name##_fn)dlsym(RTLD_NEXT, #name);             \
      __atomic_store_n(&fn, f, __ATOMIC_RELEASE);         \
    }                                                     \
    return f;                                             \
  }

REAL(EGLContext, eglCreateContext, (EGLDisplay, EGLConfig, EGLContext, const EGLint*))
REAL(EGLBoolean, eglDestroyContext, (EGLDisplay, EGLContext))
REAL(EGLSurface, eglCreatePbufferSurface, (EGLDisplay, EGLConfig, const EGLint*))
REAL(EGLBoolean, eglDestroySurface, (EGLDisplay, EGLSurface))
REAL(void, glGenTextures, (GLsizei, GLuint*))
REAL(void, glDeleteTextures, (GLsizei, const GLuint*))
REAL(void, glGenFramebuffers, (GLsizei, GLuint*))
REAL(void, glDeleteFramebuffers, (GLsizei, const GLuint*))
REAL(void, glGenRenderbuffers, (GLsizei, GLuint*))
REAL(void, glDeleteRenderbuffers, (GLsizei, const GLuint*))
REAL(void, glGenBuffers, (GLsizei, GLuint*))
REAL(void, glDeleteBuffers, (GLsizei, const GLuint*))
REAL(void, glGenVertexArrays, (GLsizei, GLuint*))
REAL(void, glDeleteVertexArrays, (GLsizei, const GLuint*))
REAL(GLuint, glCreateProgram, (void))
REAL(void, glDeleteProgram, (GLuint))
REAL(GLuint, glCreateShader, (GLenum))
REAL(void, glDeleteShader, (GLuint))

EGLContext eglCreateContext(EGLDisplay d, EGLConfig c, EGLContext share, const EGLint* attribs) {
  EGLContext context = real_eglCreateContext()(d, c, share, attribs);
  if (context != EGL_NO_CONTEXT) add(kEglContexts, 1);
  return context;
}
EGLBoolean eglDestroyContext(EGLDisplay d, EGLContext context) {
  EGLBoolean ok = real_eglDestroyContext()(d, context);
  if (ok) add(kEglContexts, -1);
  return ok;
}
EGLSurface eglCreatePbufferSurface(EGLDisplay d, EGLConfig c, const EGLint* attribs) {
  EGLSurface surface = real_eglCreatePbufferSurface()(d, c, attribs);
  if (surface != EGL_NO_SURFACE) add(kEglSurfaces, 1);
  return surface;
}
EGLBoolean eglDestroySurface(EGLDisplay d, EGLSurface surface) {
  EGLBoolean ok = real_eglDestroySurface()(d, surface);
  if (ok) add(kEglSurfaces, -1);
  return ok;
}

#define GEN_DELETE(gen, del, slot)         \
  void gen(GLsizei n, GLuint* ids) {       \
    real_##gen()(n, ids);                  \
    add(slot, named(n, ids));              \
  }                                        \
  void del(GLsizei n, const GLuint* ids) { \
    add(slot, -named(n, ids));             \
    real_##del()(n, ids);                  \
  }

GEN_DELETE(glGenTextures, glDeleteTextures, kTextures)
GEN_DELETE(glGenFramebuffers, glDeleteFramebuffers, kFramebuffers)
GEN_DELETE(glGenRenderbuffers, glDeleteRenderbuffers, kRenderbuffers)
GEN_DELETE(glGenBuffers, glDeleteBuffers, kBuffers)
GEN_DELETE(glGenVertexArrays, glDeleteVertexArrays, kVertexArrays)

GLuint glCreateProgram(void) {
  GLuint program = real_glCreateProgram()();
  if (program != 0) add(kPrograms, 1);
  return program;
}
void glDeleteProgram(GLuint program) {
  if (program != 0) add(kPrograms, -1);
  real_glDeleteProgram()(program);
}
GLuint glCreateShader(GLenum type) {
  GLuint shader = real_glCreateShader()(type);
  if (shader != 0) add(kShaders, 1);
  return shader;
}
void glDeleteShader(GLuint shader) {
  if (shader != 0) add(kShaders, -1);
  real_glDeleteShader()(shader);
}
