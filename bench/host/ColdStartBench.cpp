// PaxletHost's cold start: the browser starts a new host for every page that
// connects, so the start is part of every page's first call. Each round
// starts the minimal program (ColdStartMinimal.c) and PaxletHost once each,
// in alternating order, with one "GetLastErrorDesc" request and the end of
// input, and takes the CPU time (user + system) and the peak resident size
// the kernel reports for the child. Pairing the two in every round keeps the
// load of a shared machine out of the ratio.
//
//   bench_host_coldstart [--runs N] [--host PATH]...
//
// Each --host adds another host program to every round (an older build, to
// compare before and after in one run); the goal line is about the first
// host, this build's PaxletHost.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Sample {
  double dCpuMs;
  double dPeakMiB;
};

struct Program {
  std::string strLabel;
  std::string strPath;
  std::vector<Sample> vecSamples;
};

std::string TempFile(const char* pszStem) {
  std::string strPath = std::string("/tmp/") + pszStem + "-XXXXXX";
  const int fd = mkstemp(strPath.data());
  if (fd < 0) {
    std::perror("mkstemp");
    std::exit(1);
  }
  close(fd);
  return strPath;
}

// Runs one program with the request on standard input and its output in a
// file; the output must hold the answer, or the figure would time a failure.
Sample RunOnce(const Program& program, const std::string& strInput, const std::string& strOutput,
               const std::vector<char*>& envp) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, strInput.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, strOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string strPath = program.strPath;
  char* argv[] = {strPath.data(), nullptr};
  pid_t pid = -1;
  const int nError = posix_spawn(&pid, strPath.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (nError != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", strPath.c_str(), std::strerror(nError));
    std::exit(1);
  }
  int nStatus = 0;
  struct rusage usage {};
  if (wait4(pid, &nStatus, 0, &usage) != pid || !WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) {
    std::fprintf(stderr, "%s did not exit cleanly (status %d)\n", strPath.c_str(), nStatus);
    std::exit(1);
  }
  FILE* pOut = std::fopen(strOutput.c_str(), "rb");
  char szAnswer[256] = {};
  const size_t n = pOut ? std::fread(szAnswer, 1, sizeof szAnswer - 1, pOut) : 0;
  if (pOut) std::fclose(pOut);
  if (n < 4 || !std::strstr(szAnswer + 4, "GetLastErrorDesc")) {
    std::fprintf(stderr, "%s gave no answer\n", strPath.c_str());
    std::exit(1);
  }
  const double dCpuUs =
      (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  return {dCpuUs / 1000.0, usage.ru_maxrss / 1024.0};
}

double Quantile(std::vector<double> vec, double q) {
  std::sort(vec.begin(), vec.end());
  const double dAt = q * (vec.size() - 1);
  const size_t nLow = static_cast<size_t>(dAt);
  const size_t nHigh = std::min(nLow + 1, vec.size() - 1);
  return vec[nLow] + (vec[nHigh] - vec[nLow]) * (dAt - nLow);
}

std::vector<double> Cpu(const Program& p) {
  std::vector<double> vec;
  for (const Sample& s : p.vecSamples) vec.push_back(s.dCpuMs);
  return vec;
}
std::vector<double> Peak(const Program& p) {
  std::vector<double> vec;
  for (const Sample& s : p.vecSamples) vec.push_back(s.dPeakMiB);
  return vec;
}
// Each round's host figure over the minimal program's of the same round.
std::vector<double> PairedCpuRatios(const Program& host, const Program& minimal) {
  std::vector<double> vec;
  for (size_t i = 0; i < host.vecSamples.size(); ++i)
    vec.push_back(host.vecSamples[i].dCpuMs / std::max(minimal.vecSamples[i].dCpuMs, 0.001));
  return vec;
}

}  // namespace

