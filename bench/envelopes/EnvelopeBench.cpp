// EncryptMsgCMSEnvelope and DecryptMsgCMSEnvelope of a 1 KiB message, for an
// RSA-2048 recipient (key in the personal store's software provider) and an
// SM2 recipient (key in a software provider container), in a throw-away
// profile; beside them, in the same run, what OpenSSL does for the same
// work: SM2 encryption of a 16-byte content key, SM2 decryption of it plus
// SM4-CBC decryption of the content, CMS_encrypt / CMS_decrypt for RSA.
//
// Google Benchmark's own report goes to standard error; standard output
// gets a markdown table of the medians and one GOAL line per goal.
// Repetitions are interleaved at random so both sides see the same load.
#include <benchmark/benchmark.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "Base64Utility.h"
#include "CryptoAgent.h"
#include "paxlet/OpenSslPtr.h"
#include "paxlet/Providers.h"
#include "paxlet/Utf.h"
#include "paxlet/WinCrypt.h"
#include "pkitest/Pki.h"

namespace {

// The provider is registered in the throw-away profile. The SM2 key pair is imported under it, and
// the decryption benchmark passes this same name as its provider list for both recipients.
const char kSm2Provider[] = "Bench SM2 Provider";

// Built once, it holds a temporary home named by PAXLET_HOME, with the SM2 provider saved there.
// The RSA key pair goes into the default software provider, and its certificate goes into the
// personal store linked to that key. The SM2 key pair goes into the bench provider. Both
// certificates are kept as Base64 text, ready for SetEncryptCert.
struct Profile {
  std::string strHome;
  std::u16string strRsaCert, strSm2Cert;
  pkitest::Issued rsa, sm2;  // the peers' keys and certificates

  Profile() {
    strHome = pkitest::MakeTempDir("paxlet-bench-envelopes");
    // This is set first, overwriting any existing value, so every step after it in this
    // constructor runs with the temporary home.
    setenv("PAXLET_HOME", strHome.c_str(), 1);
    paxlet::ProviderInfo info;
    info.strName = kSm2Provider;
    paxlet::SaveProvider(info);

    pkitest::CertSpec certSpec;
    certSpec.keyUsage = pkitest::kKeyEncipherment;
    certSpec.subject = {{"CN", "Bench RSA"}};
    rsa = pkitest::IssueSelfSigned(certSpec);
    // The RSA key goes into container "bench-rsa" as AT_KEYEXCHANGE. CERT_KEY_PROV_INFO below
    // names that same container and provider, which links the store certificate to this key.
    paxlet::ImportKeyPair(paxlet::kDefaultSoftwareProvider, "bench-rsa", AT_KEYEXCHANGE, rsa.key.get(), nullptr, true);
    const paxlet::Bytes rsaDer = rsa.Der();
    paxlet::CertContextRef cert(
        CertCreateCertificateContext(X509_ASN_ENCODING, rsaDer.data(), static_cast<DWORD>(rsaDer.size())));
    std::u16string container = u"bench-rsa", provider = paxlet::Utf8ToUtf16(paxlet::kDefaultSoftwareProvider);
    // CRYPT_KEY_PROV_INFO takes non-const wide pointers, so the container and provider names are
    // held in mutable strings that outlive the property call.
    CRYPT_KEY_PROV_INFO keyInfo{&container[0], &provider[0], PROV_RSA_FULL, 0, AT_KEYEXCHANGE};
    CertSetCertificateContextProperty(cert.Get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &keyInfo);
    paxlet::CertStoreRef store(CertOpenSystemStore(0, u"MY"));
    CertAddCertificateContextToStore(store.Get(), cert.Get(), CERT_STORE_ADD_NEW, nullptr);
    strRsaCert = Base64(rsaDer);

    // The spec is reused, so key encipherment carries over; only the algorithm and the subject
    // change.
    certSpec.alg = pkitest::KeyAlg::Sm2;
    certSpec.subject = {{"CN", "Bench SM2"}};
    sm2 = pkitest::IssueSelfSigned(certSpec);
    const paxlet::Bytes sm2Der = sm2.Der();
    // Unlike the RSA import, the SM2 import is given the certificate DER along with the key.
    paxlet::ImportKeyPair(kSm2Provider, "bench-sm2", AT_KEYEXCHANGE, sm2.key.get(), &sm2Der, true);
    strSm2Cert = Base64(sm2Der);
  }
  // The whole temporary home is removed when the static profile is destroyed at program exit.
  ~Profile() { std::system(("rm -rf '" + strHome + "'").c_str()); }

