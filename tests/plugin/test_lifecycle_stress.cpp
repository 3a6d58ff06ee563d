// Random but reproducible host behaviour from several threads at once:
// textures set, cleared and pointed at nothing, rendering events, stops
// from two entry points, counter writes and textures deleted under the
// capture. After every sequence the plugin must be back to nothing held.
//
// CVCHAT_STRESS_SEED      base seed; sequence i runs with seed base + i
// CVCHAT_STRESS_SEQUENCES how many sequences at most (default 3000)
// CVCHAT_STRESS_SECONDS   time budget; slow builds (TSan, qemu) run fewer
//                         sequences within it (default 60)
// CVCHAT_STRESS_HANG_SECONDS how long a stop or an event may block before
//                         the process aborts with the seed (default 30)
// A failure prints the settings that replay its sequence alone: the same
// actions on every host thread, though not the same interleaving.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "capture_fixture.h"
#include "wait_until.h"

namespace {

using faults::Fn;
using Clock = std::chrono::steady_clock;

uint64_t env_u64(const char* name, uint64_t fallback) {
  const char* value = getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return strtoull(value, nullptr, 0);
}

int thread_count() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
  closedir(dir);
  return n;
}

// Threads leave /proc/self/task a moment after their join returns.
bool wait_thread_count(int expected, int* seen) {
  return wait_until([&] { return (*seen = thread_count()) == expected; }, std::chrono::seconds(5));
}

// Aborts the process, naming the call and the seed, when a blocking call
// of the plugin has not returned in time: a hang must not pass for a slow
// run, and a hung test would otherwise print nothing useful.
class Watchdog {
 public:
  static constexpr int kSlots = 8;
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { loop(); }) {}
  ~Watchdog() {
    quit_ = true;
    thread_.join();
  }
  void set_seed(uint64_t seed) { seed_ = seed; }

  class Scope {
   public:
    Scope(Watchdog* dog, int slot, const char* what) : dog_(dog), slot_(slot) {
      dog_->what_[slot_] = what;
      dog_->since_[slot_] = Clock::now().time_since_epoch().count();
    }
    ~Scope() { dog_->since_[slot_] = 0; }

   private:
    Watchdog* dog_;
    int slot_;
  };

 private:
  void loop() {
    while (!quit_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto now = Clock::now().time_since_epoch().count();
      for (int i = 0; i < kSlots; ++i) {
        const auto since = since_[i].load();
        if (since != 0 && Clock::duration(now - since) > limit_) {
          fprintf(stderr,
                  "lifecycle stress: %s on host thread %d has not returned after %lld s; "
                  "replay with CVCHAT_STRESS_SEED=%llu CVCHAT_STRESS_SEQUENCES=1\n",
                  what_[i].load(), i, static_cast<long long>(limit_.count()),
                  static_cast<unsigned long long>(seed_.load()));
          abort();
        }
      }
    }
  }

  const std::chrono::seconds limit_;
  std::atomic<bool> quit_{false};
  std::atomic<uint64_t> seed_{0};
  std::atomic<Clock::rep> since_[kSlots] = {};
  std::atomic<const char*> what_[kSlots] = {};
  std::thread thread_;
};

enum class Action {
  kSetValid,
  kSetNull,
  kSetNoTexture,
  kEvent,
  kExitCapture,
  kExitThread,
  kFrameIndex,
  kRecreate,
  kPause
};

// Weights of the actions above, in that order.
const int kWeights[] = {18, 7, 7, 16, 9, 6, 20, 6, 11};

constexpr int kHostThreads = 3;
constexpr int kPoolSize = 4;

class LifecycleStress : public CaptureFixture {
 protected:
  struct Totals {
    uint64_t sequences = 0, actions = 0, events = 0, stops = 0, starts = 0, pushes = 0, recreated = 0;
  };

  void SetUp() override {
    CaptureFixture::SetUp();
    recorder::set_copy_frames(false);
    for (GLuint& name : pool_) name = harness_->make_pattern_texture(kWidth, kHeight, 0x33);
  }
  void TearDown() override {
    for (GLuint name : pool_) harness_->delete_texture(name);
    recorder::set_copy_frames(true);
    CaptureFixture::TearDown();
  }

