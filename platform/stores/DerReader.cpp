/*
 * Walks DER bytes one element at a time: Next reads a one-octet tag and a definite length at the
 * current position, checks the element fits, fills out and advances past it. OidText turns one OID
 * element into dotted text through OpenSSL.
 */
#include "DerReader.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include "paxlet/OpenSslPtr.h"

namespace paxlet {

bool DerReader::Next(DerElement& out) {
  const uint8_t* p = m_p;
  size_t left = static_cast<size_t>(m_end - m_p);
  if (left < 2) return false;
  uint8_t tag = p[0];
  if ((tag & 0x1F) == 0x1F) return false;  // multi-octet tags never occur in what we read
  size_t length = p[1];
  size_t header = 2;
  if (length & 0x80) {
    size_t count = length & 0x7F;
    // Indefinite (0x80) and over-long forms are BER, not DER.
    if (count == 0 || count > 4 || left < 2 + count || p[2] == 0) return false;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | p[2 + i];
    // Lengths below 128 must use the short form, so a long form carrying one is not DER.
    if (length < 0x80) return false;
    header += count;
  }
  // Comparing against left - header rather than summing keeps the check from overflowing.
  if (length > left - header) return false;
  out.tag = tag;
  out.pbEncoded = p;
  out.cbEncoded = header + length;
  out.pbValue = p + header;
  out.cbValue = length;
  m_p = p + header + length;
  return true;
}

std::string OidText(const DerElement& oid) {
  if (oid.tag != der::kOid || oid.cbValue == 0) return std::string();
  const unsigned char* p = oid.pbEncoded;
  // d2i_ASN1_OBJECT parses the whole element, tag and length included, hence pbEncoded and
  // cbEncoded.
  ossl::Asn1ObjectPtr obj(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oid.cbEncoded)));
  if (!obj) return std::string();
  char text[128];
  int n = OBJ_obj2txt(text, sizeof text, obj.get(), 1);
  // OBJ_obj2txt returns the full text length, so a value of 128 or more means the text was cut
  // off, and an empty string is returned.
  return n > 0 && static_cast<size_t>(n) < sizeof text ? std::string(text, static_cast<size_t>(n)) : std::string();
}

}  // namespace paxlet
