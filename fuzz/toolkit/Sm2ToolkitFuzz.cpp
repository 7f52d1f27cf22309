// Any bytes into the signature and SM2Cipher readers: no read outside the
// input, and whatever they accept writes back to exactly the same bytes
// (the readers take DER only, so there is one encoding per value).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "paxlet/Sm2Toolkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sm2 = paxlet::sm2;
  unsigned char rs[64];
  if (sm2::DerSignatureToRaw(data, size, rs)) {
    std::vector<unsigned char> der;
    if (!sm2::RawSignatureToDer(rs, &der) || der.size() != size || std::memcmp(der.data(), data, size) != 0) abort();
  }
  sm2::Cipher cipher;
  if (sm2::CipherFromDer(data, size, &cipher)) {
    std::vector<unsigned char> der;
    if (!sm2::CipherToDer(cipher, &der)) abort();
    if (der.size() != size || std::memcmp(der.data(), data, size) != 0) abort();
  }
  return 0;
}
