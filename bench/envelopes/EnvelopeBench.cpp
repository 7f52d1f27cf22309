// EncryptMsgCMSEnvelope and DecryptMsgCMSEnvelope of a 1 KiB message, for an
// RSA-2048 recipient (key in the personal store's software provider) and an
// SM2 recipient (key in a software provider container), in a throw-away
// profile.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "Base64Utility.h"
#include "CryptoAgent.h"
#include "paxlet/Providers.h"
#include "paxlet/Utf.h"
#include "paxlet/WinCrypt.h"
#include "pkitest/Pki.h"

namespace {

const char kSm2Provider[] = "Bench SM2 Provider";

struct Profile {
  std::string strHome;
  std::u16string strRsaCert, strSm2Cert;

  Profile() {
    strHome = pkitest::MakeTempDir("paxlet-bench-envelopes");
    setenv("PAXLET_HOME", strHome.c_str(), 1);
    paxlet::ProviderInfo info;
    info.strName = kSm2Provider;
    paxlet::SaveProvider(info);

    pkitest::CertSpec certSpec;
    certSpec.keyUsage = pkitest::kKeyEncipherment;
    certSpec.subject = {{"CN", "Bench RSA"}};
    const pkitest::Issued rsa = pkitest::IssueSelfSigned(certSpec);
    paxlet::ImportKeyPair(paxlet::kDefaultSoftwareProvider, "bench-rsa", AT_KEYEXCHANGE, rsa.key.get(), nullptr, true);
    const paxlet::Bytes rsaDer = rsa.Der();
    paxlet::CertContextRef cert(
        CertCreateCertificateContext(X509_ASN_ENCODING, rsaDer.data(), static_cast<DWORD>(rsaDer.size())));
    std::u16string container = u"bench-rsa", provider = paxlet::Utf8ToUtf16(paxlet::kDefaultSoftwareProvider);
    CRYPT_KEY_PROV_INFO keyInfo{&container[0], &provider[0], PROV_RSA_FULL, 0, AT_KEYEXCHANGE};
    CertSetCertificateContextProperty(cert.Get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &keyInfo);
    paxlet::CertStoreRef store(CertOpenSystemStore(0, u"MY"));
    CertAddCertificateContextToStore(store.Get(), cert.Get(), CERT_STORE_ADD_NEW, nullptr);
    strRsaCert = Base64(rsaDer);

    certSpec.alg = pkitest::KeyAlg::Sm2;
    certSpec.subject = {{"CN", "Bench SM2"}};
    const pkitest::Issued sm2 = pkitest::IssueSelfSigned(certSpec);
    const paxlet::Bytes sm2Der = sm2.Der();
    paxlet::ImportKeyPair(kSm2Provider, "bench-sm2", AT_KEYEXCHANGE, sm2.key.get(), &sm2Der, true);
    strSm2Cert = Base64(sm2Der);
  }
  ~Profile() { std::system(("rm -rf '" + strHome + "'").c_str()); }

  static std::u16string Base64(const paxlet::Bytes& der) {
    char* psz = nullptr;
    size_t cch = 0;
    Base64EncodeEx(BASE64_FLAG_NOCRLF, &psz, der.data(), der.size(), &cch);
    std::u16string text = paxlet::Utf8ToUtf16(std::string(psz, cch));
    delete[] psz;
    return text;
  }
};

Profile& TheProfile() {
  static Profile profile;
  return profile;
}

// 1 KiB of text, the size of a typical bid summary.
const std::u16string& Message() {
  static const std::u16string message(1024, u'x');
  return message;
}

bool Seal(CCryptoAgent& agent, bool bSm2, paxlet::BStr& envelope) {
  const Profile& profile = TheProfile();
  VARIANT_BOOL bSet = VARIANT_FALSE;
  return agent.SetEncryptCert((bSm2 ? profile.strSm2Cert : profile.strRsaCert).c_str(), &bSet) == ORVA_OK &&
         agent.EncryptMsgCMSEnvelope(Message().c_str(), u"3DES", &envelope) == ORVA_OK;
}

void BM_EncryptMsgCMSEnvelope(benchmark::State& state, bool bSm2) {
  CCryptoAgent agent;
  paxlet::BStr envelope;
  if (!Seal(agent, bSm2, envelope)) state.SkipWithError("SetEncryptCert / EncryptMsgCMSEnvelope failed");
  for (auto _ : state) {
    if (agent.EncryptMsgCMSEnvelope(Message().c_str(), u"3DES", &envelope) != ORVA_OK) {
      state.SkipWithError("EncryptMsgCMSEnvelope failed");
      break;
    }
    benchmark::DoNotOptimize(envelope.Get());
  }
  state.counters["envelopes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DecryptMsgCMSEnvelope(benchmark::State& state, bool bSm2) {
  CCryptoAgent agent;
  paxlet::BStr envelope, message;
  if (!Seal(agent, bSm2, envelope)) state.SkipWithError("SetEncryptCert / EncryptMsgCMSEnvelope failed");
  const std::u16string strList = paxlet::Utf8ToUtf16(kSm2Provider);
  for (auto _ : state) {
    if (agent.DecryptMsgCMSEnvelope(envelope.Get(), strList.c_str(), &message) != ORVA_OK ||
        message.View().size() != Message().size()) {
      state.SkipWithError("DecryptMsgCMSEnvelope failed");
      break;
    }
  }
  state.counters["envelopes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_EncryptMsgCMSEnvelope, RSA2048, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EncryptMsgCMSEnvelope, SM2, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecryptMsgCMSEnvelope, RSA2048, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecryptMsgCMSEnvelope, SM2, true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
