// Aborts the process with the name of a scenario and of the step that has
// not finished in time: a hang must not pass for a slow run, and a hung
// test would otherwise end in ctest's timeout with nothing said.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class Watchdog {
 public:
  Watchdog(std::string scenario, std::chrono::seconds limit)
      : scenario_(std::move(scenario)), limit_(limit), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Begins a step; the time limit applies to each step on its own.
  void step(const char* what) {
    std::lock_guard<std::mutex> lock(mutex_);
    what_ = what;
    since_ = std::chrono::steady_clock::now();
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
      cv_.wait_for(lock, std::chrono::milliseconds(100));
      if (!quit_ && std::chrono::steady_clock::now() - since_ > limit_) {
        fprintf(stderr, "watchdog: scenario %s hung: \"%s\" has not finished after %lld s\n",
                scenario_.c_str(), what_, static_cast<long long>(limit_.count()));
        abort();
      }
    }
  }

  const std::string scenario_;
  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool quit_ = false;
  const char* what_ = "the set-up";
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  std::thread thread_;
};
