// Selecting from a "MY" store of 1,000 certificates with a subject filter
// and a serial filter: the store is read once per selection.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>

#include "CertificateOperations.h"
#include "Misc.h"
#include "pkitest/Pki.h"

namespace {

// Non-empty once FillStore has run, so both benchmarks share one filled store; main removes the
// folder.
std::string g_home;

void FillStore(int count) {
  if (!g_home.empty()) return;
  g_home = pkitest::MakeTempDir("paxlet-bench-stores");
  // Set before CertOpenSystemStore, so the "MY" store is created inside the temporary profile.
  setenv("PAXLET_HOME", g_home.c_str(), 1);
  paxlet::CertStoreRef store(CertOpenSystemStore(0, u"MY"));
  pkitest::CertSpec ca;
  ca.subject = {{"C", "CN"}, {"O", "Bench"}, {"CN", "Bench Root"}};
  ca.isCa = true;
  auto root = pkitest::IssueSelfSigned(ca);
  std::u16string provider = u"Paxlet Software Provider";
  for (int i = 0; i < count; ++i) {
    pkitest::CertSpec certSpec;
    char cn[32];
    std::snprintf(cn, sizeof cn, "User %04d", i);
    certSpec.subject = {{"C", "CN"}, {"O", "Bench"}, {"OU", "Bidding"}, {"CN", cn}};
    // Serial is 0x10 then i's two bytes: i = 500 gives 10 01 F4.
    certSpec.serial = {0x10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    auto issued = pkitest::Issue(certSpec, root);
    paxlet::Bytes der = issued.Der();
    paxlet::CertContextRef cert(
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    // Takes the four digits after "User ", so "User 0500" gets container "c0500".
    std::u16string container = u"c" + std::u16string(cn + 5, cn + 9);
    CRYPT_KEY_PROV_INFO info{&container[0], &provider[0], PROV_RSA_FULL, 0, AT_KEYEXCHANGE};
    CertSetCertificateContextProperty(cert.Get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
    CertAddCertificateContextToStore(store.Get(), cert.Get(), CERT_STORE_ADD_NEW, nullptr);
  }
}

void BM_SelectBySubjectAndSerial(benchmark::State& state) {
  FillStore(1000);
  DWORD cbSerial = 0;
  BYTE* pbSerial = nullptr;
  // 1001F4 is the serial issued to i = 500.
  ConvertStringToBinaryData(&cbSerial, u"1001F4", &pbSerial, TRUE);  // User 0500
  std::unique_ptr<BYTE[]> serial(pbSerial);
  CertificateFilter filter;
  filter.pwszSubjectDN = u"user 0500#nobody";
  filter.pbSerialNumber = serial.get();
  filter.cbSerialNumber = cbSerial;
  filter.dwKeyUsage = 0x80;
  filter.pszSignatureAlgPrefix = "1.2.840.113549";
  for (auto _ : state) {
    CertContextList out;
    FilterCertificatesfromLocalStore(&filter, out);
    // The filters together must leave exactly one of the 1,000 certificates.
    if (out.size() != 1) state.SkipWithError("expected exactly one certificate");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SelectBySubjectAndSerial)->Unit(benchmark::kMillisecond);

// Reads every certificate with no filter, as a baseline for the selection cost.
void BM_OpenAndReadStore(benchmark::State& state) {
  FillStore(1000);
  for (auto _ : state) {
    CertContextList all;
    ExtractCertificatesFromLocalStore(all);
    benchmark::DoNotOptimize(all.data());
  }
}
BENCHMARK(BM_OpenAndReadStore)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_home.empty()) std::system(("rm -rf '" + g_home + "'").c_str());
  return 0;
}
