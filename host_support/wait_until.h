// Waiting for a condition with a deadline, never for a fixed time: how the
// tests and the benchmark wait for threads, counts and servers to settle,
// which must hold on a loaded machine.
#pragma once

#include <chrono>
#include <thread>

// Polls done() every step until it returns true (true) or timeout has
// passed (false).
template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds timeout,
                std::chrono::microseconds step = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// A count once what is on its way out has gone: read() polled until it is
// at most ceiling or timeout has passed; the last value read.
template <typename Read>
int settle_at_most(Read read, int ceiling, std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
  int count = read();
  wait_until([&] { return (count = read()) <= ceiling; }, timeout, std::chrono::milliseconds(20));
  return count;
}

// A count once it has stopped moving: read() polled every step until it
// gives the same value `reads` times running, or timeout has passed; the
// last value read. For a baseline taken while threads on their way out
// may still be listed.
template <typename Read>
int settle_steady(Read read, int reads = 10, std::chrono::milliseconds step = std::chrono::milliseconds(5),
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  int count = read();
  int same = 0;
  wait_until(
      [&] {
        const int now = read();
        same = now == count ? same + 1 : 0;
        count = now;
        return same >= reads;
      },
      timeout, step);
  return count;
}