  // Encodes with no line breaks. The encoder's buffer is released with delete[] once it has been
  // copied into UTF-16.
  static std::u16string Base64(const paxlet::Bytes& der) {
    char* psz = nullptr;
    size_t cch = 0;
    Base64EncodeEx(BASE64_FLAG_NOCRLF, &psz, der.data(), der.size(), &cch);
    std::u16string text = paxlet::Utf8ToUtf16(std::string(psz, cch));
    delete[] psz;
    return text;
  }
};

// As a function-local static, the profile is built on first use by whichever benchmark runs first,
// and only once.
Profile& TheProfile() {
  static Profile profile;
  return profile;
}

// 1 KiB of text, the size of a typical bid summary.
const std::u16string& Message() {
  static const std::u16string message(1024, u'x');
  return message;
}

// This sets the recipient from its Base64 certificate, then seals one envelope with 3DES. It is
// true only when both calls return ORVA_OK. The timed loops then reuse the same agent without
// setting the certificate again.
bool Seal(CCryptoAgent& agent, bool bSm2, paxlet::BStr& envelope) {
  const Profile& profile = TheProfile();
  VARIANT_BOOL bSet = VARIANT_FALSE;
  return agent.SetEncryptCert((bSm2 ? profile.strSm2Cert : profile.strRsaCert).c_str(), &bSet) == ORVA_OK &&
         agent.EncryptMsgCMSEnvelope(Message().c_str(), u"3DES", &envelope) == ORVA_OK;
}

void BM_EncryptMsgCMSEnvelope(benchmark::State& state, bool bSm2) {
  CCryptoAgent agent;
  paxlet::BStr envelope;
  // When the setup fails, the error is set before the loop, so Google Benchmark skips the loop and
  // the run is reported as an error.
  if (!Seal(agent, bSm2, envelope)) state.SkipWithError("SetEncryptCert / EncryptMsgCMSEnvelope failed");
  for (auto _ : state) {
    if (agent.EncryptMsgCMSEnvelope(Message().c_str(), u"3DES", &envelope) != ORVA_OK) {
      state.SkipWithError("EncryptMsgCMSEnvelope failed");
      break;
    }
    benchmark::DoNotOptimize(envelope.Get());
  }
  // kIsRate divides the iteration count by elapsed time, giving envelopes per second.
  state.counters["envelopes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The envelope is sealed once, then opened on each pass. The SM2 provider name is the provider
// list for the RSA recipient as well.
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
  state.counters["envelopes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The content key as an application of OpenSSL seals it: the recipient's
// public key decoded once, a context per message.
void BM_OpensslSm2Encrypt(benchmark::State& state) {
  // X509_get0_pubkey lends the profile's key, so it is not freed here.
  EVP_PKEY* pKey = X509_get0_pubkey(TheProfile().sm2.cert.get());
  unsigned char abyKey[16], abyOut[256];
  for (auto _ : state) {
    // A fresh 16-byte content key and a new context on each pass give per-message work for the
    // OpenSSL side.
    RAND_bytes(abyKey, sizeof abyKey);
    paxlet::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pKey, nullptr));
    size_t cb = sizeof abyOut;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), abyOut, &cb, abyKey, sizeof abyKey) != 1) {
      state.SkipWithError("EVP_PKEY_encrypt failed");
      break;
    }
    benchmark::DoNotOptimize(abyOut);
  }
  state.counters["envelopes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The content key out of its SM2 ciphertext, then the 1 KiB content out of
// SM4-CBC.
void BM_OpensslSm2Sm4Decrypt(benchmark::State& state) {
  // In setup, one content key and IV are wrapped once with the SM2 public key, and the message is
  // encrypted once under SM4-CBC. Each pass then unwraps the key with the private key and decrypts
  // the content.
  EVP_PKEY* pKey = TheProfile().sm2.key.get();
  unsigned char abyKey[16], abyIv[16], abyWrapped[256], abyPlain[64];
  RAND_bytes(abyKey, sizeof abyKey);
  RAND_bytes(abyIv, sizeof abyIv);
  size_t cbWrapped = sizeof abyWrapped;
  paxlet::EvpPkeyCtxPtr seal(EVP_PKEY_CTX_new(X509_get0_pubkey(TheProfile().sm2.cert.get()), nullptr));
  if (!seal || EVP_PKEY_encrypt_init(seal.get()) != 1 ||
      EVP_PKEY_encrypt(seal.get(), abyWrapped, &cbWrapped, abyKey, sizeof abyKey) != 1)
    state.SkipWithError("EVP_PKEY_encrypt failed");
  const std::string message(Message().size(), 'x');
  // CBC padding adds 1 to 16 bytes. A 1024-byte message is a whole number of blocks, so it gains a
  // full block and becomes 1040 bytes. DecryptUpdate may write up to input plus one block, so the
  // output gets 32 spare bytes.
  std::vector<unsigned char> content(message.size() + 16), opened(message.size() + 32);
  int n1 = 0, n2 = 0;
  ossl::EvpCipherCtxPtr enc(EVP_CIPHER_CTX_new());
  EVP_EncryptInit_ex(enc.get(), EVP_sm4_cbc(), nullptr, abyKey, abyIv);
  EVP_EncryptUpdate(enc.get(), content.data(), &n1, reinterpret_cast<const unsigned char*>(message.data()),
                    static_cast<int>(message.size()));
  EVP_EncryptFinal_ex(enc.get(), content.data() + n1, &n2);
  // For 1024 bytes, n1 + n2 is 1040. n1 and n2 are reused and overwritten inside the loop.
  const int cbContent = n1 + n2;
  for (auto _ : state) {
    paxlet::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pKey, nullptr));
    size_t cbPlain = sizeof abyPlain;
    ossl::EvpCipherCtxPtr dec(EVP_CIPHER_CTX_new());
    // The unwrapped key must be exactly 16 bytes, and the decrypted length must equal the original
    // 1024 bytes.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), abyPlain, &cbPlain, abyWrapped, cbWrapped) != 1 || cbPlain != 16 || !dec ||
        EVP_DecryptInit_ex(dec.get(), EVP_sm4_cbc(), nullptr, abyPlain, abyIv) != 1 ||
        EVP_DecryptUpdate(dec.get(), opened.data(), &n1, content.data(), cbContent) != 1 ||
        EVP_DecryptFinal_ex(dec.get(), opened.data() + n1, &n2) != 1 || n1 + n2 != static_cast<int>(message.size())) {
      state.SkipWithError("SM2 / SM4 decryption failed");
      break;
    }
  }
  state.counters["envelopes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// OpenSSL's CMS of the same message for the RSA recipient, 3DES as ours.
void BM_OpensslCmsEncrypt(benchmark::State& state) {
  const std::string message(Message().size(), 'x');
  // The stack only borrows the certificate. CMS_BINARY keeps the content from line-ending
  // translation.
  ossl::X509BorrowedStackPtr recipients(sk_X509_new_null());  // the profile owns the certificate
  sk_X509_push(recipients.get(), TheProfile().rsa.cert.get());
  for (auto _ : state) {
    paxlet::BioPtr in(BIO_new_mem_buf(message.data(), static_cast<int>(message.size())));
    ossl::CmsPtr cms(CMS_encrypt(recipients.get(), in.get(), EVP_des_ede3_cbc(), CMS_BINARY));
    unsigned char* pb = nullptr;
    // The DER encoding is part of the timed work. A null CMS yields 0, so cb <= 0 covers both a
    // failed CMS_encrypt and a failed encoding.
    const int cb = cms ? i2d_CMS_ContentInfo(cms.get(), &pb) : 0;
    OPENSSL_free(pb);
    if (cb <= 0) {
      state.SkipWithError("CMS_encrypt failed");
      break;
    }
  }
  state.counters["envelopes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The envelope is made and encoded once. Each pass then parses the DER and decrypts it with the
// profile's RSA key and certificate.
void BM_OpensslCmsDecrypt(benchmark::State& state) {
  const std::string message(Message().size(), 'x');
  ossl::X509BorrowedStackPtr recipients(sk_X509_new_null());
  sk_X509_push(recipients.get(), TheProfile().rsa.cert.get());
  paxlet::BioPtr in(BIO_new_mem_buf(message.data(), static_cast<int>(message.size())));
  ossl::CmsPtr sealed(CMS_encrypt(recipients.get(), in.get(), EVP_des_ede3_cbc(), CMS_BINARY));
  unsigned char* pbDer = nullptr;
  const int cbDer = sealed ? i2d_CMS_ContentInfo(sealed.get(), &pbDer) : 0;
  // std::max turns a failed encoding's negative length into an empty vector. Parsing that empty
  // vector then fails inside the loop.
  const std::vector<unsigned char> der(pbDer, pbDer + std::max(cbDer, 0));
  OPENSSL_free(pbDer);
  for (auto _ : state) {
    const unsigned char* p = der.data();
    // d2i advances the pointer it is given, so each pass starts from a fresh copy of der.data().
    ossl::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    paxlet::BioPtr out(BIO_new(BIO_s_mem()));
    if (!cms ||
        CMS_decrypt(cms.get(), TheProfile().rsa.key.get(), TheProfile().rsa.cert.get(), nullptr, out.get(),
                    CMS_BINARY) != 1 ||
        BIO_pending(out.get()) != static_cast<int>(message.size())) {
      state.SkipWithError("CMS_decrypt failed");
      break;
    }
  }
  state.counters["envelopes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Ours and OpenSSL's are registered in pairs for the same work. Random interleaving decides the
// order in which they actually run.
BENCHMARK_CAPTURE(BM_EncryptMsgCMSEnvelope, RSA2048, false)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslCmsEncrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EncryptMsgCMSEnvelope, SM2, true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslSm2Encrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecryptMsgCMSEnvelope, RSA2048, false)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslCmsDecrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecryptMsgCMSEnvelope, SM2, true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslSm2Sm4Decrypt)->Unit(benchmark::kMicrosecond);

// Keeps every repetition's rate per CPU second, by benchmark name; the
// console report itself goes to standard error.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Holds iterations per CPU second; this map alone feeds the table. wallRates keeps the same per
  // wall-clock second.
  std::map<std::string, std::vector<double>> rates;
  std::map<std::string, std::vector<double>> wallRates;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregate rows from repetitions, failed runs and zero-iteration runs are skipped. That
      // leaves one rate per good repetition.
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const std::string name = run.run_name.str();
      if (run.cpu_accumulated_time > 0) rates[name].push_back(run.iterations / run.cpu_accumulated_time);
      if (run.real_accumulated_time > 0) wallRates[name].push_back(run.iterations / run.real_accumulated_time);
    }
    // The runs are still forwarded, so the usual console report appears on standard error.
    ConsoleReporter::ReportRuns(runs);
  }
};

