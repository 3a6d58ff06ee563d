// cvchat-demo: a small host that drives libcvchat-lib.so as a Unity app
// does, so that its texture can be watched live in a browser through the
// reference client library.
#include <android/log.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <time.h>
#include <unistd.h>
#include <atomic>

#include "cvchat_plugin.h"
#include "loopback.h"
#include "render_thread.h"
#include "stats_probe.h"
#include "stderr_tap.h"

namespace {

constexpr int kDefaultPort = 8090;  // the client library's own default

volatile sig_atomic_t stop_signal = 0;
void on_stop_signal(int signo) { stop_signal = signo; }

struct Options {
  int seconds = 0;  // 0: until Ctrl-C
  int fps = 30;
  int port = 0;  // 0: whatever the client library is told by the environment
  Cadence cadence = Cadence::kNever;
  SceneStyle scene = SceneStyle::kFlat;
};

void usage(FILE* out) {
  fprintf(out,
          "usage: cvchat-demo [--seconds N] [--fps N] [--port N] [--cadence never|per-frame] [--scene "
          "flat|grain]\n"
          "  --seconds N   stop after N seconds (default: run until Ctrl-C)\n"
          "  --fps N       render rate (default 30)\n"
          "  --port N      signalling port of the client library (default $CORVANE_SIGNALLING_PORT or %d)\n"
          "  --cadence C   never: frame_index stays 0, every capture pass reads the texture (default)\n"
          "                per-frame: frame_index advances once per rendered frame, so the plugin\n"
          "                captures during one frame in 300\n"
          "  --scene S     flat: solid colour bars, a few hundred kbit/s in VP8 (default)\n"
          "                grain: the bars under moving grain, 3-5 Mbit/s, for a link's limit to show\n",
          kDefaultPort);
}

bool parse_int(const char* text, int min, int max, int* value) {
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < min || v > max) return false;
  *value = static_cast<int>(v);
  return true;
}

bool range_checked(const char* option, const char* value, int min, int max, int* out) {
  if (parse_int(value, min, max, out)) return true;
  fprintf(stderr, "cvchat-demo: %s takes a whole number from %d to %d, not '%s'\n", option, min, max, value);
  return false;
}

// 0: run, 1: exit 0 (help), 2: bad arguments.
int parse_options(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
      usage(stdout);
      return 1;
    }
    const bool takes_value = strcmp(arg, "--seconds") == 0 || strcmp(arg, "--fps") == 0 ||
                             strcmp(arg, "--port") == 0 || strcmp(arg, "--cadence") == 0 ||
                             strcmp(arg, "--scene") == 0;
    if (!takes_value) {
      fprintf(stderr, "cvchat-demo: unknown argument '%s'\n", arg);
      usage(stderr);
      return 2;
    }
    if (value == nullptr) {
      fprintf(stderr, "cvchat-demo: %s needs a value\n", arg);
      return 2;
    }
    if (strcmp(arg, "--seconds") == 0) {
      ok = range_checked(arg, value, 1, 86400, &options->seconds);
    } else if (strcmp(arg, "--fps") == 0) {
      ok = range_checked(arg, value, 1, 240, &options->fps);
    } else if (strcmp(arg, "--port") == 0) {
      ok = range_checked(arg, value, 1, 65535, &options->port);
    } else if (strcmp(arg, "--scene") == 0) {
      ok = scene_style_from_name(value, &options->scene);
      if (!ok) fprintf(stderr, "cvchat-demo: --scene takes flat or grain, not '%s'\n", value);
    } else if (strcmp(value, "never") == 0) {
      options->cadence = Cadence::kNever;
    } else if (strcmp(value, "per-frame") == 0) {
      options->cadence = Cadence::kPerFrame;
    } else {
      fprintf(stderr, "cvchat-demo: --cadence takes never or per-frame, not '%s'\n", value);
      ok = false;
    }
    if (!ok) return 2;
    ++i;
  }
  return 0;
}

// The plugin finds the client library by its bare name, as on a device;
// say how to fix it here rather than let the capture thread fail quietly.
bool client_library_found() {
  void* handle = dlopen("libcorvanewebrtc.so", RTLD_NOW);
  if (handle == nullptr) {
    fprintf(stderr,
            "cvchat-demo: libcorvanewebrtc.so cannot be loaded: %s\n"
            "cvchat-demo: put the build directory on LD_LIBRARY_PATH (scripts/demo.sh does)\n",
            dlerror());
    return false;
  }
  dlclose(handle);
  return true;
}

