// What a PIN leaves behind in PaxletHost: once ValidatePin has been answered
// and the host waits for the next frame, no readable page of the host holds
// the PIN, neither as the page sent it (UTF-8) nor as the agent reads it
// (UTF-16). The host's memory is read through /proc/<pid>/mem, as a debugger
// of the same user would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"

namespace {

// Made up for this test: found nowhere in the programs or libraries. Long,
// so that a freed block which keeps it shows it: the heap writes its own
// pointers over the first 16 bytes of a block it takes back, and the search
// looks for the end of the PIN.
const std::string kPin = "Pin-7Qx4-wZ93-kM-Hv28-Ld61-Tc05";
const std::string kPinEnd = kPin.substr(kPin.size() - 12);

std::string Utf16Le(const std::string& ascii) {
  std::string wide;
  for (char c : ascii) {
    wide += c;
    wide += '\0';
  }
  return wide;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True once the host's main thread sleeps in a read of its standard input:
// the answer before is written and everything of that request released.
bool WaitingForNextFrame(pid_t pid) {
  std::istringstream syscall(ReadText("/proc/" + std::to_string(pid) + "/syscall"));
  long nr = -1;
  std::string fd;
  syscall >> nr >> fd;
  return nr == SYS_read && fd == "0x0";
}

constexpr unsigned long kLargestRegion = 1ul << 30;

// The readable mappings of a process and what each needle's first hit is
// in ("" when none holds it).
std::vector<std::string> FindInMemory(pid_t pid, const std::vector<std::string>& needles) {
  std::vector<std::string> where(needles.size());
  const int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << strerror(errno);
  if (fd < 0) return where;
  std::istringstream maps(ReadText("/proc/" + std::to_string(pid) + "/maps"));
  size_t nRegions = 0;
  for (std::string line; std::getline(maps, line);) {
    unsigned long begin = 0, end = 0;
    char perms[5] = {};
    if (sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) != 3 || perms[0] != 'r') continue;
    // The host's own memory is a few megabytes; what is larger are address
    // reservations (a sanitizer's shadow spans terabytes) that hold no data.
    if (end - begin > kLargestRegion) continue;
    std::string bytes(end - begin, '\0');
    const ssize_t n = pread(fd, &bytes[0], bytes.size(), static_cast<off_t>(begin));
    if (n <= 0) continue;  // [vvar] and the like cannot be read
    bytes.resize(static_cast<size_t>(n));
    ++nRegions;
    for (size_t i = 0; i < needles.size(); ++i)
      if (where[i].empty() && bytes.find(needles[i]) != std::string::npos) where[i] = line;
  }
  close(fd);
  EXPECT_GT(nRegions, 3u) << "the host's memory could not be read";
  return where;
}

struct PinCase {
  const char* name;
  std::string request;
};

// Requests that carry the PIN the ways a page can send it: plain, as an
// object's "param", with a wrong count (refused before the parameters are
// read), and in a frame long enough to make the reader grow its buffer and
// take its long-value path.
const PinCase kCases[] = {
    {"Plain", R"({"function":"ValidatePin","params":[")" + kPin + R"("]})"},
    {"ObjectItem", R"({"function":"validatepin","params":[{"param":")" + kPin + R"("}]})"},
    {"WrongCount", R"({"function":"ValidatePin","params":[")" + kPin + R"(","x"]})"},
    {"LongFrame",
     R"({"function":"ValidatePin","params":[")" + kPin + R"("],"padding":")" + std::string(300 * 1024, 'P') + R"("})"},
};

void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }

class HostPinMemoryTest : public ::testing::TestWithParam<PinCase> {};

TEST_P(HostPinMemoryTest, NoCopyOfThePinOutlivesTheAnswer) {
  HostProcess host({"LANG=C"});
  const auto answer = host.Request(GetParam().request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(0u, answer->find(R"({"function":"ValidatePin","errorcode":)")) << *answer;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!WaitingForNextFrame(host.Pid()) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(WaitingForNextFrame(host.Pid()));

  const std::vector<std::string> where = FindInMemory(host.Pid(), {kPinEnd, Utf16Le(kPinEnd)});
  EXPECT_EQ("", where[0]) << "the PIN as UTF-8";
  EXPECT_EQ("", where[1]) << "the PIN as UTF-16";

  // The host goes on answering.
  const auto next = host.Request(R"({"function":"GetLastErrorDesc","params":[]})");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(0, AnswerErrorCode(*next));
  EXPECT_EQ(host.CloseAndWait(), 0);
}

INSTANTIATE_TEST_SUITE_P(ValidatePin, HostPinMemoryTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
