# A library that stands in for libcorvanewebrtc.so: built from the given
# sources under that file name and soname, in a folder of its own, so that
# a loader path naming the folder makes the plugin load it by bare name.
#   cvchat_add_client_standin(TARGET DIR source...)
function(cvchat_add_client_standin target dir)
  add_library(${target} SHARED ${ARGN})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(${target} PRIVATE -fvisibility=hidden)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME corvanewebrtc
    LIBRARY_OUTPUT_DIRECTORY ${dir})
  target_link_options(${target} PRIVATE -Wl,-soname,libcorvanewebrtc.so)
endfunction()
