// Small helpers shared by the crypto tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ASN1EngineEx.h"

using ByteVec = std::vector<uint8_t>;

ByteVec FromHex(const std::string& hex);  // spaces ignored
std::string ToHex(const uint8_t* pb, size_t cb);
inline std::string ToHex(const ByteVec& v) { return ToHex(v.data(), v.size()); }
// Takes a new[] buffer into a vector and frees it.
ByteVec Take(uint8_t* pb, size_t cb);
// The DER of a built tree (empty on failure).
ByteVec Encode(const NodeEx* pNode);
// Runs a command through the shell; true when it exits 0.
bool Run(const std::string& command);
std::string ReadFile(const std::string& path);
