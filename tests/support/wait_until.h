// wait_until.h - polling for a condition in tests, with one unit of time
// (std::chrono) everywhere.
#ifndef CIRRAD_TESTS_WAIT_UNTIL_H_
#define CIRRAD_TESTS_WAIT_UNTIL_H_

#include <chrono>
#include <functional>
#include <thread>

// Asks COND every POLL until it holds or TIMEOUT has passed. Returns the
// last answer: a condition that comes true right at the deadline still
// counts.
inline bool WaitUntil(
    const std::function<bool()>& cond, std::chrono::steady_clock::duration timeout,
    std::chrono::steady_clock::duration poll = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  return cond();
}

#endif  // CIRRAD_TESTS_WAIT_UNTIL_H_