int main(int argc, char** argv) {
  int nRuns = 200;
  std::vector<Program> vecPrograms = {{"minimal C program", std::string(PAXLET_BENCH_DIR) + "/ColdStartMinimal", {}},
                                      {"PaxletHost", std::string(PAXLET_OUT_DIR) + "/PaxletHost", {}}};
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
      nRuns = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--host") && i + 1 < argc) {
      vecPrograms.push_back({std::string("PaxletHost ") + argv[i + 1], argv[i + 1], {}});
      ++i;
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--host PATH]...\n", argv[0]);
      return 2;
    }
  }

  // One frame and the end of input, as a page that asks once and leaves.
  const std::string strRequest = R"({"function":"GetLastErrorDesc","params":[]})";
  const std::string strInput = TempFile("paxlet-coldstart-in");
  const std::string strOutput = TempFile("paxlet-coldstart-out");
  {
    FILE* pIn = std::fopen(strInput.c_str(), "wb");
    const uint32_t n = static_cast<uint32_t>(strRequest.size());
    const unsigned char abLength[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                       static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    std::fwrite(abLength, 1, 4, pIn);
    std::fwrite(strRequest.data(), 1, strRequest.size(), pIn);
    std::fclose(pIn);
  }
  // An empty profile, no display, no trace: the host as a fresh user's
  // browser starts it. The minimal program gets the same environment.
  char szHome[] = "/tmp/paxlet-coldstart-home-XXXXXX";
  if (!mkdtemp(szHome)) {
    std::perror("mkdtemp");
    return 1;
  }
  std::vector<std::string> vecEnv;
  for (char** e = environ; *e; ++e) {
    const std::string strEntry = *e;
    const std::string strName = strEntry.substr(0, strEntry.find('='));
    if (strName == "DISPLAY" || strName == "WAYLAND_DISPLAY" || strName.rfind("PAXLET_", 0) == 0 ||
        strName.rfind("LD_", 0) == 0)
      continue;
    vecEnv.push_back(strEntry);
  }
  vecEnv.push_back(std::string("PAXLET_HOME=") + szHome);
  std::vector<char*> envp;
  for (auto& e : vecEnv) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A few starts first, so every program's files are in the page cache.
  for (int i = 0; i < 3; ++i)
    for (const Program& p : vecPrograms) RunOnce(p, strInput, strOutput, envp);
  for (int nRound = 0; nRound < nRuns; ++nRound) {
    // Alternate the order, so neither program always runs right after the other.
    for (size_t k = 0; k < vecPrograms.size(); ++k) {
      Program& p = vecPrograms[nRound % 2 == 0 ? k : vecPrograms.size() - 1 - k];
      p.vecSamples.push_back(RunOnce(p, strInput, strOutput, envp));
    }
  }
  unlink(strInput.c_str());
  unlink(strOutput.c_str());
  rmdir(szHome);

  const Program& minimal = vecPrograms[0];
  const double dMinimalCpu = Quantile(Cpu(minimal), 0.5);
  const double dMinimalPeak = Quantile(Peak(minimal), 0.5);
  std::printf("\nCold start, one GetLastErrorDesc and end of input, %d paired runs:\n\n", nRuns);
  std::printf(
      "| program | CPU ms median | CPU ms p10-p90 | CPU ratio (paired median) | peak RSS MiB median | peak vs minimal "
      "MiB |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  for (const Program& p : vecPrograms) {
    const std::vector<double> vecCpu = Cpu(p);
    const double dPeak = Quantile(Peak(p), 0.5);
    std::printf("| %s | %.2f | %.2f-%.2f | %.2f | %.1f | %+.1f |\n", p.strLabel.c_str(), Quantile(vecCpu, 0.5),
                Quantile(vecCpu, 0.1), Quantile(vecCpu, 0.9), Quantile(PairedCpuRatios(p, minimal), 0.5), dPeak,
                dPeak - dMinimalPeak);
  }
  const Program& host = vecPrograms[1];
  const double dRatio = Quantile(PairedCpuRatios(host, minimal), 0.5);
  const double dPeakDelta = Quantile(Peak(host), 0.5) - dMinimalPeak;
  const bool bMet = dRatio <= 1.30 && dPeakDelta <= 2.0;
  std::printf("\nMinimal program: %.2f ms CPU, %.1f MiB peak (medians).\n\n", dMinimalCpu, dMinimalPeak);
  std::printf("GOAL host-cold-start: %s, CPU ratio %.2f (limit 1.30), peak %+.1f MiB (limit 2.0)\n",
              bMet ? "met" : "not met", dRatio, dPeakDelta);
  return 0;
}
