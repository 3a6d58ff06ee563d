// The platform interfaces the plugin is written against, in one place:
// Android's log, EGL with its extension names, GLES 3, the dynamic loader
// and POSIX threads. On Android they come from the NDK; on a developer
// machine from Mesa, Debian's liblog and glibc (cmake/platform_libs.cmake).
#pragma once

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <android/log.h>
#include <dlfcn.h>
#include <pthread.h>
