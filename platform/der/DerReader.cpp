/*
 * Steps the cursor over one strict-DER element, giving the remaining bytes as both header and
 * element room.
 */
#include "paxlet/DerReader.h"

#include "paxlet/DerHeader.h"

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
  // The cursor moves only here, after the header was accepted.
  m_p += out.cbEncoded;
  return true;
}

}  // namespace paxlet
