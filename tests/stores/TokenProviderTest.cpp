// The token provider against a real PKCS#11 module: SoftHSM2, set up with
// its own tools the way an administrator would, and signatures checked
// with the openssl command.
#include <openssl/pem.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Fixture.h"
#include "SMFileCertOperations.h"
#include "paxlet/LastError.h"

namespace {

// SetUp skips the whole test when this module is not readable, so no test below runs without it.
const char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";

// Both outputs go to /dev/null, so only the exit status reaches the caller: true exactly when
// std::system reports 0.
bool RunQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class TokenProviderTest : public ProfileTest {
 protected:
  void SetUp() override {
    // The skip comes before ProfileTest::SetUp, so a machine without the tools never builds a
    // profile.
    if (access(kSoftHsm, R_OK) != 0 || !RunQuietly("command -v softhsm2-util") || !RunQuietly("command -v pkcs11-tool"))
      GTEST_SKIP() << "SoftHSM2 and OpenSC tools are not installed";
    ProfileTest::SetUp();
    std::string conf = m_home + "/softhsm2.conf";
    // The token directory lives under m_home, so each test starts with an empty token store of its
    // own.
    pkitest::WriteFile(conf, "directories.tokendir = " + m_home + "/tokens\nobjectstore.backend = file\n");
    ASSERT_EQ(0, mkdir((m_home + "/tokens").c_str(), 0700));
    // This must come before the softhsm2-util call and before the provider is used, because both
    // find the token directory through SOFTHSM2_CONF.
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    // The label paxlet-test is the one the provider entry names below, and user PIN 1234 is the
    // one the test later logs in with.
    ASSERT_TRUE(RunQuietly("softhsm2-util --init-token --free --label paxlet-test --pin 1234 --so-pin 5678"));

    pkitest::CertSpec certSpec;
    certSpec.subject = {{"C", "CN"}, {"O", "Token"}, {"CN", "Token User"}};
    certSpec.keyUsage = pkitest::kDigitalSignature | pkitest::kKeyEncipherment;
    m_issued = pkitest::IssueSelfSigned(certSpec);
    m_issued.WriteDer(m_home + "/cert.der");
    std::string keyDer, pubDer;
    {
      // Each memory BIO owns the bytes that data points at, so every buffer is copied into a
      // string before its BIO is freed at the end of the block. pkcs11-tool takes DER, and openssl
      // dgst takes the PEM public key.
      paxlet::BioPtr bio(BIO_new(BIO_s_mem()));
      i2d_PrivateKey_bio(bio.get(), m_issued.key.get());
      char* data = nullptr;
      long n = BIO_get_mem_data(bio.get(), &data);
      pkitest::WriteFile(m_home + "/key.der", std::string(data, static_cast<size_t>(n)), 0600);
      paxlet::BioPtr pub(BIO_new(BIO_s_mem()));
      i2d_PUBKEY_bio(pub.get(), m_issued.key.get());
      n = BIO_get_mem_data(pub.get(), &data);
      pkitest::WriteFile(m_home + "/pub.der", std::string(data, static_cast<size_t>(n)));
      paxlet::BioPtr pem(BIO_new(BIO_s_mem()));
      PEM_write_bio_PUBKEY(pem.get(), m_issued.key.get());
      n = BIO_get_mem_data(pem.get(), &data);
      pkitest::WriteFile(m_home + "/pub.pem", std::string(data, static_cast<size_t>(n)));
    }
    // Every object write shares this prefix, which logs in with the user PIN, so each object lands
    // on the initialised token.
    std::string tool =
        std::string("pkcs11-tool --module ") + kSoftHsm + " --token-label paxlet-test --login --pin 1234";
    // Key pair and certificate share id 01 and label ct1, and the test below expects exactly one
    // certificate, reported in container "ct1".
    ASSERT_TRUE(RunQuietly(tool + " --write-object " + m_home +
                           "/key.der --type privkey --id 01 --label ct1 --usage-sign --usage-decrypt"));
    ASSERT_TRUE(RunQuietly(tool + " --write-object " + m_home +
                           "/pub.der --type pubkey --id 01 --label ct1 --usage-sign --usage-decrypt"));
    ASSERT_TRUE(RunQuietly(tool + " --write-object " + m_home + "/cert.der --type cert --id 01 --label ct1"));

    // The name "SoftHSM Token" is what CryptAcquireContext and the walk use, and dwImpType is read
    // back through PP_IMPTYPE in the test.
    paxlet::ProviderInfo info;
    info.strName = "SoftHSM Token";
    info.kind = paxlet::ProviderKind::Token;
    info.strModule = kSoftHsm;
    info.strTokenLabel = "paxlet-test";
    info.dwImpType = CRYPT_IMPL_REMOVABLE | CRYPT_IMPL_HARDWARE;
    ASSERT_EQ(S_OK, paxlet::SaveProvider(info));
  }

  pkitest::Issued m_issued;
};

TEST_F(TokenProviderTest, EnumeratesReadsTheCertificateHashesAndSigns) {
  // The walk finds the certificate kept with the key pair.
  UnregisteredCertList found;
  ASSERT_EQ(ORVA_OK, FilterUnregisteredCertificatesfromCSP(u"SoftHSM Token", nullptr, found));
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(u"ct1", std::u16string(found[0]->wszContainerName));
  EXPECT_EQ(AT_KEYEXCHANGE, found[0]->dwKeySpec);
  paxlet::Bytes der = m_issued.Der();
  ASSERT_EQ(der.size(), found[0]->pCertContext->cbCertEncoded);
  EXPECT_TRUE(std::equal(der.begin(), der.end(), found[0]->pCertContext->pbCertEncoded));

  paxlet::CryptProvRef prov;
  ASSERT_TRUE(CryptAcquireContext(&prov, u"ct1", u"SoftHSM Token", PROV_RSA_FULL, 0));
  DWORD imp = 0, cb = sizeof imp;
  ASSERT_TRUE(CryptGetProvParam(prov.Get(), PP_IMPTYPE, reinterpret_cast<BYTE*>(&imp), &cb, 0));
  EXPECT_EQ(CRYPT_IMPL_REMOVABLE | CRYPT_IMPL_HARDWARE, imp);

  const std::string message = "signed on a token";
  // Signing uses the two-call pattern: the first CryptSignHash, with a null buffer, reports the
  // size in n, then the second fills the resized buffer. The lambda returns at the first failure,
  // so GetLastError afterwards still belongs to that call.
  auto sign = [&](paxlet::Bytes& sig) {
    paxlet::CryptHashRef hash;
    if (!CryptCreateHash(prov.Get(), CALG_SHA_256, nullptr, 0, &hash)) return false;
    CryptHashData(hash.Get(), reinterpret_cast<const BYTE*>(message.data()), static_cast<DWORD>(message.size()), 0);
    DWORD n = 0;
    if (!CryptSignHash(hash.Get(), AT_KEYEXCHANGE, nullptr, 0, nullptr, &n)) return false;
    sig.resize(n);
    return CryptSignHash(hash.Get(), AT_KEYEXCHANGE, nullptr, 0, sig.data(), &n) == TRUE;
  };
  paxlet::Bytes sig;
  EXPECT_FALSE(sign(sig));  // the private key needs the token's login first
  EXPECT_EQ(static_cast<DWORD>(SCARD_W_CARD_NOT_AUTHENTICATED), GetLastError());
  // Both arrays are string literals and so end in a NUL. A wrong PIN must fail with
  // SCARD_W_WRONG_CHV and still leave the handle usable for the right one.
  const BYTE wrong[] = "0000", right[] = "1234";
  EXPECT_FALSE(CryptSetProvParam(prov.Get(), PP_SIGNATURE_PIN, wrong, 0));
  EXPECT_EQ(static_cast<DWORD>(SCARD_W_WRONG_CHV), GetLastError());
  ASSERT_TRUE(CryptSetProvParam(prov.Get(), PP_SIGNATURE_PIN, right, 0));
  ASSERT_TRUE(sign(sig));
  // 256 bytes is the length of a signature made with a 2048-bit RSA key (256 × 8 = 2048).
  ASSERT_EQ(256u, sig.size());

  // The signature comes least significant byte first; openssl checks it.
  std::reverse(sig.begin(), sig.end());
  // After the reverse, the bytes are in the big-endian order that openssl dgst -verify reads.
  pkitest::WriteFile(m_home + "/sig.bin", std::string(sig.begin(), sig.end()));
  pkitest::WriteFile(m_home + "/msg.txt", message);
  EXPECT_TRUE(RunQuietly("openssl dgst -sha256 -verify " + m_home + "/pub.pem -signature " + m_home + "/sig.bin " +
                         m_home + "/msg.txt"));
  // Changing the message by one character must make the check fail, which shows the earlier
  // success came from the signature itself.
  pkitest::WriteFile(m_home + "/msg.txt", message + "!");
  EXPECT_FALSE(RunQuietly("openssl dgst -sha256 -verify " + m_home + "/pub.pem -signature " + m_home + "/sig.bin " +
                          m_home + "/msg.txt"));
}

TEST_F(TokenProviderTest, MissingModuleAndTokenAreReported) {
  paxlet::ProviderInfo gone;
  gone.strName = "Gone Token";
  gone.kind = paxlet::ProviderKind::Token;
  gone.strModule = m_home + "/no-such-module.so";
  ASSERT_EQ(S_OK, paxlet::SaveProvider(gone));
  paxlet::CryptProvRef prov;
  // A module path that does not exist must give NTE_PROV_DLL_NOT_FOUND, so it can be told apart
  // from the missing-token case below.
  EXPECT_FALSE(CryptAcquireContext(&prov, nullptr, u"Gone Token", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(static_cast<DWORD>(NTE_PROV_DLL_NOT_FOUND), GetLastError());

  paxlet::ProviderInfo other;
  other.strName = "Other Token";
  other.kind = paxlet::ProviderKind::Token;
  other.strModule = kSoftHsm;
  // Here the module loads but holds no token with this label, which must give SCARD_E_NO_SMARTCARD
  // instead.
  other.strTokenLabel = "not-there";
  ASSERT_EQ(S_OK, paxlet::SaveProvider(other));
  EXPECT_FALSE(CryptAcquireContext(&prov, nullptr, u"Other Token", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(static_cast<DWORD>(SCARD_E_NO_SMARTCARD), GetLastError());

  // Neither stops a walk over all providers.
  UnregisteredCertList found;
  // With no provider name the walk covers every registered provider; the two broken ones add
  // nothing, and the single certificate still comes from the SoftHSM token.
  ASSERT_EQ(ORVA_OK, FilterUnregisteredCertificatesfromCSP(nullptr, nullptr, found));
  EXPECT_EQ(1u, found.size());
}

}  // namespace
