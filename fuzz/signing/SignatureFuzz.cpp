// Two targets over the SM2 signature readers: ParsePKCS7Signature (and
// GetPKCS7Type on the same octets as Base64), and Decode_SM2Q1 (with a
// round trip through SM2EncodeRawSignature).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Base64Utility.h"
#include "PKCS7SignedDataOperations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
#if defined(FUZZ_PKCS7_SIGNATURE)
  BYTE* pbCert = nullptr;
  BYTE* pbRaw = nullptr;
  BYTE* pbContent = nullptr;
  DWORD cbCert = 0, cbRaw = 0, cbContent = 0;
  const HRESULT hr =
      ParsePKCS7Signature(data, static_cast<DWORD>(size), &pbCert, &cbCert, &pbRaw, &cbRaw, &pbContent, &cbContent);
  std::unique_ptr<BYTE[]> cert(pbCert), raw(pbRaw), content(pbContent);
  if (hr == 0) {
    // Every output lies inside the input, so none can be longer.
    if (!raw || (cbRaw > size) || cbCert > size || cbContent > size) abort();
    volatile BYTE sink = 0;
    for (DWORD i = 0; i < cbCert; ++i) sink ^= pbCert[i];
    for (DWORD i = 0; i < cbRaw; ++i) sink ^= pbRaw[i];
    if (content && pbContent[cbContent] != 0) abort();  // the spare zero octet
  } else if (pbCert || pbRaw || pbContent) {
    abort();  // a failure hands nothing out
  }
  char* pszText = nullptr;
  size_t cchText = 0;
  if (size && Base64EncodeEx(BASE64_FLAG_NOCRLF, &pszText, data, size, &cchText) == 0) {
    std::unique_ptr<char[]> text(pszText);
    DWORD dwType = 0;
    if (GetPKCS7Type(pszText, cchText, &dwType) == 0 && (dwType < 1 || dwType > 4)) abort();
  }
#elif defined(FUZZ_SM2_Q1)
  BYTE* pbRaw = nullptr;
  DWORD cbRaw = 0;
  const HRESULT hr = Decode_SM2Q1(data, static_cast<DWORD>(size), &pbRaw, &cbRaw);
  std::unique_ptr<BYTE[]> raw(pbRaw);
  if (hr == 0 && cbRaw != SM2_RAW_RS_SIZE) abort();
  if (hr != 0 && pbRaw) abort();
  if (hr == 0) {
    // Written again, r and s read back the same (when the encoding lies in
    // the sizes the reader takes; very small values make it shorter).
    BYTE* pbEncoded = nullptr;
    DWORD cbEncoded = 0;
    if (SM2EncodeRawSignature(&pbEncoded, &cbEncoded, pbRaw, cbRaw) != 0 || cbEncoded < 2) abort();
    std::unique_ptr<BYTE[]> encoded(pbEncoded);
    BYTE* pbBack = nullptr;
    DWORD cbBack = 0;
    if (Decode_SM2Q1(pbEncoded + 2, cbEncoded - 2, &pbBack, &cbBack) == 0) {
      std::unique_ptr<BYTE[]> back(pbBack);
      if (cbBack != cbRaw || std::memcmp(pbBack, pbRaw, cbRaw) != 0) abort();
    } else if (cbEncoded - 2 >= SM2_Q1_MIN_SIZE) {
      abort();
    }
  }
#endif
  return 0;
}
