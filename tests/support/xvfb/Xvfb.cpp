/*
 * Starts a private Xvfb server for one test and offers small shell helpers around it. Start forks;
 * the child runs Xvfb with -displayfd set to a pipe's write end, and the parent reads from the
 * read end until a newline arrives, the pipe closes or 30 seconds pass. The text before that
 * newline, prefixed with ":", becomes Display(). Stop sends SIGTERM, reaps the child and resets
 * m_pid to -1, so a second Stop, or the destructor's call after a failed Start, does nothing.
 */
#include "Xvfb.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "testsupport/Shell.h"

namespace xtest {

bool Exists(const std::string& strPath) { return testsupport::Exists(strPath); }

bool OnPath(const char* pszProgram) { return testsupport::Shell("command -v " + std::string(pszProgram)) == 0; }

std::string Shell(const std::string& strCommand) {
  std::string strOut = testsupport::Capture(strCommand);
  while (!strOut.empty() && (strOut.back() == '\n' || strOut.back() == '\r')) strOut.pop_back();
  return strOut;
}

bool Xvfb::Start() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  m_pid = fork();
  if (m_pid == 0) {
    close(fds[0]);
    const std::string strFd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", strFd.c_str(), "-screen", "0", m_strScreen.c_str(), "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    // Reached only when execlp fails. _exit leaves the parent's stdio buffers and atexit handlers
    // untouched.
    _exit(127);
  }
  // With the parent's copy of the write end closed, read returns 0 once Xvfb exits, which ends the
  // loop before the deadline.
  close(fds[1]);
  // Xvfb writes the display number it took once it is ready for clients.
  std::string strNumber;
  pollfd pfd{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && strNumber.find('\n') == std::string::npos) {
    // The 200 ms poll timeout lets the loop recheck the deadline even while Xvfb writes nothing.
    if (poll(&pfd, 1, 200) <= 0) continue;
    char sz[16];
    ssize_t n = read(fds[0], sz, sizeof sz);
    if (n <= 0) break;
    strNumber.append(sz, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (strNumber.find('\n') == std::string::npos) {
    Stop();
    return false;
  }
  m_strDisplay = ":" + strNumber.substr(0, strNumber.find('\n'));
  return true;
}

void Xvfb::Stop() {
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
}

}  // namespace xtest
