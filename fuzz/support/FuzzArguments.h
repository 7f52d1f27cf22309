// Paths on a fuzz target's command line made absolute, for targets that
// change their working folder: libFuzzer opens corpus folders, dictionaries
// and artifact paths long after start-up, so a relative one would be looked
// for in the new folder, and crash inputs would be written there.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace fuzzsupport {

// libFuzzer flags whose value names a file or folder.
inline bool IsPathFlag(const std::string& name) {
  static const char* const kFlags[] = {"artifact_prefix",     "exact_artifact_path", "dict",
                                       "merge_control_file",  "features_dir",        "data_flow_trace",
                                       "mutation_graph_file", "seed_inputs",         "merge_inner_file"};
  for (const char* flag : kFlags) {
    if (name == flag) return true;
  }
  return false;
}

inline std::string Absolute(const std::string& cwd, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return cwd + "/" + path;
}

// Rewrites argc/argv in place (the new array lives for the process). Must
// run before libFuzzer reads its arguments, that is in
// LLVMFuzzerInitialize, and before the folder changes. When no artifact
// prefix is given, the folder the target was started in becomes the
// prefix, which is where libFuzzer would have written crash inputs.
inline void MakeArgumentsAbsolute(int* argc, char*** argv) {
  char buffer[PATH_MAX];
  if (!argc || !argv || !*argv || !getcwd(buffer, sizeof buffer)) return;
  const std::string cwd = buffer;
  static std::vector<std::string> s_args;
  static std::vector<char*> s_pointers;
  bool bPrefix = false;
  for (int i = 0; i < *argc; ++i) {
    std::string arg = (*argv)[i];
    if (i > 0 && !arg.empty() && arg[0] != '-') {
      arg = Absolute(cwd, arg);
    } else if (arg.size() > 1 && arg[0] == '-' && arg.find('=') != std::string::npos) {
      const size_t nName = arg[1] == '-' ? 2 : 1;
      const size_t nEq = arg.find('=');
      const std::string name = arg.substr(nName, nEq - nName);
      std::string value = arg.substr(nEq + 1);
      bPrefix = bPrefix || name == "artifact_prefix";
      if (IsPathFlag(name)) {
        if (name == "seed_inputs") {
          // A comma-separated list, or @file naming one.
          std::string list;
          if (!value.empty() && value[0] == '@') {
            list = "@" + Absolute(cwd, value.substr(1));
          } else {
            for (size_t at = 0; at <= value.size();) {
              size_t comma = value.find(',', at);
              if (comma == std::string::npos) comma = value.size();
              if (!list.empty()) list += ",";
              list += Absolute(cwd, value.substr(at, comma - at));
              at = comma + 1;
            }
          }
          value = list;
        } else {
          value = Absolute(cwd, value);
        }
        arg = arg.substr(0, nEq + 1) + value;
      }
    }
    s_args.push_back(arg);
  }
  if (!bPrefix) s_args.insert(s_args.begin() + (s_args.empty() ? 0 : 1), "-artifact_prefix=" + cwd + "/");
  for (auto& arg : s_args) s_pointers.push_back(arg.data());
  s_pointers.push_back(nullptr);
  *argc = static_cast<int>(s_args.size());
  *argv = s_pointers.data();
}

}  // namespace fuzzsupport
