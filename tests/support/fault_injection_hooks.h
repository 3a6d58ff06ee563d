// Lets shared test support mark its threads as host threads when the test
// binary carries the fault-injection layer, and do nothing otherwise.
#pragma once

extern "C" __attribute__((weak)) void cvchat_test_mark_host_thread();

inline void mark_host_thread_hook() {
  if (cvchat_test_mark_host_thread) cvchat_test_mark_host_thread();
}
