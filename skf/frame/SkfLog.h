// The module's log: one line per message, written when its level (1 error,
// 2 warning, 3 info, 4 debug) is at most the configured level, to one file
// per hour named "<stem>_YYYY-MM-DD-HH.log". PINs, keys and APDU data never
// reach it.
#ifndef SKF_FRAME_SKFLOG_H
#define SKF_FRAME_SKFLOG_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace skf {

enum : int { LOG_ERROR = 1, LOG_WARN = 2, LOG_INFO = 3, LOG_DEBUG = 4 };

class CSkfLog {
 public:
  void Configure(int nLevel, const std::string& stem);
  int Level() const { return m_nLevel; }
  bool Enabled(int nLevel) const { return nLevel >= 1 && nLevel <= m_nLevel; }
  void Write(int nLevel, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));

 private:
  void Emit(int nLevel, const char* pszMessage);
  int m_nLevel = 0;
  std::string m_stem;
  std::mutex m_mutex;
};

// The stem used when no PAXLET_SKF_LOG is set: $XDG_STATE_HOME (or
// ~/.local/state) + "/mvsoft/ORVA_DUVIZ".
std::string DefaultLogStem();

}  // namespace skf

#endif
