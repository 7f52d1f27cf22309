// A signature or an envelope from a page goes through every reader the
// message functions have: decoding with each parameter, detached
// verification and envelope opening (against an empty store, so the walk
// of the recipients runs without any key).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "paxlet/CryptMsg.h"

namespace {

void ReadParam(HCRYPTMSG msg, DWORD param, DWORD index) {
  DWORD cb = 0;
  if (!CryptMsgGetParam(msg, param, index, nullptr, &cb)) return;
  std::vector<uint8_t> out(cb);
  if (!CryptMsgGetParam(msg, param, index, out.data(), &cb)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DWORD cb = static_cast<DWORD>(size);
  HCRYPTMSG msg =
      CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
  if (CryptMsgUpdate(msg, data, cb, TRUE)) {
    for (DWORD param : {CMSG_TYPE_PARAM, CMSG_SIGNER_COUNT_PARAM, CMSG_CERT_COUNT_PARAM})
      for (DWORD index : {0u, 1u}) ReadParam(msg, param, index);
    for (DWORD param : {CMSG_SIGNER_INFO_PARAM, CMSG_SIGNER_CERT_INFO_PARAM, CMSG_CERT_PARAM})
      for (DWORD index : {0u, 1u}) ReadParam(msg, param, index);
    CertCloseStore(CertOpenStore(CERT_STORE_PROV_MSG, X509_ASN_ENCODING, 0, 0, msg), 0);
  }
  CryptMsgClose(msg);

  static const uint8_t kContent[] = "seed content";
  const BYTE* pieces[] = {kContent};
  DWORD sizes[] = {sizeof kContent - 1};
  CRYPT_VERIFY_MESSAGE_PARA verify{sizeof verify, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, nullptr, nullptr};
  PCCERT_CONTEXT signer = nullptr;
  CryptVerifyDetachedMessageSignature(&verify, 0, data, cb, 1, pieces, sizes, &signer);
  CertFreeCertificateContext(signer);

  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  CRYPT_DECRYPT_MESSAGE_PARA decrypt{sizeof decrypt, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 1, &store, 0};
  DWORD cbPlain = 0;
  CryptDecryptMessage(&decrypt, data, cb, nullptr, &cbPlain, nullptr);
  CertCloseStore(store, 0);
  return 0;
}
