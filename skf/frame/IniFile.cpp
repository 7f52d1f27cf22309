/*
 * Finds one integer in INI text by scanning it line by line, tracking whether the latest section
 * header matches, and parsing the first matching key's value. ReadSmallFile reads a file whole
 * into a string.
 */
#include "frame/IniFile.h"

#include <strings.h>

#include <climits>
#include <cstdio>

namespace skf {
namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Digits stop at the first non-digit, so "12ab" gives 12; growth halts once n reaches INT_MAX and
// is clamped, so "99999999999" gives INT_MAX and "-99999999999" gives -INT_MAX; a bare sign has no
// digits and fails.
bool ParseLeadingInt(const std::string& value, int& out) {
  size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == '-' || value[i] == '+')) negative = value[i++] == '-';
  long long n = 0;
  size_t digits = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i, ++digits) {
    if (n < INT_MAX) n = n * 10 + (value[i] - '0');
  }
  if (digits == 0) return false;
  if (n > INT_MAX) n = INT_MAX;
  out = static_cast<int>(negative ? -n : n);
  return true;
}

}  // namespace

int ReadIniInt(const std::string& text, const std::string& section, const std::string& key, int nDefault) {
  bool inSection = false;
  size_t pos = 0;
  // The <= admits a last line without a newline; after it pos becomes size + 1 and the loop ends.
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = Trim(text.substr(pos, eol - pos));
    pos = eol + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      // A header without ']' is skipped and leaves the current section unchanged.
      if (close == std::string::npos) continue;
      inSection = SameText(Trim(line.substr(1, close - 1)), section);
      continue;
    }
    if (!inSection) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos || !SameText(Trim(line.substr(0, eq)), key)) continue;
    int n = 0;
    // The first matching key decides: an unparsable value gives the default rather than a further
    // search.
    return ParseLeadingInt(Trim(line.substr(eq + 1)), n) ? n : nDefault;
  }
  return nDefault;
}

bool ReadSmallFile(const std::string& path, std::string& text) {
  FILE* fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) return false;
  text.clear();
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
  std::fclose(fp);
  return true;
}

}  // namespace skf
