// The one place where the header of an ASN.1 element (its tag and length
// octets) is read. Two rule sets share it: strict DER, for certificates,
// messages and the SM2 structures, and the agent's loose reading of the
// blobs a page hands it. What is done with the value (a cursor over
// siblings, a tree) is the caller's business.
#pragma once

#include <cstddef>
#include <cstdint>

namespace paxlet {
namespace der {

enum class HeaderRules {
  // A single-octet tag (its low five bits not all set); a definite length,
  // in the short form below 0x80 and otherwise in a long form of one to four
  // octets without a leading zero.
  kStrict,
  // Any first octet is the whole tag; 0x80 opens an indefinite length; a
  // long form may carry up to 127 length octets, leading zeros included, of
  // which only the last four count, and may stand where the short form
  // would do.
  kLoose,
};

enum class HeaderStatus {
  kOk,
  kTruncated,        // the tag and the first length octet are not both there
  kLengthTruncated,  // the long-form length octets run past the element's room
  kValueOutside,     // the value runs past the element's room
  kRefused,          // a form the rules do not allow
};

struct Header {
  uint8_t tag = 0;
  size_t cbLengthOctets = 0;  // 1, or 1 + n for a long form of n octets
  bool bIndefinite = false;   // the value ends at an end-of-contents pair
  size_t cbValue = 0;         // 0 while indefinite

  size_t HeaderSize() const { return 1 + cbLengthOctets; }
};

// Reads the header of the element at pb. The tag and the first length
// octet must lie in the first cbHead octets; further length octets and a
// definite value in the first cbElement octets, which may reach further
// (a loose child allowed past its parent's value, never past the buffer).
// out is written only when the answer is kOk.
HeaderStatus ReadHeader(const uint8_t* pb, size_t cbHead, size_t cbElement, HeaderRules rules, Header& out);

}  // namespace der
}  // namespace paxlet
