// The trace log. Lines are produced only when PAXLET_TRACE_FLAGS enables
// them, and go to PAXLET_TRACE_FILE (standard error by default; never
// standard output, which carries the host's frames).
//
// Flag bits:
//   1  failure lines of the narrow form
//   2  failure lines of the wide form whose code is negative
//   4  success lines; wide failure lines with a code >= 0; data dumps
//   8  entry and exit of traced functions (TraceHelper)
//
// With tracing off every call costs one relaxed atomic load. Every call keeps
// errno and the thread's last error unchanged.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "paxlet/Result.h"

namespace paxlet::trace {

constexpr uint32_t kNarrowFailure = 1;
constexpr uint32_t kWideFailure = 2;
constexpr uint32_t kInformation = 4;
constexpr uint32_t kEntryExit = 8;

extern std::atomic<uint32_t> g_flags;
inline bool Enabled(uint32_t flag) { return (g_flags.load(std::memory_order_relaxed) & flag) != 0; }

// Reads the settings and opens the sink; Unregister closes it. The host and
// the plug-in call these once; a process that never registers traces nothing.
void Register();
void Unregister();
// For tests: set the flags and send lines to a file (empty: standard error).
void Configure(uint32_t flags, std::string_view file);

// source is __FILE__ (the unit name is taken from it), line is __LINE__.
void NarrowSuccess(const char* source, int line, const char* function, const char* step);
void NarrowFailure(const char* source, int line, const char* function, const char* step, HRESULT code,
                   const char* reason);
void WideSuccess(const char* function, const char* step);
void WideFailure(const char* source, int line, const char* function, const char* step, HRESULT code,
                 const char* reason);
// A dump of data at information level: a label, an index number and the
// bytes (texts are written as text, anything else in hexadecimal).
void Dump(const char* function, const char* label, int index, const void* data, size_t size);
void DumpText(const char* function, const char* label, int index, std::string_view text);
void DumpText(const char* function, const char* label, int index, std::u16string_view text);
// The lines TraceHelper writes, for code that reaches the trace through a
// table of functions (the dialog library).
void EnterFunction(const char* function);
void LeaveFunction(const char* function);

}  // namespace paxlet::trace

// Scoped entry/exit lines of one function.
class TraceHelper {
 public:
  explicit TraceHelper(const char* pszFunction);
  ~TraceHelper();
  TraceHelper(const TraceHelper&) = delete;
  TraceHelper& operator=(const TraceHelper&) = delete;
  const char* Function() const { return m_pszFunction; }

 private:
  const char* m_pszFunction;
};

// One way to fail. Each macro traces the step with the text of the failed
// condition and returns the code; functions written with them keep their
// result in a local `hResult` and leave through one of these or a final
// return, cleanup being done by destructors.
#define PAXLET_FN __func__

#define CHECK_RESULT(cond, code, step)                                                   \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      hResult = (code);                                                                  \
      ::paxlet::trace::WideFailure(__FILE__, __LINE__, PAXLET_FN, step, hResult, #cond); \
      return hResult;                                                                    \
    }                                                                                    \
  } while (0)

#define CHECK_HR(expr, step)                                                                           \
  do {                                                                                                 \
    hResult = (expr);                                                                                  \
    if (FAILED(hResult)) {                                                                             \
      ::paxlet::trace::WideFailure(__FILE__, __LINE__, PAXLET_FN, step, hResult, "FAILED(" #expr ")"); \
      return hResult;                                                                                  \
    }                                                                                                  \
    ::paxlet::trace::WideSuccess(PAXLET_FN, step);                                                     \
  } while (0)

// Narrow forms, used by the host's own units.
#define CHECK_RESULT_N(cond, code, step)                                                   \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      hResult = (code);                                                                    \
      ::paxlet::trace::NarrowFailure(__FILE__, __LINE__, PAXLET_FN, step, hResult, #cond); \
      return hResult;                                                                      \
    }                                                                                      \
  } while (0)

#define TRACE_OK(step) ::paxlet::trace::WideSuccess(PAXLET_FN, step)
#define TRACE_OK_N(step) ::paxlet::trace::NarrowSuccess(__FILE__, __LINE__, PAXLET_FN, step)
#define TRACE_FAIL(step, code, reason) ::paxlet::trace::WideFailure(__FILE__, __LINE__, PAXLET_FN, step, code, reason)
#define TRACE_FAIL_N(step, code, reason) \
  ::paxlet::trace::NarrowFailure(__FILE__, __LINE__, PAXLET_FN, step, code, reason)
