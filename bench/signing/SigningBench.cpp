// Message signatures per second through the agent: SignMsgPKCS7 and
// VerifyMsgSignaturePKCS7Detached with RSA-2048 (SHA-256) and SM2, on a
// 64-octet text. run.sh compares them with `openssl speed`, and the RSA
// verification with OpenSSL's CMS_verify of the same detached signature in
// this process (BM_OpensslCmsVerify).
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>

#include "SigningProfile.h"
#include "paxlet/OpenSslPtr.h"

namespace {

const char16_t kMessage[] = u"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Session {
  Session() : home(signbench::MakeProfile()) {}
  ~Session() { std::system(("rm -rf '" + home + "'").c_str()); }
  std::string home;
};

Session& TheSession() {
  static Session session;
  return session;
}

void BM_SignMsg(benchmark::State& state) {
  TheSession();
  CCryptoAgent agent;
  if (!signbench::Select(agent, state.range(0) == 1)) {
    state.SkipWithError("select");
    return;
  }
  for (auto _ : state) {
    paxlet::BStr signature;
    if (agent.SignMsgPKCS7(kMessage, u"SHA-256", VARIANT_FALSE, &signature) != ORVA_OK) state.SkipWithError("sign");
  }
  state.SetLabel(state.range(0) == 1 ? "SM2" : "RSA-2048");
}

void BM_VerifyMsg(benchmark::State& state) {
  TheSession();
  CCryptoAgent agent;
  paxlet::BStr signature;
  if (!signbench::Select(agent, state.range(0) == 1) ||
      agent.SignMsgPKCS7(kMessage, u"SHA-256", VARIANT_FALSE, &signature) != ORVA_OK) {
    state.SkipWithError("sign");
    return;
  }
  for (auto _ : state) {
    VARIANT_BOOL bResult = VARIANT_FALSE;
    if (agent.VerifyMsgSignaturePKCS7Detached(signature.Get(), kMessage, &bResult) != ORVA_OK)
      state.SkipWithError("verify");
  }
  state.SetLabel(state.range(0) == 1 ? "SM2" : "RSA-2048");
}

// What an application of OpenSSL does with the RSA signature the agent made:
// decode the DER and check it against the detached text with the signer's
// certificate taken from the message, no chain.
void BM_OpensslCmsVerify(benchmark::State& state) {
  TheSession();
  CCryptoAgent agent;
  paxlet::BStr signature;
  if (!signbench::Select(agent, false) ||
      agent.SignMsgPKCS7(kMessage, u"SHA-256", VARIANT_FALSE, &signature) != ORVA_OK) {
    state.SkipWithError("sign");
    return;
  }
  const std::string base64 = paxlet::Utf16ToUtf8(signature.View());
  paxlet::Bytes der(base64.size());
  int cb = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                           static_cast<int>(base64.size()));
  for (size_t i = base64.size(); cb > 0 && i > 0 && base64[i - 1] == '='; --i) --cb;
  der.resize(cb > 0 ? static_cast<size_t>(cb) : 0);
  const std::string content = paxlet::Utf16ToUtf8(kMessage);
  for (auto _ : state) {
    const unsigned char* p = der.data();
    ossl::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    paxlet::BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!cms ||
        CMS_verify(cms.get(), nullptr, nullptr, in.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
      state.SkipWithError("CMS_verify");
      break;
    }
  }
  state.SetLabel("RSA-2048");
}

BENCHMARK(BM_SignMsg)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyMsg)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslCmsVerify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
