// The small helpers every test folder needs: where the build put our
// programs and libraries, shell commands run quietly or for their output,
// whole files read, and throw-away folders.
#ifndef TESTSUPPORT_SHELL_H
#define TESTSUPPORT_SHELL_H

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testsupport {

// The build's output folder: $PAXLET_OUT_DIR (ctest sets it), else the one
// the test was built for.
inline std::string OutDir() {
  const char* psz = std::getenv("PAXLET_OUT_DIR");
  return psz != nullptr && *psz != '\0' ? psz : PAXLET_OUT_DIR;
}

// Runs a shell command with its output thrown away; its status as system()
// gives it (0: success).
inline int Shell(const std::string& cmd) { return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()); }

// The standard output of a shell command; its standard error goes where the
// test's goes unless the command redirects it.
inline std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* fp = popen(cmd.c_str(), "r");
  if (fp == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
  pclose(fp);
  return out;
}

// A whole file; empty when it cannot be read.
inline std::string ReadText(const std::string& path) {
  std::string s;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// A new folder "/tmp/<stem>XXXXXX" (X: random); empty when none could be made.
inline std::string MakeScratchDir(const std::string& stem) {
  std::string tmpl = "/tmp/" + stem + "XXXXXX";
  return mkdtemp(&tmpl[0]) != nullptr ? tmpl : std::string();
}

// Removes a folder and everything below it; true when it is gone.
inline bool RemoveTree(const std::string& dir) {
  return std::system(("rm -rf '" + dir + "'").c_str()) == 0 && !Exists(dir);
}

}  // namespace testsupport

#endif  // TESTSUPPORT_SHELL_H
