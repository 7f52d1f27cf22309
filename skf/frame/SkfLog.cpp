/*
 * Writes leveled log lines to hourly files named from a stem. Configure sets the level and stem
 * and creates the stem's parent folders. Write formats a message only when its level is enabled.
 * Emit then prefixes tag, time and thread id before appending the line to that hour's file.
 */
#include "frame/SkfLog.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "paxlet/PrivateLog.h"

namespace skf {
namespace {

constexpr size_t kMaxLine = 4096;
constexpr const char* kPrefix = "ORVA_GM";

// Creates every prefix that ends before a slash, with mode 0700; errors such as an existing folder
// are ignored.
void MakeParents(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
  }
}

}  // namespace

std::string DefaultLogStem() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string base;
  // A relative state directory is ignored in favour of HOME, or /tmp when HOME is unset.
  if (state != nullptr && state[0] == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : "/tmp") + "/.local/state";
  }
  return base + "/mvsoft/ORVA_DUVIZ";
}

void CSkfLog::Configure(int nLevel, const std::string& stem) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nLevel = nLevel;
  m_stem = stem;
  if (nLevel > 0) MakeParents(m_stem);
}

void CSkfLog::Write(int nLevel, const char* pszFormat, ...) {
  if (!Enabled(nLevel)) return;
  char message[kMaxLine];
  va_list args;
  va_start(args, pszFormat);
  std::vsnprintf(message, sizeof message, pszFormat, args);
  va_end(args);
  Emit(nLevel, message);
}

void CSkfLog::Emit(int nLevel, const char* pszMessage) {
  // Indexed directly by nLevel, so only levels 0 to 4 have a tag.
  static const char* const kTags[] = {"", "[ERROR] ", "[WARN] ", "[INFO] ", "[DEBUG] "};
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  char head[128];
  std::snprintf(head, sizeof head, "%s%s %04d-%02d-%02d %02d:%02d:%02d Pid:[%#lx] ", kTags[nLevel], kPrefix,
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<unsigned long>(syscall(SYS_gettid)));
  std::string line = std::string(head) + pszMessage;
  // Capped at 4095 characters so the added newline still fits the line limit.
  if (line.size() > kMaxLine - 1) line.resize(kMaxLine - 1);
  line += '\n';
  // Using the time read once above, the line lands in that hour's file stem_YYYY-MM-DD-HH.log;
  // opening, writing and closing under the mutex keeps concurrent lines whole.
  std::lock_guard<std::mutex> lock(m_mutex);
  char file[4200];
  std::snprintf(file, sizeof file, "%s_%04d-%02d-%02d-%02d.log", m_stem.c_str(), t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour);
  FILE* fp = paxlet::OpenPrivateLog(file);
  if (fp == nullptr) return;  // a log that cannot be written is skipped
  std::fwrite(line.data(), 1, line.size(), fp);
  std::fclose(fp);
}

}  // namespace skf
