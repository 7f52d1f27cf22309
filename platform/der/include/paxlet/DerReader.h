// A strict reader of DER: single-octet tags, definite lengths in their
// shortest form, every element inside its parent (paxlet/DerHeader.h's
// strict rules). Enough to walk a certificate's fields, a CMS message or an
// SM2 signature without building OpenSSL objects.
#pragma once

#include <cstddef>
#include <cstdint>

namespace paxlet {

struct DerElement {
  uint8_t tag = 0;
  const uint8_t* pbValue = nullptr;  // content octets
  size_t cbValue = 0;
  const uint8_t* pbEncoded = nullptr;  // tag, length and content
  size_t cbEncoded = 0;
};

class DerReader {
 public:
  DerReader() = default;
  DerReader(const uint8_t* pb, size_t cb) : m_p(pb), m_end(pb + cb) {}
  // The contents of a constructed element.
  explicit DerReader(const DerElement& element) : DerReader(element.pbValue, element.cbValue) {}

  bool Empty() const { return m_p == m_end; }
  // The tag of the next element; 0 at the end.
  uint8_t PeekTag() const { return Empty() ? 0 : *m_p; }
  // Reads the next element; false (and nothing consumed) when it is not
  // well-formed DER.
  bool Next(DerElement& out);
  // Reads the next element only if it carries this tag.
  bool Expect(uint8_t tag, DerElement& out) { return PeekTag() == tag && Next(out); }
  // Reads the element if the next one carries this tag; true when absent too.
  bool Optional(uint8_t tag, DerElement& out, bool& bPresent) {
    bPresent = PeekTag() == tag && !Empty();
    return !bPresent || Next(out);
  }

 private:
  const uint8_t* m_p = nullptr;
  const uint8_t* m_end = nullptr;
};

namespace der {
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kNull = 0x05;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kBoolean = 0x01;
constexpr uint8_t kUtcTime = 0x17;
constexpr uint8_t kGeneralizedTime = 0x18;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kSet = 0x31;
constexpr uint8_t ContextConstructed(int n) { return static_cast<uint8_t>(0xA0 | n); }
constexpr uint8_t ContextPrimitive(int n) { return static_cast<uint8_t>(0x80 | n); }
}  // namespace der

}  // namespace paxlet
