/*
 * Parses one tag-and-length header under either rule set, checking each length against the room
 * the caller gives and writing out only on success; an indefinite length returns before any value
 * check.
 */
#include "paxlet/DerHeader.h"

namespace paxlet {
namespace der {

HeaderStatus ReadHeader(const uint8_t* pb, size_t cbHead, size_t cbElement, HeaderRules rules, Header& out) {
  const bool bStrict = rules == HeaderRules::kStrict;
  if (pb == nullptr || cbHead < 2 || cbElement < 2) return HeaderStatus::kTruncated;
  Header header;
  header.tag = pb[0];
  if (bStrict && (header.tag & 0x1F) == 0x1F) return HeaderStatus::kRefused;  // multi-octet tag
  const uint8_t first = pb[1];
  header.cbLengthOctets = 1;
  if (first == 0x80) {
    if (bStrict) return HeaderStatus::kRefused;
    header.bIndefinite = true;
    out = header;
    return HeaderStatus::kOk;
  }
  size_t cbValue = first;
  // Long form: the low seven bits count the length octets, so 30 82 01 00 gives n = 2, a value of
  // 256 and a four-octet header, and cbElement must be at least 260.
  if (first > 0x80) {
    const size_t n = first & 0x7F;
    if (bStrict && n > 4) return HeaderStatus::kRefused;
    if (n > cbElement - 2) return HeaderStatus::kLengthTruncated;
    if (bStrict && pb[2] == 0) return HeaderStatus::kRefused;
    uint32_t folded = 0;  // past four octets the leading ones fall out
    for (size_t i = 0; i < n; ++i) folded = (folded << 8) | pb[2 + i];
    if (bStrict && folded < 0x80) return HeaderStatus::kRefused;
    cbValue = folded;
    header.cbLengthOctets = 1 + n;
  }
  if (cbValue > cbElement - header.HeaderSize()) return HeaderStatus::kValueOutside;
  header.cbValue = cbValue;
  out = header;
  return HeaderStatus::kOk;
}

}  // namespace der
}  // namespace paxlet
