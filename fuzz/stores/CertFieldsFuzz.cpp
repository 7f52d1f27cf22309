// Store files are read by walking their DER: any bytes must be refused or
// read, and what is read must agree with OpenSSL's own parse.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "CertFields.h"
#include "paxlet/OpenSslTypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  paxlet::CertFields fields;
  if (!paxlet::ReadCertFields(data, size, fields)) return 0;
  paxlet::X509Ptr x509 = paxlet::DecodeCertificate(data, size);
  if (!x509) return 0;  // a walkable certificate OpenSSL refuses: listed, but never built
  const X509_NAME* subject = X509_get_subject_name(x509.get());
  unsigned char* pDer = nullptr;
  int n = i2d_X509_NAME(subject, &pDer);
  ossl::BufferPtr der(pDer);
  bool same =
      n >= 0 && static_cast<size_t>(n) == fields.subject.cb && std::memcmp(der.get(), fields.subject.pb, n) == 0;
  if (!same) __builtin_trap();
  return 0;
}
