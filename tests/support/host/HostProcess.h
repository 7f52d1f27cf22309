// Runs PaxletHost as the browser does: a child process whose standard input
// and output carry length-prefixed frames.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class HostProcess {
 public:
  // Starts a program (build/out/PaxletHost unless named) with extra
  // environment entries ("K=V").
  explicit HostProcess(const std::vector<std::string>& env = {}, const std::string& program = "");
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Writes raw bytes to the host's standard input.
  void SendRaw(const std::string& bytes);
  // Writes one frame holding text.
  void Send(const std::string& text);
  // Reads one frame; nothing when the output ended or 10 s passed.
  std::optional<std::string> Receive();
  // Sends one request and reads its answer.
  std::optional<std::string> Request(const std::string& text);
  // Ends the host's input, as the browser does when the port closes.
  void CloseInput();
  // Ends the input and waits for the exit code (-1000 - signal if killed).
  int CloseAndWait();
  // Everything the host wrote after the frames read so far, up to its exit.
  std::string DrainOutput();
  // The running host's memory map (/proc/<pid>/maps): which files it has
  // loaded. Empty once it has exited.
  std::string Maps() const;

  static std::string Frame(const std::string& text);
  // The host's process id (-1 once it has been waited for).
  pid_t Pid() const { return m_pid; }
  // The most memory the host held at once (its peak resident set), in KiB;
  // known once CloseAndWait has seen it exit, 0 before.
  long PeakMemoryKiB() const { return m_peakKiB; }

 private:
  bool ReadExactly(void* buffer, size_t size);

  std::string m_profile;  // the empty profile made for this host, removed after it
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  long m_peakKiB = 0;
};

// Fields of an answer as the host writes them (flat JSON, no escapes in
// these two): "errorcode" (INT64_MIN when absent) and the "result" text.
int64_t AnswerErrorCode(const std::string& answer);
std::string AnswerResult(const std::string& answer);
