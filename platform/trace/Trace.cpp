/*
 * Writes trace lines to standard error or to a private log file, controlled by a process-wide flag
 * word. Register reads the flags and file from the environment and hands them to Configure, which
 * swaps the sink under a mutex before publishing the flags; Unregister clears the flags and closes
 * the sink. Each public tracing call checks its flag, saves errno and the last error, formats at
 * most one line into a fixed buffer through Emit, and writes it with WriteLine under the sink
 * mutex.
 */
#include "paxlet/Trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "paxlet/LastError.h"
#include "paxlet/PrivateLog.h"
#include "paxlet/Utf.h"

namespace paxlet::trace {

// Only the low four bits are ever stored here, one per trace level; zero means every trace call
// returns at its flag check.
std::atomic<uint32_t> g_flags{0};

namespace {

// Size of the formatting buffer; Emit cuts any longer line at 511 characters plus the terminator.
constexpr size_t kLineChars = 512;

std::mutex g_sinkMutex;
// Guarded by g_sinkMutex, as is g_ownsSink.
FILE* g_sink = nullptr;  // null: standard error
// True only for a file opened by OpenSinkLocked, so CloseSinkLocked never closes stderr.
bool g_ownsSink = false;

// Keeps errno and the thread's last error as they were, so tracing never
// disturbs a caller that reads them after a failed call.
class ErrorKeeper {
 public:
  // Captures both values on entry; the destructor puts them back after Emit and WriteLine, which
  // may change errno.
  ErrorKeeper() : m_errno(errno), m_lastError(GetLastError()) {}
  ~ErrorKeeper() {
    errno = m_errno;
    SetLastError(m_lastError);
  }

 private:
  int m_errno;
  DWORD m_lastError;
};

void CloseSinkLocked() {
  // Caller holds g_sinkMutex; after this the sink is stderr until a file is opened again.
  if (g_ownsSink && g_sink) std::fclose(g_sink);
  g_sink = nullptr;
  g_ownsSink = false;
}

void OpenSinkLocked(std::string_view file) {
  CloseSinkLocked();
  // An empty name leaves the sink on standard error.
  if (file.empty()) return;
  std::string path(file);
  g_sink = OpenPrivateLog(path.c_str());
  // If OpenPrivateLog fails, g_sink stays null and lines fall back to standard error.
  g_ownsSink = g_sink != nullptr;
}

// The unit name: the file name of the source without folder and extension.
std::string UnitOf(const char* source) {
  // For "src/platform/Trace.cpp" the slash leads to "Trace.cpp", and the last dot then cuts it to
  // "Trace"; "a.b.cpp" gives "a.b".
  const char* slash = std::strrchr(source, '/');
  std::string unit = slash ? slash + 1 : source;
  size_t dot = unit.rfind('.');
  if (dot != std::string::npos) unit.resize(dot);
  return unit;
}

void WriteLine(const char* text) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  FILE* out = g_sink ? g_sink : stderr;
  std::fputs(text, out);
  size_t n = std::strlen(text);
  // Adds a newline only when the text lacks one, so formats that end in "\n" are not doubled, and
  // a line cut by the buffer still ends its row.
  if (n == 0 || text[n - 1] != '\n') std::fputc('\n', out);
  std::fflush(out);
}

__attribute__((format(printf, 1, 2))) void Emit(const char* format, ...) {
  char line[kLineChars];
  va_list args;
  va_start(args, format);
  // vsnprintf always terminates within the 512 bytes; a longer result is truncated and the rest is
  // dropped.
  std::vsnprintf(line, sizeof line, format, args);  // cut at the buffer's end
  va_end(args);
  WriteLine(line);
}

}  // namespace

void Register() {
  uint32_t flags = 0;
  if (const char* value = std::getenv("PAXLET_TRACE_FLAGS")) {
    // Parsed as hexadecimal, so "5" or "0x5" enables narrow failures and information lines; text
    // that does not parse gives 0, which turns tracing off.
    flags = static_cast<uint32_t>(std::strtoul(value, nullptr, 16));
  }
  const char* file = std::getenv("PAXLET_TRACE_FILE");
  Configure(flags, file ? file : "");
}

