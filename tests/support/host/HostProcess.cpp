/*
 * Starts a host program as a child process and talks to it over pipes: its standard input takes
 * length-prefixed frames built by Frame and sent by SendRaw, and frames come back from its
 * standard output through ReadExactly and Receive. The constructor builds the child's environment
 * from the caller's entries, fallbacks for a private profile and no display, and the inherited
 * rest. CloseInput lets the host see end of input, and CloseAndWait then reaps it and records its
 * exit code and peak memory. The destructor reaps the host before closing its output and removing
 * the profile.
 */
#include "HostProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testsupport/Poll.h"

extern char** environ;

HostProcess::HostProcess(const std::vector<std::string>& env, const std::string& programPath) {
  int toChild[2];
  int fromChild[2];
  // Both pipes are close-on-exec, so the child keeps only the two ends that are dup2'ed onto its
  // descriptors 0 and 1.
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);

  // The entries given replace inherited ones of the same name. Unless a
  // test says otherwise, the host gets an empty profile of its own and no
  // display, so nothing on the developer's machine can change its answers
  // or open a dialog.
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  // If mkdtemp fails, m_profile stays empty and the fallback below sets PAXLET_HOME to an empty
  // value.
  char profile[] = "/tmp/paxlet-host-test-XXXXXX";
  if (mkdtemp(profile)) m_profile = profile;
  // given is the caller's entries plus each fallback whose name they lack. For example, env
  // {"DISPLAY=:1"} keeps DISPLAY=:1 and adds PAXLET_HOME=<profile> and WAYLAND_DISPLAY=.
  std::vector<std::string> given = env;
  for (const std::string& fallback :
       {"PAXLET_HOME=" + m_profile, std::string("DISPLAY="), std::string("WAYLAND_DISPLAY=")}) {
    bool named = false;
    for (const auto& entry : env) named = named || nameOf(entry) == nameOf(fallback);
    if (!named) given.push_back(fallback);
  }
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const auto& entry : given) replaced = replaced || nameOf(entry) == nameOf(*e);
    if (!replaced) envStrings.emplace_back(*e);
  }
  for (const auto& e : given) envStrings.push_back(e);
  // envp points into envStrings, so envStrings must outlive the posix_spawn call below.
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = programPath.empty() ? std::string(PAXLET_OUT_DIR) + "/PaxletHost" : programPath;
  char* argv[] = {program.data(), nullptr};
  int rc = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's pipe ends. Without this, reads on m_out would never see end of
  // file after the host exits.
  close(toChild[0]);
  close(fromChild[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + strerror(rc));
  m_in = toChild[1];
  m_out = fromChild[0];
  // With SIGPIPE ignored, writing to a host that has exited fails with EPIPE, and SendRaw throws
  // instead of killing the test process.
  signal(SIGPIPE, SIG_IGN);
}

HostProcess::~HostProcess() {
  if (m_pid > 0) CloseAndWait();
  // The host is reaped first, so its output pipe stays open while it shuts down.
  if (m_out >= 0) close(m_out);
  if (!m_profile.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(m_profile, ignored);
  }
}

// The length goes first as four little-endian bytes: "hi" becomes 02 00 00 00 'h' 'i'.
std::string HostProcess::Frame(const std::string& text) {
  uint32_t n = static_cast<uint32_t>(text.size());
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return frame + text;
}

// Loops because write may accept only part of the bytes. A return of 0 or an error other than
// EINTR throws.
void HostProcess::SendRaw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(m_in, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write to host failed");
    done += static_cast<size_t>(n);
  }
}

void HostProcess::Send(const std::string& text) { SendRaw(Frame(text)); }

// The 10 s poll limit applies to each chunk, not to the whole read. A timeout, a poll failure, end
// of file or a read error all return false.
bool HostProcess::ReadExactly(void* buffer, size_t size) {
  auto* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    pollfd pfd{m_out, POLLIN, 0};
    if (poll(&pfd, 1, 10000) <= 0) return false;
    ssize_t n = read(m_out, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> HostProcess::Receive() {
  uint8_t header[4];
  if (!ReadExactly(header, 4)) return std::nullopt;
  // header[3] is widened before the shift so that bit 31 does not land in a signed int. Bytes 05
  // 01 00 00 give 261.
  uint32_t n = header[0] | header[1] << 8 | header[2] << 16 | uint32_t{header[3]} << 24;
  std::string text(n, '\0');
  // An empty frame skips the second read.
  if (n && !ReadExactly(text.data(), n)) return std::nullopt;
  return text;
}

std::optional<std::string> HostProcess::Request(const std::string& text) {
  Send(text);
  return Receive();
}

// Reads until end of file, a read error, or 10 s with nothing to read.
std::string HostProcess::DrainOutput() {
  std::string rest;
  char buffer[4096];
  for (;;) {
    pollfd pfd{m_out, POLLIN, 0};
    if (poll(&pfd, 1, 10000) <= 0) break;
    ssize_t n = read(m_out, buffer, sizeof buffer);
    if (n <= 0) break;
    rest.append(buffer, static_cast<size_t>(n));
  }
  return rest;
}

void HostProcess::CloseInput() {
  if (m_in >= 0) {
    close(m_in);
    m_in = -1;
  }
}

// Returns the exit status, -1000 minus the signal when the host was killed (SIGSEGV 11 gives
// -1011), -2000 when no host is running, or -3000 after it ignored end of input for 10 s and was
// killed.
int HostProcess::CloseAndWait() {
  CloseInput();
  if (m_pid <= 0) return -2000;
  int status = 0;
  // The host must stop by itself once its input ends; give it 10 s.
  struct rusage usage {};
  if (testsupport::PollUntil([&] { return wait4(m_pid, &status, WNOHANG, &usage) == m_pid; },
                             std::chrono::seconds(10))) {
    m_pid = -1;
    // wait4 reports the child's peak resident set; Linux gives ru_maxrss in KiB.
    m_peakKiB = usage.ru_maxrss;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1000 - WTERMSIG(status);
  }
  kill(m_pid, SIGKILL);
  waitpid(m_pid, &status, 0);
  m_pid = -1;
  return -3000;
}

std::string HostProcess::Maps() const {
  if (m_pid <= 0) return {};
  std::ifstream maps("/proc/" + std::to_string(m_pid) + "/maps");
  std::ostringstream text;
  text << maps.rdbuf();
  return text.str();
}

int64_t AnswerErrorCode(const std::string& answer) {
  const std::string key = "\"errorcode\":";
  const size_t at = answer.find(key);
  // stoll skips spaces and stops at the first non-digit, so "\"errorcode\":-5," gives -5.
  return at == std::string::npos ? INT64_MIN : std::stoll(answer.substr(at + key.size()));
}

std::string AnswerResult(const std::string& answer) {
  const std::string key = "\"result\":\"";
  const size_t nStart = answer.find(key);
  if (nStart == std::string::npos) return {};
  // If there is no closing quote, nEnd is npos and the substr runs to the end of the answer.
  const size_t nEnd = answer.find('"', nStart + key.size());
  return answer.substr(nStart + key.size(), nEnd - nStart - key.size());
}
