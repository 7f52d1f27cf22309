// One source, three targets: both tree decoders (with a re-encoding of
// every tree that decoded), Decode_SM2Cipher and Decode_CMSEnvelopeData.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
  // A strict tree re-encodes in DER, never longer than its input (long
  // length forms shrink; indefinite forms are refused).
  if (strict == 0) {
    BYTE* pb = nullptr;
    DWORD n = 0;
    int depth = 0;
    if (EncodeASN1ToMemory(ex.get(), &pb, &n, &depth) == 0) {
      std::unique_ptr<BYTE[]> out(pb);
      if (static_cast<int64_t>(n) > static_cast<int64_t>(size)) abort();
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
    if (Encode_SM2Cipher(raw.get(), cb, &pbDer, &cbDer) == 0) delete[] pbDer;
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
