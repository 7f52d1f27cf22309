/*
 * Converts between hex text and byte vectors, takes over the new[] buffers that EncodeASN1ToMemory
 * hands out, and gives tests a shell runner and a whole-file reader. Encode returns the DER of a
 * node tree, or an empty vector when encoding fails.
 */
#include "TestHelpers.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

ByteVec FromHex(const std::string& hex) {
  ByteVec out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  // An odd count of digits drops the last one: "abc" gives {0xab}.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const uint8_t* pb, size_t cb) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < cb; ++i) {
    s += kDigits[pb[i] >> 4];
    s += kDigits[pb[i] & 15];
  }
  return s;
}

ByteVec Take(uint8_t* pb, size_t cb) {
  std::unique_ptr<uint8_t[]> owned(pb);
  return pb ? ByteVec(pb, pb + cb) : ByteVec();
}

ByteVec Encode(const NodeEx* pNode) {
  BYTE* pb = nullptr;
  DWORD n = 0;
  int depth = 0;
  if (EncodeASN1ToMemory(pNode, &pb, &n, &depth) != 0) return {};
  return Take(pb, n);
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
