#include "crypto/RsaKeyDer.h"

#include "paxlet/DerHeader.h"

namespace skf {
namespace {

// One element with this tag at [p, end): a definite length, in the short
// form or a long form of up to 2 octets (leading zeros allowed). p moves to
// the value.
bool ReadElement(const uint8_t*& p, const uint8_t* end, uint8_t tag, size_t& len) {
  const size_t left = p < end ? static_cast<size_t>(end - p) : 0;
  paxlet::der::Header header;
  if (paxlet::der::ReadHeader(p, left, left, paxlet::der::HeaderRules::kLoose, header) !=
          paxlet::der::HeaderStatus::kOk ||
      header.tag != tag || header.bIndefinite || header.cbLengthOctets > 3)
    return false;
  len = header.cbValue;
  p += header.HeaderSize();
  return true;
}

bool ReadInteger(const uint8_t*& p, const uint8_t* end, SecretBytes& value) {
  size_t len = 0;
  if (!ReadElement(p, end, 0x02, len) || len == 0) return false;
  const uint8_t* v = p;
  p += len;
  while (len > 1 && *v == 0x00) {  // positive values: drop the leading zeros
    ++v;
    --len;
  }
  value.assign(v, v + len);
  return true;
}

}  // namespace

bool RightAlign(const SecretBytes& value, size_t cbField, SecretBytes& out) {
  if (value.size() > cbField) return false;
  out.assign(cbField - value.size(), 0);
  out.insert(out.end(), value.begin(), value.end());
  return true;
}

bool DecodeRsaPrivateKeyDer(const uint8_t* pb, size_t cb, RsaPrivateParts& key, unsigned& bits) {
  if (pb == nullptr) return false;
  const uint8_t* p = pb;
  const uint8_t* end = pb + cb;
  size_t seqLen = 0;
  if (!ReadElement(p, end, 0x30, seqLen)) return false;
  end = p + seqLen;
  bits = seqLen <= 1024 ? 1024 : 2048;
  SecretBytes version;
  SecretBytes* parts[] = {&key.n, &key.e, &key.d, &key.p, &key.q, &key.dp, &key.dq, &key.qinv};
  if (!ReadInteger(p, end, version)) return false;
  for (SecretBytes* part : parts) {
    if (!ReadInteger(p, end, *part)) return false;
  }
  size_t full = bits / 8, half = bits / 16;
  if (key.n.size() != full || key.e.size() > 4 || key.d.size() > full) return false;
  for (SecretBytes* part : {&key.p, &key.q, &key.dp, &key.dq, &key.qinv}) {
    if (part->size() > half) return false;
  }
  return true;
}

}  // namespace skf
