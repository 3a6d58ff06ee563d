// cvchat-scene-layout: the demo scene's layout and counter reader for
// scripts, so that they hold no copy of either.
//   cvchat-scene-layout            prints the layout as one line of JSON
//   cvchat-scene-layout --decode   reads lines of the 49 patch means (as
//                                  the layout's "patches" lists them) and
//                                  answers each with its frame number, or
//                                  -1 when it does not read
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scene.h"
#include "scene_json.h"

namespace {

// -1 also for a line that does not hold kCounterSegments numbers.
int64_t decode_line(char* line) {
  double means[kCounterSegments];
  char* at = line;
  for (int i = 0; i < kCounterSegments; ++i) {
    char* end = nullptr;
    means[i] = strtod(at, &end);
    if (end == at) return -1;
    at = end;
  }
  return scene_decode_counter(means);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    printf("%s\n", scene_layout_json().c_str());
    return 0;
  }
  if (argc != 2 || strcmp(argv[1], "--decode") != 0) {
    fprintf(stderr, "usage: cvchat-scene-layout [--decode]\n");
    return 2;
  }
  char line[4096];
  while (fgets(line, sizeof line, stdin) != nullptr) {
    printf("%lld\n", static_cast<long long>(decode_line(line)));
    fflush(stdout);
  }
  return 0;
}
