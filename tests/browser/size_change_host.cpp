// A host that feeds libcorvanewebrtc.so directly with frames of changing
// size: each line on stdin moves to the next size of the list given as
// arguments (WxH ...); "quit" or end of input stops. Every frame is red
// in its top half and blue in its bottom half, sent bottom-up as the
// plugin sends them.
#include <dlfcn.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "corvane_webrtc_client.h"

namespace {

std::vector<uint8_t> make_frame(int width, int height) {
  std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 4);
  for (int row = 0; row < height; ++row) {
    // Row 0 is the bottom of the picture.
    const bool top_half = row >= height / 2;
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &frame[(static_cast<size_t>(row) * width + x) * 4];
      p[0] = top_half ? 255 : 0;
      p[1] = 0;
      p[2] = top_half ? 0 : 255;
      p[3] = 255;
    }
  }
  return frame;
}

// 1: next size, 0: nothing yet, -1: stop.
int read_command() {
  pollfd p = {STDIN_FILENO, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return 0;
  char line[64];
  if (fgets(line, sizeof(line), stdin) == nullptr || strncmp(line, "quit", 4) == 0) return -1;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<int, int>> sizes;
  for (int i = 1; i < argc; ++i) {
    int w = 0;
    int h = 0;
    if (sscanf(argv[i], "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) {
      fprintf(stderr, "usage: size_change_host WxH [WxH ...]\n");
      return 2;
    }
    sizes.emplace_back(w, h);
  }
  if (sizes.empty()) return 2;

  void* lib = dlopen(CORVANE_LIBRARY_NAME, RTLD_NOW);
  if (lib == nullptr) {
    fprintf(stderr, "size_change_host: %s\n", dlerror());
    return 1;
  }
  auto create = reinterpret_cast<CorvaneCreateClientFn>(dlsym(lib, CORVANE_CREATE_SYMBOL));
  auto destroy = reinterpret_cast<CorvaneDestroyClientFn>(dlsym(lib, CORVANE_DESTROY_SYMBOL));
  void* client = create != nullptr ? create(nullptr) : nullptr;
  if (client == nullptr || destroy == nullptr) return 1;
  const FrameSinkOps* ops = static_cast<CorvaneClientObject*>(client)->frame_sink_ops;

  size_t current = 0;
  ops->set_frame_size(sizes[0].first, sizes[0].second);
  std::vector<uint8_t> frame = make_frame(sizes[0].first, sizes[0].second);
  printf("size %dx%d\n", sizes[0].first, sizes[0].second);
  fflush(stdout);
  for (;;) {
    const int command = read_command();
    if (command < 0) break;
    if (command > 0 && current + 1 < sizes.size()) {
      ++current;
      frame = make_frame(sizes[current].first, sizes[current].second);
      printf("size %dx%d\n", sizes[current].first, sizes[current].second);
      fflush(stdout);
    }
    ops->push_frame(frame.data(), sizes[current].first, sizes[current].second);
    usleep(1000000 / 60);
  }
  destroy(client);
  dlclose(lib);
  return 0;
}