// Takes a copy, so sorting leaves the caller's vector alone. For example, {3,1,2,5} sorts to
// 1,2,3,5 and gives (2+3)/2 = 2.5. An empty vector gives 0, which Rate prints as "failed".
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Example: 1234567 prints as "1234567/s", nine characters. The starting index, 9-5 = 4, skips the
// "/s" and the last three digits, giving "1234,567/s" and then "1,234,567/s". "999/s" starts at 0
// and gets no comma.
std::string Rate(double value) {
  if (value <= 0) return "failed";
  char sz[32];
  std::snprintf(sz, sizeof sz, "%.0f/s", value);
  std::string text = sz;
  // Thousands separated with commas, as the rest of the document writes them.
  for (int i = static_cast<int>(text.size()) - 5; i > 0; i -= 3) text.insert(static_cast<size_t>(i), ",");
  return text;
}

// When either side has no rate, it shows "-".
std::string Ratio(double ours, double peer) {
  if (ours <= 0 || peer <= 0) return "-";
  char sz[16];
  std::snprintf(sz, sizeof sz, "%.2f", ours / peer);
  return sz;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults a command line can override: five interleaved repetitions.
  std::vector<char*> args(argv, argv + argc);
  char szRepetitions[] = "--benchmark_repetitions=5";
  char szInterleave[] = "--benchmark_enable_random_interleaving=true";
  // These defaults are placed before the user's own arguments, which are parsed after them.
  args.insert(args.begin() + 1, {szRepetitions, szInterleave});
  int nArgs = static_cast<int>(args.size());
  // Initialize removes the flags it recognises and lowers nArgs. Anything left over is reported,
  // and the program exits with 1.
  benchmark::Initialize(&nArgs, args.data());
  if (benchmark::ReportUnrecognizedArguments(nArgs, args.data())) return 1;

  CollectingReporter reporter;
  // Both report streams go to standard error, so standard output carries only the table and the
  // GOAL lines.
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  struct Row {
    const char* pszOperation;
    const char* pszOurs;
    const char* pszPeer;
    const char* pszPeerName;
  };
  // The names must match run_name exactly, such as "BM_EncryptMsgCMSEnvelope/SM2" from a
  // BENCHMARK_CAPTURE named SM2. A name that does not match finds no rates, so its median of 0
  // prints as "failed".
  const Row rows[] = {
      {"Seal, RSA-2048 (3DES)", "BM_EncryptMsgCMSEnvelope/RSA2048", "BM_OpensslCmsEncrypt", "`CMS_encrypt` + DER"},
      {"Seal, SM2 (SM4)", "BM_EncryptMsgCMSEnvelope/SM2", "BM_OpensslSm2Encrypt",
       "SM2 encryption of the 16-byte content key (`EVP_PKEY_encrypt`)"},
      {"Open, RSA-2048 (3DES)", "BM_DecryptMsgCMSEnvelope/RSA2048", "BM_OpensslCmsDecrypt",
       "`d2i_CMS_ContentInfo` + `CMS_decrypt`"},
      {"Open, SM2 (SM4)", "BM_DecryptMsgCMSEnvelope/SM2", "BM_OpensslSm2Sm4Decrypt",
       "SM2 decryption of the content key + SM4-CBC of the content"},
  };
  std::printf("| Operation (1 KiB message) | Paxlet | OpenSSL, same run | What OpenSSL does | Ratio |\n");
  std::printf("|---|---:|---:|---|---:|\n");
  std::map<std::string, double> ratios;
  for (const Row& row : rows) {
    // operator[] inserts an empty vector for a benchmark that never reported, so a missing name
    // gives 0 instead of an exception.
    const double ours = Median(reporter.rates[row.pszOurs]), peer = Median(reporter.rates[row.pszPeer]);
    std::printf("| %s | %s | %s | %s | %s |\n", row.pszOperation, Rate(ours).c_str(), Rate(peer).c_str(),
                row.pszPeerName, Ratio(ours, peer).c_str());
    // A ratio of 0 marks a side that failed, so its goal is reported as not met.
    ratios[row.pszOurs] = ours > 0 && peer > 0 ? ours / peer : 0;
  }
  // The count comes from the SM2 seal's good repetitions, which is five unless the command line or
  // a failure changes it.
  std::printf(
      "\nRates are envelopes per CPU second, the median of %zu interleaved repetitions; "
      "ratio = Paxlet / OpenSSL.\n\n",
      reporter.rates["BM_EncryptMsgCMSEnvelope/SM2"].size());
  // Example: 800 envelopes/s against 1000 gives 0.80, which is met. Only three goals are printed;
  // RSA open has none.
  auto goal = [&](const char* pszName, const char* pszOurs, const char* pszPeer) {
    const double ratio = ratios[pszOurs];
    std::printf("GOAL %s: %s, ratio %.2f of %s (limit >= 0.80)\n", pszName, ratio >= 0.8 ? "met" : "not met", ratio,
                pszPeer);
  };
  goal("sm2-envelope-seal", "BM_EncryptMsgCMSEnvelope/SM2", "OpenSSL SM2 encryption");
  goal("sm2-envelope-open", "BM_DecryptMsgCMSEnvelope/SM2", "OpenSSL SM2+SM4 decryption");
  goal("rsa-envelope-seal", "BM_EncryptMsgCMSEnvelope/RSA2048", "OpenSSL CMS_encrypt");
  // The exit code stays 0 even when a goal is missed; the GOAL lines carry the outcome.
  return 0;
}
