// The one guard every entry point of the plug-in goes through: nothing
// thrown inside ever crosses into the browser. std::bad_alloc becomes the
// caller's out-of-memory answer, anything else its general failure.
#pragma once

#include <new>
#include <utility>

#include "paxlet/Trace.h"

namespace npguard {

struct NoHook {
  void operator()() const noexcept {}
};

// Runs body and returns its answer; on an exception returns rOutOfMemory or
// rOther after calling onOutOfMemory (for script calls: set the exception).
template <typename R, typename Body, typename Hook = NoHook>
R Guard(const char* pszFunction, R rOutOfMemory, R rOther, Body&& body, Hook onOutOfMemory = Hook()) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    ::paxlet::trace::WideFailure(__FILE__, __LINE__, pszFunction, "Guard", E_OUTOFMEMORY, "std::bad_alloc");
    onOutOfMemory();
    return rOutOfMemory;
  } catch (...) {
    ::paxlet::trace::WideFailure(__FILE__, __LINE__, pszFunction, "Guard", E_UNEXPECTED, "exception");
    return rOther;
  }
}

// For the entry points that answer nothing.
template <typename Body>
void GuardVoid(const char* pszFunction, Body&& body) noexcept {
  Guard<int>(pszFunction, 0, 0, [&] {
    std::forward<Body>(body)();
    return 0;
  });
}

}  // namespace npguard
