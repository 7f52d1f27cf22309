// One source, three targets: both tree decoders (with a re-encoding of
// every tree that decoded), Decode_SM2Cipher (with a round trip through
// Encode_SM2Cipher) and Decode_CMSEnvelopeData.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ASN1Engine.h"
#include "ASN1EngineEx.h"
#include "CMSEnvelopeOperations.h"

#if defined(FUZZ_DER)
namespace {

void Reencode(const NodeEx* pRoot) {
  BYTE* pb = nullptr;
  DWORD n = 0;
  int depth = 0;
  if (EncodeASN1ToMemory(pRoot, &pb, &n, &depth) == 0) delete[] pb;
}

}  // namespace
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#if defined(FUZZ_DER)
  NodeEx* p = nullptr;
  const int strict = DecodeASN1MemoryEx(data, size, &p);
  NodeExPtr ex(p);
  // A strict tree re-encodes with definite lengths, and that encoding is a
  // fixed point: decoded again it encodes to the same octets. (It is not
  // always shorter than the input: a primitive of indefinite length keeps
  // its end-of-contents octets as value, and its length may need more
  // octets than the single 0x80.)
  if (strict == 0) {
    BYTE* pb = nullptr;
    DWORD n = 0;
    int depth = 0;
    if (EncodeASN1ToMemory(ex.get(), &pb, &n, &depth) == 0) {
      std::unique_ptr<BYTE[]> out(pb);
      NodeEx* q = nullptr;
      if (DecodeASN1MemoryEx(out.get(), n, &q) != 0) abort();
      NodeExPtr again(q);
      BYTE* pb2 = nullptr;
      DWORD n2 = 0;
      depth = 0;
      if (EncodeASN1ToMemory(again.get(), &pb2, &n2, &depth) != 0) abort();
      std::unique_ptr<BYTE[]> out2(pb2);
      if (n2 != n || std::memcmp(out.get(), out2.get(), n) != 0) abort();
    }
  }
  p = nullptr;
  DecodeASN1Memory(&p, data, size);
  NodeExPtr lenient(p);
  if (lenient) Reencode(lenient.get());
#elif defined(FUZZ_SM2CIPHER)
  BYTE* pb = nullptr;
  DWORD cb = 0;
  if (Decode_SM2Cipher(&pb, &cb, data, static_cast<DWORD>(size)) == 0) {
    std::unique_ptr<BYTE[]> raw(pb);
    if (cb < 96) abort();
    BYTE* pbDer = nullptr;
    DWORD cbDer = 0;
    if (Encode_SM2Cipher(raw.get(), cb, &pbDer, &cbDer) == 0) {
      // What is written reads back to the same raw ciphertext.
      std::unique_ptr<BYTE[]> der(pbDer);
      BYTE* pbBack = nullptr;
      DWORD cbBack = 0;
      if (Decode_SM2Cipher(&pbBack, &cbBack, der.get(), cbDer) != 0) abort();
      std::unique_ptr<BYTE[]> back(pbBack);
      if (cbBack != cb || std::memcmp(back.get(), raw.get(), cb) != 0) abort();
    }
  }
#elif defined(FUZZ_CMS_ENVELOPE)
  BYTE *pSkid = nullptr, *pKey = nullptr, *pContent = nullptr, *pParams = nullptr;
  DWORD cSkid = 0, cKey = 0, cContent = 0, cParams = 0, cOid1 = 0, cOid2 = 0;
  char *pOid1 = nullptr, *pOid2 = nullptr;
  Decode_CMSEnvelopeData(&pSkid, &cSkid, data, static_cast<DWORD>(size), &pKey, &cKey, &pContent, &cContent, &pOid1,
                         &cOid1, &pOid2, &cOid2, &pParams, &cParams);
  delete[] pSkid;
  delete[] pKey;
  delete[] pContent;
  delete[] pParams;
  delete[] pOid1;
  delete[] pOid2;
#endif
  return 0;
}
