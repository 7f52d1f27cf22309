/*
 * Converts OpenSSL certificates to and from DER bytes, returning an empty buffer or a null pointer
 * on any failure.
 */
#include "paxlet/OpenSslTypes.h"

#include <openssl/crypto.h>

namespace paxlet {

Bytes EncodeCertificate(const X509* pCert) {
  Bytes out;
  if (!pCert) return out;
  // Called first with a null pointer to get the encoded length; the second call writes the bytes
  // and moves p past them.
  int n = i2d_X509(pCert, nullptr);
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d_X509(pCert, &p) != n) out.clear();
  return out;
}

X509Ptr DecodeCertificate(const uint8_t* pbData, size_t cbData) {
  // The upper bound keeps the length within what the cast to long can carry on every platform.
  if (!pbData || cbData == 0 || cbData > 0x7FFFFFFF) return nullptr;
  const unsigned char* p = pbData;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(cbData)));
  if (cert && p != pbData + cbData) return nullptr;  // trailing bytes: not one certificate
  return cert;
}

}  // namespace paxlet
