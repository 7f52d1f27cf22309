#include "crypto/RsaKeyDer.h"

namespace skf {
namespace {

// One definite length (short form, or long form of up to 2 bytes).
bool ReadLength(const uint8_t*& p, const uint8_t* end, size_t& len) {
  if (p >= end) return false;
  uint8_t first = *p++;
  if (first < 0x80) {
    len = first;
  } else {
    size_t n = first & 0x7F;
    if (n == 0 || n > 2 || static_cast<size_t>(end - p) < n) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | *p++;
  }
  return len <= static_cast<size_t>(end - p);
}

bool ReadInteger(const uint8_t*& p, const uint8_t* end, SecretBytes& value) {
  if (p >= end || *p++ != 0x02) return false;
  size_t len = 0;
  if (!ReadLength(p, end, len) || len == 0) return false;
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
  if (pb == nullptr || cb < 2 || pb[0] != 0x30) return false;
  const uint8_t* p = pb + 1;
  const uint8_t* end = pb + cb;
  size_t seqLen = 0;
  if (!ReadLength(p, end, seqLen)) return false;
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
