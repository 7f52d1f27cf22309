// WaitUntil: a wait on a condition for a test's assertions, failing with what
// it waited for and for how long.
//
//   ASSERT_TRUE(WaitUntil([&] { return Exists(path); }, "the key file"));
#ifndef TESTSUPPORT_WAIT_H
#define TESTSUPPORT_WAIT_H

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testsupport/Poll.h"

namespace testsupport {

template <typename Ready>
::testing::AssertionResult WaitUntil(Ready&& ready, const std::string& what,
                                     std::chrono::milliseconds limit = kWaitLimit) {
  if (PollUntil(ready, limit)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "gave up after " << limit.count() << " ms waiting for " << what;
}

}  // namespace testsupport

#endif  // TESTSUPPORT_WAIT_H
