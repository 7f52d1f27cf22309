// A throw-away profile per test, and small helpers to fill it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "CertificateOperations.h"
#include "paxlet/Providers.h"
#include "paxlet/Utf.h"
#include "paxlet/WinCrypt.h"
#include "pkitest/Pki.h"

// Each test gets a fresh temporary folder as its profile, exported as PAXLET_HOME, with
// machine-wide data under its "machine" subfolder. Tests therefore never share store, registry or
// provider files.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_home = pkitest::MakeTempDir("paxlet-stores");
    // The final argument 1 overwrites any value left by an earlier test or by the environment.
    setenv("PAXLET_HOME", m_home.c_str(), 1);
    setenv("PAXLET_MACHINE_DIR", (m_home + "/machine").c_str(), 1);
  }
  // Removes the whole profile, including everything tests wrote under machine/.
  void TearDown() override { std::system(("rm -rf '" + m_home + "'").c_str()); }

 public:
  static paxlet::CertContextRef Context(const pkitest::Issued& issued) {
    paxlet::Bytes der = issued.Der();
    // A null context means the encoding was refused; callers check for it.
    return paxlet::CertContextRef(
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
  }

 protected:
  // Adds the certificate to the user's "MY" store linked to a software key.
  void AddToMy(const pkitest::Issued& issued, const std::string& provider, const std::string& container,
               DWORD keySpec = AT_KEYEXCHANGE, bool withKey = true) {
    paxlet::CertContextRef cert = Context(issued);
    ASSERT_TRUE(cert);
    if (withKey) {
      // The key pair is imported before the property below names its container.
      ASSERT_EQ(S_OK, paxlet::ImportKeyPair(provider, container, keySpec, issued.key.get(), nullptr, true));
    }
    // The UTF-16 strings must outlive the property call, because info holds pointers into them.
    std::u16string c = paxlet::Utf8ToUtf16(container), p = paxlet::Utf8ToUtf16(provider);
    CRYPT_KEY_PROV_INFO info{&c[0], &p[0], PROV_RSA_FULL, 0, keySpec};
    ASSERT_TRUE(CertSetCertificateContextProperty(cert.Get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    paxlet::CertStoreRef store(CertOpenSystemStore(0, u"MY"));
    ASSERT_TRUE(store);
    // CERT_STORE_ADD_NEW fails if this certificate is already in MY, so each certificate may be
    // added only once per test.
    ASSERT_TRUE(CertAddCertificateContextToStore(store.Get(), cert.Get(), CERT_STORE_ADD_NEW, nullptr));
  }

  // The profile folder of the running test, set in SetUp.
  std::string m_home;
};