  void write_frame_index(uint64_t value) {
    std::lock_guard<std::mutex> lock(frame_index_mutex_);
    set_frame_index(value);
    last_frame_index_ = value;
  }

  void* texture_at(int slot) {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    return texture_pointer(pool_[slot]);
  }

  // The host deletes a texture the capture may be reading and makes a new
  // one; the new name may or may not be the old one.
  void recreate(int slot) {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    GLuint name = pool_[slot];
    harness_->run([&] {
      glDeleteTextures(1, &name);
      glGenTextures(1, &name);
      glBindTexture(GL_TEXTURE_2D, name);
      glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, kWidth, kHeight);
      glBindTexture(GL_TEXTURE_2D, 0);
      glFlush();
    });
    pool_[slot] = name;
  }

  void run_host_thread(int slot, uint64_t seed, Watchdog* dog, Totals* totals) {
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(slot) + 1);
    std::discrete_distribution<int> pick(std::begin(kWeights), std::end(kWeights));
    const int actions = 3 + static_cast<int>(rng() % 9);
    for (int i = 0; i < actions; ++i) {
      totals->actions++;
      switch (static_cast<Action>(pick(rng))) {
        case Action::kSetValid: SetCaptureTexture(texture_at(static_cast<int>(rng() % kPoolSize))); break;
        case Action::kSetNull: SetCaptureTexture(nullptr); break;
        case Action::kSetNoTexture: {
          // Non-null pointers whose low 32 bits name no texture, name 0
          // included.
          const uint32_t low = rng() % 3 == 0 ? 0u : 0x7FFF0000u + static_cast<uint32_t>(rng() % 1000);
          SetCaptureTexture(reinterpret_cast<void*>(((rng() | 1ull << 63) & ~0xFFFFFFFFull) | low));
          break;
        }
        case Action::kEvent: {
          std::unique_lock<std::shared_mutex> lock(event_vs_stop_);
          Watchdog::Scope watch(dog, slot, "the rendering event");
          harness_->fire_event(InitCaptureCtx(), static_cast<int32_t>(rng()));
          totals->events++;
          break;
        }
        case Action::kExitCapture:
        case Action::kExitThread: {
          const bool plain = rng() % 2 == 0;
          std::shared_lock<std::shared_mutex> lock(event_vs_stop_);
          Watchdog::Scope watch(dog, slot, plain ? "ExitCapture" : "exit_capture_thread");
          if (plain)
            ExitCapture();
          else
            exit_capture_thread();
          totals->stops++;
          break;
        }
        case Action::kFrameIndex: {
          const uint64_t base = rng() % 5000;
          write_frame_index(rng() % 2 == 0 ? base * 300 : base * 300 + 1 + rng() % 299);
          break;
        }
        case Action::kRecreate:
          recreate(static_cast<int>(rng() % kPoolSize));
          totals->recreated++;
          break;
        case Action::kPause: std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400)); break;
      }
    }
  }

  // One sequence: the host threads run their actions at once, then a last
  // stop, then everything the plugin held must be gone.
  void run_sequence(uint64_t seed, Watchdog* dog, int baseline_threads, Totals* totals) {
    faults::reset();
    recorder::reset();
    log_capture::clear();
    write_frame_index(seed % 7 == 0 ? 1 : 0);

    std::vector<Totals> per_thread(kHostThreads);
    std::vector<std::thread> hosts;
    for (int t = 0; t < kHostThreads; ++t) {
      hosts.emplace_back(
          [this, t, seed, dog, &per_thread] { run_host_thread(t, seed, dog, &per_thread[t]); });
    }
    for (std::thread& host : hosts) host.join();
    {
      Watchdog::Scope watch(dog, kHostThreads, "the final ExitCapture");
      ExitCapture();
    }

    expect_fully_stopped();
    EXPECT_TRUE(plugin.exit_requested) << "a stop leaves the request set";
    EXPECT_EQ(faults::calls(Fn::kPthreadCreate), faults::calls(Fn::kPthreadJoin))
        << "every capture thread started was joined exactly once";
    const int starts = faults::calls(Fn::kPthreadCreate);
    EXPECT_EQ(log_capture::count("capture_thread_main start"), starts);
    EXPECT_EQ(log_capture::count("capture_thread_main exit"), starts) << "every thread ran to its teardown";
    for (const LogLine& line : log_capture::lines()) {
      EXPECT_LT(line.priority, ANDROID_LOG_ERROR) << line;
    }
    {
      std::lock_guard<std::mutex> lock(frame_index_mutex_);
      EXPECT_EQ(frame_index, last_frame_index_) << "the plugin never writes the counter";
    }
    int seen = 0;
    EXPECT_TRUE(wait_thread_count(baseline_threads, &seen))
        << seen << " threads, " << baseline_threads << " before the sequence";

    // The stand-in is mapped only by the test's own reference now.
    dlclose(standin_);
    EXPECT_FALSE(standin_loaded(variant_)) << "a client kept its library reference";
    standin_ = open_standin(variant_);
    ASSERT_NE(standin_, nullptr) << dlerror();

    const recorder::Snapshot s = recorder::snapshot();
    totals->sequences++;
    totals->starts += static_cast<uint64_t>(starts);
    totals->pushes += static_cast<uint64_t>(s.pushes);
    for (const Totals& t : per_thread) {
      totals->actions += t.actions;
      totals->events += t.events;
      totals->stops += t.stops + 1;
      totals->recreated += t.recreated;
    }
  }

  std::shared_mutex event_vs_stop_;  // the interface orders events and stops
  std::mutex frame_index_mutex_;
  uint64_t last_frame_index_ = 0;
  std::mutex pool_mutex_;
  GLuint pool_[kPoolSize] = {};
};