// The render thread points the capture at each finished frame, and the
// plugin logs every such call: the first is shown, the rest would bury
// every other line.
// The plugin says so when the client library gave it no client.
std::atomic<bool> client_refused{false};

void log_but_texture_switches(const struct __android_logger_data* data, const char* message) {
  static std::atomic<bool> shown{false};
  if (strncmp(message, "Set capture texturePtr=", 23) == 0 && shown.exchange(true)) return;
  if (strstr(message, "Init WebRTC services fail") != nullptr) client_refused.store(true);
  __android_log_stderr_logger(data, message);
}

enum class ClientStart { kServing, kRefused, kSilent };

// Until the client serves (its /stats answers, or it says so), or the
// plugin says the client could not be created (its reason is already on
// stderr).
ClientStart wait_for_client(int port, ClientStats* stats) {
  constexpr int kWaitMs = 30000;
  constexpr int kStepMs = 50;
  for (int waited = 0; waited < kWaitMs && stop_signal == 0; waited += kStepMs) {
    if (client_refused.load()) return ClientStart::kRefused;
    if (read_client_stats(port, stats)) return ClientStart::kServing;
    // Served on another address than loopback, /stats is not read here:
    // the client's own line says it serves.
    if (stderr_tap_last_line().rfind("viewer page at ", 0) == 0) return ClientStart::kServing;
    usleep(kStepMs * 1000);
  }
  return ClientStart::kSilent;
}

// rendered N (F fps) · read back N · frames taken N · encoded N · sent N ·
// watching N (+M joining) · janus STATE; the last part only when the
// client publishes.
void print_status(bool live_line, unsigned long long rendered, double fps, const ClientStats* stats) {
  char line[512];
  int n = snprintf(line, sizeof(line), "rendered %llu (%.0f fps)", rendered, fps);
  if (stats == nullptr) {
    snprintf(line + n, sizeof(line) - n, " · the client does not answer");
  } else {
    n += snprintf(line + n, sizeof(line) - n,
                  " · read back %llu · frames taken %llu · encoded %llu · sent %llu · watching %d",
                  static_cast<unsigned long long>(stats->read_back),
                  static_cast<unsigned long long>(stats->frames_taken),
                  static_cast<unsigned long long>(stats->encoded),
                  static_cast<unsigned long long>(stats->sent), stats->watching);
    n += snprintf(line + n, sizeof(line) - n, " (+%d joining)", stats->joining);
    if (strcmp(stats->janus, "off") != 0) snprintf(line + n, sizeof(line) - n, " · janus %s", stats->janus);
  }
  printf(live_line ? "\r%s\x1b[K" : "%s\n", line);
  fflush(stdout);
}

double seconds_since(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

}  // namespace

// The reason the stream did not start, as the last line of the run.
void report_no_stream(ClientStart started, int port) {
  const std::string reason = stderr_tap_last_line();
  if (started == ClientStart::kRefused) {
    fprintf(stderr, "cvchat-demo: no stream, the client library refused to start: %s\n",
            reason.empty() ? "(it gave no reason)" : reason.c_str());
  } else {
    fprintf(stderr, "cvchat-demo: no stream, the client library does not answer on port %d after 30 s\n",
            port);
  }
}

// Served on CORVANE_LISTEN_ADDRESS when that is one address; 127.0.0.1
// reaches it when it is every one (0.0.0.0, ::) or unset.
void print_viewer_url(int port) {
  const char* listen = getenv("CORVANE_LISTEN_ADDRESS");
  const bool one_address =
      listen != nullptr && *listen != '\0' && strcmp(listen, "0.0.0.0") != 0 && strcmp(listen, "::") != 0;
  const bool ipv6 = one_address && strchr(listen, ':') != nullptr;
  printf("cvchat-demo: viewer URL: http://%s%s%s:%d/%s\n", ipv6 ? "[" : "",
         one_address ? listen : "127.0.0.1", ipv6 ? "]" : "", port,
         getenv("CORVANE_WHEP_TOKEN") != nullptr ? "#token=..." : "");
}

