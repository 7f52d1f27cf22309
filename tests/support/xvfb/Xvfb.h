// What the tests that show a real window need: a private X server and a few
// shell helpers for the programs that play the user (xdotool, import).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

namespace xtest {

bool Exists(const std::string& strPath);
// Whether a program can be found on PATH.
bool OnPath(const char* pszProgram);
// Output of a shell command, trailing newlines removed.
std::string Shell(const std::string& strCommand);

// A private X server for the length of one test. Xvfb picks a free display
// number itself (-displayfd), so tests running side by side never share one.
class Xvfb {
 public:
  // strScreen: the screen's geometry and depth, as Xvfb's -screen takes it.
  explicit Xvfb(std::string strScreen = "1024x768x24") : m_strScreen(std::move(strScreen)) {}
  ~Xvfb() { Stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool Start();
  void Stop();
  const std::string& Display() const { return m_strDisplay; }

 private:
  std::string m_strScreen;
  pid_t m_pid = -1;
  std::string m_strDisplay;
};

}  // namespace xtest
