// A throw-away profile with one RSA-2048 store certificate and one SM2
// container certificate, for the signing benchmarks.
#pragma once

#include <cstdlib>
#include <string>

#include "CryptoAgent.h"
#include "paxlet/Providers.h"
#include "paxlet/Utf.h"
#include "paxlet/WinCrypt.h"
#include "pkitest/Pki.h"

namespace signbench {

constexpr char16_t kSm2Provider[] = u"Bench SM2";

// Makes the profile under a new temporary folder and points PAXLET_HOME at it.
inline std::string MakeProfile() {
  const std::string home = pkitest::MakeTempDir("paxlet-signbench");
  setenv("PAXLET_HOME", home.c_str(), 1);
  pkitest::CertSpec rsa;
  rsa.subject = {{"CN", "Bench RSA"}};
  rsa.keyUsage = pkitest::kDigitalSignature;
  pkitest::Issued rsaCert = pkitest::IssueSelfSigned(rsa);
  paxlet::ImportKeyPair(paxlet::kDefaultSoftwareProvider, "bench-rsa", AT_SIGNATURE, rsaCert.key.get(), nullptr, true);
  paxlet::Bytes der = rsaCert.Der();
  paxlet::CertContextRef context(
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
  std::u16string container = u"bench-rsa", provider = paxlet::Utf8ToUtf16(paxlet::kDefaultSoftwareProvider);
  CRYPT_KEY_PROV_INFO info{&container[0], &provider[0], PROV_RSA_FULL, 0, AT_SIGNATURE};
  CertSetCertificateContextProperty(context.Get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
  paxlet::CertStoreRef store(CertOpenSystemStore(0, u"MY"));
  CertAddCertificateContextToStore(store.Get(), context.Get(), CERT_STORE_ADD_NEW, nullptr);

  paxlet::ProviderInfo sm2Provider;
  sm2Provider.strName = paxlet::Utf16ToUtf8(kSm2Provider);
  paxlet::SaveProvider(sm2Provider);
  pkitest::CertSpec sm2;
  sm2.alg = pkitest::KeyAlg::Sm2;
  sm2.subject = {{"CN", "Bench SM2"}};
  sm2.keyUsage = pkitest::kDigitalSignature;
  pkitest::Issued sm2Cert = pkitest::IssueSelfSigned(sm2);
  paxlet::Bytes sm2Der = sm2Cert.Der();
  paxlet::ImportKeyPair(sm2Provider.strName, "bench-sm2", AT_SIGNATURE, sm2Cert.key.get(), &sm2Der, true);
  return home;
}

// Selects the RSA certificate (bSm2 false) or the SM2 one; true on success.
inline bool Select(CCryptoAgent& agent, bool bSm2) {
  VARIANT_BOOL bSelected = VARIANT_FALSE;
  return agent.SelectSignCert(bSm2 ? u"CN=Bench SM2" : u"CN=Bench RSA", u"", u"", bSm2 ? kSm2Provider : u"",
                              &bSelected) == ORVA_OK;
}

}  // namespace signbench
