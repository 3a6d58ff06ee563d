# The Android NDK's own toolchain file, from the NDK that ANDROID_NDK or,
# failing that, ANDROID_NDK_HOME points at when the build folder is first
# configured. ABI, API level and C++ runtime are set by the caller (see the
# android-arm64 preset in CMakePresets.json).
if(NOT CVCHAT_NDK)
  if(NOT "$ENV{ANDROID_NDK}" STREQUAL "")
    set(CVCHAT_NDK "$ENV{ANDROID_NDK}")
  elseif(NOT "$ENV{ANDROID_NDK_HOME}" STREQUAL "")
    set(CVCHAT_NDK "$ENV{ANDROID_NDK_HOME}")
  else()
    message(FATAL_ERROR "Set ANDROID_NDK (or ANDROID_NDK_HOME) to the Android NDK's directory")
  endif()
  # Kept, so that a later re-run of CMake needs no environment.
  set(CVCHAT_NDK "${CVCHAT_NDK}" CACHE PATH "Android NDK of this build folder")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CVCHAT_NDK)
include("${CVCHAT_NDK}/build/cmake/android.toolchain.cmake")
