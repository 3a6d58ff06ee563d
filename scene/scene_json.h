// The scene's layout as JSON, for what reads the scene outside C++ (the
// browser test's and the benchmark's pages): sizes, strip colours, the
// counter's patches and the bar rows, all from scene_layout.h and the
// counter reader.
#pragma once

#include <string>

std::string scene_layout_json();
