# The platform libraries the plugin links: Android log, EGL, GLES 3, libdl
# and threads. On Android they come from the NDK; on Linux from Mesa and
# Debian's android-liblog-dev, which has no pkg-config file.
add_library(cvchat_platform INTERFACE)
add_library(cvchat::platform ALIAS cvchat_platform)

if(ANDROID)
  find_library(CVCHAT_LOG_LIB log REQUIRED)
  find_library(CVCHAT_EGL_LIB EGL REQUIRED)
  find_library(CVCHAT_GLES_LIB GLESv3 REQUIRED)
  target_link_libraries(cvchat_platform INTERFACE ${CVCHAT_LOG_LIB} ${CVCHAT_EGL_LIB}
                        ${CVCHAT_GLES_LIB} dl)
else()
  find_path(ANDROID_LOG_INCLUDE_DIR android/log.h PATH_SUFFIXES android REQUIRED)
  find_library(ANDROID_LOG_LIBRARY NAMES log PATH_SUFFIXES android REQUIRED)
  find_path(CVCHAT_EGL_INCLUDE_DIR EGL/egl.h REQUIRED)
  find_library(CVCHAT_EGL_LIB EGL REQUIRED)
  find_library(CVCHAT_GLES_LIB GLESv2 REQUIRED)
  find_package(Threads REQUIRED)
  target_include_directories(cvchat_platform INTERFACE ${ANDROID_LOG_INCLUDE_DIR}
                             ${CVCHAT_EGL_INCLUDE_DIR})
  target_link_libraries(cvchat_platform INTERFACE ${ANDROID_LOG_LIBRARY} ${CVCHAT_EGL_LIB}
                        ${CVCHAT_GLES_LIB} ${CMAKE_DL_LIBS} Threads::Threads)
endif()
