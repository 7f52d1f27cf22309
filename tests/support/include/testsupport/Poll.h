// Waiting for a condition instead of for a fixed time. Header only and free
// of GoogleTest, so the helper programs the tests start can use it too
// (tests use WaitUntil in Wait.h, which says what timed out).
#ifndef TESTSUPPORT_POLL_H
#define TESTSUPPORT_POLL_H

#include <algorithm>
#include <chrono>
#include <thread>

namespace testsupport {

// Generous on purpose: the tests share a loaded machine, and a wait that
// succeeds returns as soon as its condition holds, so the limit costs
// nothing when all is well.
constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(30);

// Checks ready() at once, then after pauses growing from 1 ms to 50 ms, until
// it holds (true) or `limit` has passed (false; ready() is checked one last
// time at the limit).
template <typename Ready>
bool PollUntil(Ready&& ready, std::chrono::milliseconds limit = kWaitLimit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  std::chrono::microseconds pause(1000);
  const std::chrono::microseconds kLongestPause(50000);
  for (;;) {
    if (ready()) return true;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::microseconds>(
        pause, std::chrono::duration_cast<std::chrono::microseconds>(deadline - now)));
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace testsupport

#endif  // TESTSUPPORT_POLL_H
