#include "paxlet/DerReader.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include "paxlet/DerHeader.h"
#include "paxlet/OpenSslPtr.h"

namespace paxlet {

bool DerReader::Next(DerElement& out) {
  const size_t left = static_cast<size_t>(m_end - m_p);
  der::Header header;
  if (der::ReadHeader(m_p, left, left, der::HeaderRules::kStrict, header) != der::HeaderStatus::kOk) return false;
  out.tag = header.tag;
  out.pbEncoded = m_p;
  out.cbEncoded = header.HeaderSize() + header.cbValue;
  out.pbValue = m_p + header.HeaderSize();
  out.cbValue = header.cbValue;
  m_p += out.cbEncoded;
  return true;
}

std::string OidText(const DerElement& oid) {
  if (oid.tag != der::kOid || oid.cbValue == 0) return std::string();
  const unsigned char* p = oid.pbEncoded;
  ossl::Asn1ObjectPtr obj(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oid.cbEncoded)));
  if (!obj) return std::string();
  char text[128];
  int n = OBJ_obj2txt(text, sizeof text, obj.get(), 1);
  return n > 0 && static_cast<size_t>(n) < sizeof text ? std::string(text, static_cast<size_t>(n)) : std::string();
}

}  // namespace paxlet