void Unregister() {
  // Flags are cleared before the sink is closed, so new calls stop at their flag check instead of
  // waiting on the mutex.
  g_flags.store(0);
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  CloseSinkLocked();
}

void Configure(uint32_t flags, std::string_view file) {
  {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    // The sink is switched before the flags are stored, so newly enabled lines already go to the
    // new file.
    OpenSinkLocked(file);
  }
  // Bits above 8 are dropped; for example 0x1F is stored as 0xF.
  g_flags.store(flags & 0xF);
}

void NarrowSuccess(const char* source, int line, const char* function, const char* step) {
  if (!Enabled(kInformation)) return;
  ErrorKeeper keep;
  Emit("[%s(%d)]:(%s -- %s)\t\t--OK\n", UnitOf(source).c_str(), line, function, step);
}

void NarrowFailure(const char* source, int line, const char* function, const char* step, HRESULT code,
                   const char* reason) {
  if (!Enabled(kNarrowFailure)) return;
  ErrorKeeper keep;
  Emit("[%s(%d):](%s -- %s)\t\t--Failed:(0x%08x) [Reason:%s]\n", UnitOf(source).c_str(), line, function, step,
       static_cast<uint32_t>(code), reason);
}

void WideSuccess(const char* function, const char* step) {
  if (!Enabled(kInformation)) return;
  ErrorKeeper keep;
  Emit("%s - %s", function, step);
}

void WideFailure(const char* source, int line, const char* function, const char* step, HRESULT code,
                 const char* reason) {
  // Failure codes (negative) need bit 2; a code of zero or above, such as 1, is traced only at
  // information level.
  if (!Enabled(code < 0 ? kWideFailure : kInformation)) return;
  ErrorKeeper keep;
  // The code travels beside the line, as an event field would.
  Emit("[%s(%d):] %s - %s [Reason:%s]\t(0x%08x)", UnitOf(source).c_str(), line, function, step, reason,
       static_cast<uint32_t>(code));
}

void Dump(const char* function, const char* label, int index, const void* data, size_t size) {
  if (!Enabled(kInformation)) return;
  ErrorKeeper keep;
  std::string hex;
  const auto* bytes = static_cast<const uint8_t*>(data);
  static const char kDigits[] = "0123456789abcdef";
  // Stops once the hex text reaches 510 characters, so at most 255 bytes are shown, while the
  // count printed is the full size: 300 bytes print as "(300 bytes)" followed by the first 255 in
  // hex.
  for (size_t i = 0; i < size && hex.size() + 2 < kLineChars; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  Emit("%s - %s[%d] (%zu bytes): %s", function, label, index, size, hex.c_str());
}

void DumpText(const char* function, const char* label, int index, std::string_view text) {
  if (!Enabled(kInformation)) return;
  ErrorKeeper keep;
  // The precision bounds the read, since a string_view need not be terminated, and it keeps at
  // most 512 characters.
  Emit("%s - %s[%d]: %.*s", function, label, index, static_cast<int>(std::min<size_t>(text.size(), kLineChars)),
       text.data());
}

void DumpText(const char* function, const char* label, int index, std::u16string_view text) {
  if (!Enabled(kInformation)) return;
  // The text is cut to 512 UTF-16 units before conversion; the narrow overload then does the flag
  // check again, saves the errors and writes the line.
  DumpText(function, label, index, std::string_view(Utf16ToUtf8(text.substr(0, kLineChars))));
}

}  // namespace paxlet::trace

void paxlet::trace::EnterFunction(const char* pszFunction) {
  if (!Enabled(kEntryExit)) return;
  ErrorKeeper keep;
  Emit("Enter %s", pszFunction);
}

void paxlet::trace::LeaveFunction(const char* pszFunction) {
  if (!Enabled(kEntryExit)) return;
  ErrorKeeper keep;
  Emit("Leave %s", pszFunction);
}

// Only the pointer is kept, so the function name must outlive the helper; the destructor writes
// the matching Leave line.
TraceHelper::TraceHelper(const char* pszFunction) : m_pszFunction(pszFunction) {
  paxlet::trace::EnterFunction(m_pszFunction);
}

TraceHelper::~TraceHelper() { paxlet::trace::LeaveFunction(m_pszFunction); }