TEST_F(LifecycleStress, EverySequenceEndsWithNothingHeld) {
  const uint64_t base_seed =
      env_u64("CVCHAT_STRESS_SEED",
              static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  const uint64_t max_sequences = env_u64("CVCHAT_STRESS_SEQUENCES", 3000);
  const auto budget = std::chrono::seconds(env_u64("CVCHAT_STRESS_SECONDS", 60));
  printf("lifecycle stress: base seed %llu, at most %llu sequences in %lld s\n",
         static_cast<unsigned long long>(base_seed), static_cast<unsigned long long>(max_sequences),
         static_cast<long long>(budget.count()));
  // A crash must not take the seed with it in stdout's buffer.
  fflush(stdout);

  Watchdog dog(std::chrono::seconds(env_u64("CVCHAT_STRESS_HANG_SECONDS", 30)));

  // One capture first, so that the threads EGL and Mesa keep for the
  // process exist before the baseline is taken.
  SetCaptureTexture(texture_at(0));
  fire();
  ASSERT_TRUE(recorder::wait_pushes(1));
  ExitCapture();
  SetCaptureTexture(nullptr);
  const int baseline = settle_steady(thread_count);

  Totals totals;
  const auto start = Clock::now();
  for (uint64_t i = 0; i < max_sequences && Clock::now() - start < budget; ++i) {
    const uint64_t seed = base_seed + i;
    dog.set_seed(seed);
    run_sequence(seed, &dog, baseline, &totals);
    if (HasFailure()) {
      ADD_FAILURE() << "sequence " << i << " failed; replay it with CVCHAT_STRESS_SEED=" << seed
                    << " CVCHAT_STRESS_SEQUENCES=1";
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  printf(
      "lifecycle stress: %llu sequences in %.1f s (%llu host actions: %llu rendering events, %llu stops, "
      "%llu textures re-created; %llu capture threads started and joined, %llu frames pushed)\n",
      static_cast<unsigned long long>(totals.sequences), seconds,
      static_cast<unsigned long long>(totals.actions), static_cast<unsigned long long>(totals.events),
      static_cast<unsigned long long>(totals.stops), static_cast<unsigned long long>(totals.recreated),
      static_cast<unsigned long long>(totals.starts), static_cast<unsigned long long>(totals.pushes));
  EXPECT_GT(totals.sequences, 0u);
}

}  // namespace