// The status line until a stop signal or the run's length: on a terminal
// rewritten twice a second, otherwise a line every two seconds. *last
// keeps the client's latest figures.
void run_status_loop(const Options& options, const RenderThread& render, const timespec& start,
                     ClientStats* last) {
  const bool live_line = isatty(STDOUT_FILENO) != 0;
  bool answering = true;
  int ticks = 0;
  unsigned long long rendered_before = render.frames_rendered.load();
  double before_s = 0;
  double fps = 0;
  while (stop_signal == 0 && (options.seconds == 0 || seconds_since(start) < options.seconds)) {
    usleep(250 * 1000);
    if (++ticks % 2 != 0) continue;
    ClientStats stats;
    answering = read_client_stats(options.port, &stats);
    if (answering) *last = stats;
    const unsigned long long rendered = render.frames_rendered.load();
    const double now_s = seconds_since(start);
    if (now_s - before_s >= 1.0) {
      fps = static_cast<double>(rendered - rendered_before) / (now_s - before_s);
      rendered_before = rendered;
      before_s = now_s;
    }
    if (!live_line && ticks % 8 != 0) continue;
    print_status(live_line, rendered, fps, answering ? last : nullptr);
  }
  // The libraries' stop lines start on a line of their own.
  if (live_line) {
    printf("\n");
    fflush(stdout);
  }
}

int main(int argc, char** argv) {
  Options options;
  const int parsed = parse_options(argc, argv, &options);
  if (parsed != 0) return parsed == 1 ? 0 : 2;

  // No X server or GPU needed: Mesa's surfaceless platform, for this
  // thread's context and for the plugin's capture context alike.
  setenv("EGL_PLATFORM", "surfaceless", 1);
  if (options.port != 0) {
    char port[16];
    snprintf(port, sizeof(port), "%d", options.port);
    setenv("CORVANE_SIGNALLING_PORT", port, 1);
  } else {
    const char* env = getenv("CORVANE_SIGNALLING_PORT");
    if (env == nullptr || !parse_int(env, 1, 65535, &options.port)) options.port = kDefaultPort;
  }
  // The plugin's progress lines (capture start and stop, and
  // connect_to_services_success when a viewer connects) are debug lines.
  __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
  __android_log_set_logger(log_but_texture_switches);
  if (!client_library_found()) return 1;
  // The client library would fail to listen on a taken port, and the
  // status line would read another program's figures: refuse at once.
  if (!loopback_port_is_free(options.port)) {
    fprintf(stderr, "cvchat-demo: port %d on 127.0.0.1 is taken (another demo?); pick one with --port\n",
            options.port);
    return 1;
  }

  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // The client library writes its reasons to stderr; a client that cannot
  // be created ends the run with its reason as the last line.
  const bool tapped = stderr_tap_start("corvanewebrtc: ");

  RenderThread render;
  render.fps = options.fps;
  render.cadence = options.cadence;
  render.scene_style = options.scene;
  if (!render_thread_start(&render)) {
    if (tapped) stderr_tap_stop();
    return 1;
  }

  printf("cvchat-demo: rendering the %s scene, %dx%d at %d fps, frame_index cadence: %s\n",
         options.scene == SceneStyle::kGrain ? "grain" : "flat", 1280, 960, options.fps,
         options.cadence == Cadence::kNever ? "never written (every pass captures)"
                                            : "advanced once per frame (one capture frame in 300)");
  fflush(stdout);
  ClientStats last = {};
  const ClientStart started = wait_for_client(options.port, &last);
  if (started != ClientStart::kServing) {
    ExitCapture();
    render_thread_stop(&render);
    if (tapped) stderr_tap_stop();
    if (stop_signal != 0) return 0;
    report_no_stream(started, options.port);
    return 1;
  }
  print_viewer_url(options.port);
  printf("cvchat-demo: %s\n", options.seconds > 0 ? "running" : "Ctrl-C stops");
  fflush(stdout);

  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  run_status_loop(options, render, start, &last);

  // The capture stops first: it reads the render thread's texture.
  ExitCapture();
  render_thread_stop(&render);
  if (tapped) stderr_tap_stop();
  const double elapsed = seconds_since(start);
  printf(
      "cvchat-demo: stopped after %.1f s: rendered %llu (%.1f fps), read back %llu, frames taken %llu, sent "
      "%llu\n",
      elapsed, static_cast<unsigned long long>(render.frames_rendered.load()),
      render.frames_rendered.load() / elapsed, static_cast<unsigned long long>(last.read_back),
      static_cast<unsigned long long>(last.frames_taken), static_cast<unsigned long long>(last.sent));
  return 0;
}
