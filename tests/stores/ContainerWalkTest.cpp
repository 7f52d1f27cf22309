// SM2 and RSA key containers of software providers: the walk, and the
// provider's hashing, signing and decryption checked against OpenSSL.
#include <openssl/rsa.h>

#include "Fixture.h"
#include "SMFileCertOperations.h"
#include "paxlet/LastError.h"

namespace {

using pkitest::KeyAlg;

// Fixture for the container walk. SetUp registers two software providers, "Soft A" and "Soft B",
// on top of ProfileTest, so each test can import keys into them by name.
class ContainerWalkTest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    // Both names are saved before any test body runs. A fatal failure here ends SetUp, and gtest
    // then skips the body.
    for (const char* name : {"Soft A", "Soft B"}) {
      paxlet::ProviderInfo info;
      info.strName = name;
      ASSERT_EQ(S_OK, paxlet::SaveProvider(info));
    }
  }

  // Puts a new key pair with its certificate into a container only.
  pkitest::Issued Put(const std::string& provider, const std::string& container, DWORD keySpec, KeyAlg alg,
                      const std::string& cn, bool withCert = true) {
    // Builds a fresh key of the requested algorithm and a self-signed certificate over it, with
    // subject C=CN and the given CN. The returned Issued keeps the private key, so tests can check
    // the provider's output against it with OpenSSL.
    auto key = pkitest::GenerateKey(alg);
    pkitest::CertSpec cs;
    cs.alg = alg;
    cs.key = key.get();
    cs.subject = {{"C", "CN"}, {"CN", cn}};
    auto issued = pkitest::IssueSelfSigned(cs);
    paxlet::Bytes der = issued.Der();
    // EXPECT is used instead of ASSERT because this helper returns a value. With withCert false
    // the container gets the key and no certificate, and the walk then skips that container, as
    // the "nocert" row below shows.
    EXPECT_EQ(S_OK,
              paxlet::ImportKeyPair(provider, container, keySpec, issued.key.get(), withCert ? &der : nullptr, false));
    return issued;
  }

  // Renders a found record as provider/container/keySpec/CN, e.g. "Soft A/c1/1/a-c1-x" for an
  // exchange key (AT_KEYEXCHANGE is 1, AT_SIGNATURE is 2). This lets whole result lists compare as
  // strings.
  static std::string Describe(const UNREGISTERED_CERT_CONTEXT& r) {
    WCHAR* raw = nullptr;
    GetCertCN(r.pCertContext, &raw, nullptr);
    // GetCertCN hands back an allocated string, and the unique_ptr frees it with delete[] once the
    // text is built.
    std::unique_ptr<WCHAR[]> cn(raw);
    return paxlet::Utf16ToUtf8(r.wszProviderName) + "/" + paxlet::Utf16ToUtf8(r.wszContainerName) + "/" +
           std::to_string(r.dwKeySpec) + "/" + paxlet::Utf16ToUtf8(cn.get());
  }
};

// The rows show the walk's order. Listed providers come in list order. Within one provider,
// containers are sorted by name, so "c-a-..." precedes "c1" because '-' sorts below '1'. Within
// one container, the exchange key precedes the signature key. The SM2 prefix filter drops the RSA
// container, and the key-only "nocert" container never appears.
TEST_F(ContainerWalkTest, WalksListedProvidersInOrderExchangeKeyFirst) {
  Put("Soft A", "c1", AT_KEYEXCHANGE, KeyAlg::Sm2, "a-c1-x");
  Put("Soft A", "c1", AT_SIGNATURE, KeyAlg::Sm2, "a-c1-s");
  Put("Soft A", "c-a-much-longer-container-name", AT_SIGNATURE, KeyAlg::Sm2, "a-long-s");
  Put("Soft A", "rsa", AT_KEYEXCHANGE, KeyAlg::Rsa, "a-rsa-x");
  Put("Soft A", "nocert", AT_SIGNATURE, KeyAlg::Sm2, "a-nocert", /*withCert=*/false);
  Put("Soft B", "b1", AT_SIGNATURE, KeyAlg::Sm2, "b-b1-s");
  Put("Microsoft Enhanced Cryptographic Provider v1.0", "ms", AT_SIGNATURE, KeyAlg::Sm2, "ms-s");

  // Only pszSignatureAlgPrefix is set, so certificates pass when their signature algorithm OID
  // starts with the SM2 family prefix; every other criterion stays at its default.
  CertificateFilter sm2;
  sm2.pszSignatureAlgPrefix = "1.2.156.10197";
  struct Row {
    const char16_t* list;
    const CertificateFilter* filter;
    std::vector<std::string> expected;
  } rows[] = {
      {u"Soft A||Soft B||Microsoft Enhanced Cryptographic Provider v1.0",
       &sm2,
       {"Soft A/c-a-much-longer-container-name/2/a-long-s", "Soft A/c1/1/a-c1-x", "Soft A/c1/2/a-c1-s",
        "Soft B/b1/2/b-b1-s"}},
      {u"Soft B||Soft A",
       nullptr,
       {"Soft B/b1/2/b-b1-s", "Soft A/c-a-much-longer-container-name/2/a-long-s", "Soft A/c1/1/a-c1-x",
        "Soft A/c1/2/a-c1-s", "Soft A/rsa/1/a-rsa-x"}},
      {u"Soft B||||Soft A", &sm2, {"Soft B/b1/2/b-b1-s"}},  // an empty name ends the list
      {u"Nobody||Soft B", &sm2, {"Soft B/b1/2/b-b1-s"}},    // a provider that cannot be opened adds nothing
      {nullptr,
       &sm2,  // every installed provider but Microsoft's
       {"Soft A/c-a-much-longer-container-name/2/a-long-s", "Soft A/c1/1/a-c1-x", "Soft A/c1/2/a-c1-s",
        "Soft B/b1/2/b-b1-s"}},
  };
  // Each row runs a fresh walk into its own list. When a row fails, the streamed text names its
  // provider list, or "(all)" for the null row.
  for (const Row& row : rows) {
    UnregisteredCertList found;
    ASSERT_EQ(ORVA_OK, FilterUnregisteredCertificatesfromCSP(row.list, row.filter, found));
    std::vector<std::string> got;
    for (const auto& r : found) got.push_back(Describe(*r));
    EXPECT_EQ(row.expected, got) << (row.list ? paxlet::Utf16ToUtf8(row.list) : "(all)");
  }
  UnregisteredCertList none;
  // The single-provider variant refuses an empty provider name with E_INVALIDARG instead of
  // returning an empty list.
  EXPECT_EQ(E_INVALIDARG, FilterUnregisteredCertificatesfromSpecifiedCSP(u"", nullptr, none));
}

TEST_F(ContainerWalkTest, RecordsAreCopiedAndReleasedWhole) {
  Put("Soft A", "c1", AT_SIGNATURE, KeyAlg::Sm2, "rec");
  UNREGISTERED_CERT_CONTEXT* raw = nullptr;
  // Fetches the signature key's record from one container. The caller owns it, so it goes straight
  // into UnregisteredCertPtr.
  ASSERT_EQ(ORVA_OK, GetUnregisteredCertfromContainer(u"Soft A", u"c1", AT_SIGNATURE, &raw));
  UnregisteredCertPtr record(raw);
  // Asking for a key spec the container lacks gives NTE_NO_KEY and resets the out pointer to null,
  // so raw can be reused without freeing anything.
  EXPECT_EQ(NTE_NO_KEY, GetUnregisteredCertfromContainer(u"Soft A", u"c1", AT_KEYEXCHANGE, &raw));
  EXPECT_EQ(nullptr, raw);
  EXPECT_EQ(E_INVALIDARG, GetUnregisteredCertfromContainer(u"", u"c1", AT_SIGNATURE, &raw));
  // Duplicating gives a separate record with equal text fields. The check after it shows the
  // certificate context is shared, not re-created.
  ASSERT_EQ(ORVA_OK, CertDuplicateUnregisteredCertContext(record.get(), &raw));
  UnregisteredCertPtr copy(raw);
  EXPECT_EQ(Describe(*record), Describe(*copy));
  EXPECT_EQ(record->pCertContext, copy->pCertContext);  // a new reference to the same context
  // A record carrying only a certificate, with no provider or container name, is refused by
  // duplication.
  UNREGISTERED_CERT_CONTEXT incomplete{};
  incomplete.pCertContext = record->pCertContext;
  EXPECT_EQ(E_INVALIDARG, CertDuplicateUnregisteredCertContext(&incomplete, &raw));
  // A 260-character container name is over the accepted length, so creation fails with
  // E_INVALIDARG.
  std::u16string tooLong(260, u'x');
  EXPECT_EQ(E_INVALIDARG,
            CertCreateUnregisteredCertContext(tooLong.c_str(), u"Soft A", record->pCertContext, AT_SIGNATURE, &raw));
  // Freeing null must be accepted without a crash.
  CertFreeUnregisteredCertContext(nullptr);
}

TEST_F(ContainerWalkTest, ProviderParametersAndNames) {
  Put("Soft A", "short", AT_SIGNATURE, KeyAlg::Sm2, "p1");
  Put("Soft A", "a-longer-one", AT_SIGNATURE, KeyAlg::Sm2, "p2");
  paxlet::CryptProvRef prov;
  // A verify-only context opens no container, yet container enumeration and provider queries still
  // work through it.
  ASSERT_TRUE(CryptAcquireContext(&prov, nullptr, u"Soft A", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  DWORD cb = 0;
  // With a null buffer and CRYPT_FIRST only the needed size comes back. The value 13 fits
  // "a-longer-one": 12 characters plus the terminator.
  ASSERT_TRUE(CryptGetProvParam(prov.Get(), PP_ENUMCONTAINERS, nullptr, &cb, CRYPT_FIRST));
  EXPECT_EQ(13u, cb);
  char name[64];
  // A 4-byte buffer is too small for either name, so the call fails with ERROR_MORE_DATA instead
  // of truncating.
  DWORD small = 4;
  EXPECT_FALSE(CryptGetProvParam(prov.Get(), PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &small, CRYPT_FIRST));
  EXPECT_EQ(ERROR_MORE_DATA, GetLastError());
  std::vector<std::string> seen;
  // CRYPT_FIRST restarts the enumeration and CRYPT_NEXT continues it. cb is reset on each pass
  // because the call overwrites it with the returned length. The loop ends at the first failure,
  // which must be ERROR_NO_MORE_ITEMS.
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    cb = sizeof name;
    if (!CryptGetProvParam(prov.Get(), PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &cb, flags)) break;
    seen.push_back(name);
  }
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, GetLastError());
  // Names come back sorted, not in import order; "short" was imported first.
  EXPECT_EQ((std::vector<std::string>{"a-longer-one", "short"}), seen);
  cb = sizeof name;
  ASSERT_TRUE(CryptGetProvParam(prov.Get(), PP_NAME, reinterpret_cast<BYTE*>(name), &cb, 0));
  EXPECT_STREQ("Soft A", name);
  DWORD imp = 0;
  cb = sizeof imp;
  ASSERT_TRUE(CryptGetProvParam(prov.Get(), PP_IMPTYPE, reinterpret_cast<BYTE*>(&imp), &cb, 0));
  EXPECT_EQ(CRYPT_IMPL_SOFTWARE, imp);

  paxlet::CryptProvRef missing;
  // A container that does not exist fails with NTE_BAD_KEYSET, while an unknown provider fails
  // with NTE_KEYSET_NOT_DEF.
  EXPECT_FALSE(CryptAcquireContext(&missing, u"nope", u"Soft A", PROV_RSA_FULL, 0));
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEYSET), GetLastError());
  EXPECT_FALSE(CryptAcquireContext(&missing, nullptr, u"No Such Provider", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(static_cast<DWORD>(NTE_KEYSET_NOT_DEF), GetLastError());

  WCHAR* names = nullptr;
  ASSERT_EQ(ORVA_OK, GetAllCSPName(&names));
  std::unique_ptr<WCHAR[]> hold(names);
  // The names are joined with "||", the same separator the walk's provider lists use. Four fixed
  // names come before the two providers saved in SetUp.
  EXPECT_EQ(
      u"Paxlet Software Provider||Microsoft Base Cryptographic Provider v1.0||Microsoft Enhanced "
      u"Cryptographic Provider v1.0||Microsoft Enhanced RSA and AES Cryptographic Provider||Soft A||Soft B",
      std::u16string(names));
}

// Signs "abc" through the provider and checks the signature with OpenSSL.
TEST_F(ContainerWalkTest, Sm2SignatureUsesZOfTheDefaultIdAndVerifiesInOpenSsl) {
  auto issued = Put("Soft A", "sm2", AT_SIGNATURE, KeyAlg::Sm2, "signer");
  // A second key in the same container checks that AT_SIGNATURE picks the signature key, not the
  // exchange key.
  Put("Soft A", "sm2", AT_KEYEXCHANGE, KeyAlg::Sm2, "other key in the same container");
  paxlet::CryptProvRef prov;
  ASSERT_TRUE(CryptAcquireContext(&prov, u"sm2", u"Soft A", PROV_RSA_FULL, 0));
  paxlet::CryptHashRef hash;
  ASSERT_TRUE(CryptCreateHash(prov.Get(), CALG_SM3, nullptr, 0, &hash));
  const BYTE msg[] = {'a', 'b', 'c'};
  ASSERT_TRUE(CryptHashData(hash.Get(), msg, 3, 0));
  DWORD cb = 0;
  // A null buffer returns only the size. The expected 64 is r and s at 32 bytes each.
  ASSERT_TRUE(CryptSignHash(hash.Get(), AT_SIGNATURE, nullptr, 0, nullptr, &cb));
  ASSERT_EQ(64u, cb);
  paxlet::Bytes sig(cb);
  ASSERT_TRUE(CryptSignHash(hash.Get(), AT_SIGNATURE, nullptr, 0, sig.data(), &cb));
  std::reverse(sig.begin(), sig.begin() + 32);  // r and s come least significant first
  std::reverse(sig.begin() + 32, sig.end());

  paxlet::Bytes der;
  {
    // Packs r and s into a DER ECDSA-Sig-Value, the form EVP_DigestVerify takes. ECDSA_SIG_set0
    // takes ownership of both BIGNUMs.
    ossl::EcdsaSigPtr s(ECDSA_SIG_new());
    ECDSA_SIG_set0(s.get(), BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
    // The first i2d call only measures the length. The second call writes and advances p, which is
    // why a copy of der.data() is passed.
    der.resize(static_cast<size_t>(i2d_ECDSA_SIG(s.get(), nullptr)));
    unsigned char* p = der.data();
    i2d_ECDSA_SIG(s.get(), &p);
  }
  paxlet::EvpMdCtxPtr md(EVP_MD_CTX_new());
  paxlet::EvpPkeyCtxPtr kctx(EVP_PKEY_CTX_new(issued.key.get(), nullptr));
  // Sets the SM2 user ID that enters Z. It must be the same 16-byte default ID the provider uses,
  // or even a correct signature fails to verify.
  ASSERT_GT(EVP_PKEY_CTX_set1_id(kctx.get(), "1234567812345678", 16), 0);
  // The key context must be attached before EVP_DigestVerifyInit so that the init uses the context
  // carrying the ID.
  EVP_MD_CTX_set_pkey_ctx(md.get(), kctx.get());
  ASSERT_GT(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, issued.key.get()), 0);
  EXPECT_EQ(1, EVP_DigestVerify(md.get(), der.data(), der.size(), msg, 3));

  // The provider's own verification with the certificate's public key agrees.
  paxlet::CryptProvRef verify;
  ASSERT_TRUE(CryptAcquireContext(&verify, nullptr, u"Soft A", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  auto cert = Context(issued);
  paxlet::Bytes spki;
  ASSERT_EQ(S_OK, paxlet::CertPublicKeyInfo(cert.Get(), spki));
  CERT_PUBLIC_KEY_INFO info{spki.data(), static_cast<DWORD>(spki.size())};
  paxlet::CryptKeyRef pub;
  ASSERT_TRUE(CryptImportPublicKeyInfo(verify.Get(), X509_ASN_ENCODING, &info, &pub));
  // The untampered message must verify and "abd" must not, so a verifier that always succeeds
  // fails this test.
  for (bool tamper : {false, true}) {
    paxlet::CryptHashRef h2;
    ASSERT_TRUE(CryptCreateHash(verify.Get(), CALG_SM3, pub.Get(), 0, &h2));
    const BYTE other[] = {'a', 'b', 'd'};
    ASSERT_TRUE(CryptHashData(h2.Get(), tamper ? other : msg, 3, 0));
    // sig was made big-endian for OpenSSL above. Reversing each half again restores the provider's
    // least-significant-first layout.
    paxlet::Bytes le(sig);
    std::reverse(le.begin(), le.begin() + 32);
    std::reverse(le.begin() + 32, le.end());
    EXPECT_EQ(!tamper, CryptVerifySignature(h2.Get(), le.data(), 64, pub.Get(), nullptr, 0) == TRUE);
  }
}

TEST_F(ContainerWalkTest, RsaSignatureIsLittleEndianPkcs1) {
  auto issued = Put("Soft A", "rsa", AT_KEYEXCHANGE, KeyAlg::Rsa, "rsa signer");
  paxlet::CryptProvRef prov;
  ASSERT_TRUE(CryptAcquireContext(&prov, u"rsa", u"Soft A", PROV_RSA_FULL, 0));
  // The RSA key sits under AT_KEYEXCHANGE, so that key signs every hash in this loop.
  for (ALG_ID alg : {CALG_SHA1, CALG_SHA_256, CALG_SHA_512, CALG_MD5}) {
    paxlet::CryptHashRef hash;
    ASSERT_TRUE(CryptCreateHash(prov.Get(), alg, nullptr, 0, &hash));
    const BYTE msg[] = "message";
    ASSERT_TRUE(CryptHashData(hash.Get(), msg, 7, 0));
    // cb starts as the buffer capacity, 512 bytes, and comes back as the signature length, which
    // the resize keeps.
    DWORD cb = 512;
    paxlet::Bytes sig(cb);
    ASSERT_TRUE(CryptSignHash(hash.Get(), AT_KEYEXCHANGE, nullptr, 0, sig.data(), &cb));
    sig.resize(cb);
    // The whole RSA signature is one number written least significant byte first, so it is
    // reversed as a unit. SM2's r and s, by contrast, were reversed separately.
    std::reverse(sig.begin(), sig.end());
    paxlet::EvpMdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    const EVP_MD* evp = alg == CALG_SHA1      ? EVP_sha1()
                        : alg == CALG_SHA_256 ? EVP_sha256()
                        : alg == CALG_SHA_512 ? EVP_sha512()
                                              : EVP_md5();
    // No padding is set on pctx, so the provider's output must match OpenSSL's default for RSA,
    // PKCS#1 v1.5.
    ASSERT_GT(EVP_DigestVerifyInit(md.get(), &pctx, evp, nullptr, issued.key.get()), 0);
    EXPECT_EQ(1, EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg, 7)) << alg;
  }
  paxlet::CryptHashRef bad;
  // An algorithm identifier outside the provider's table fails with NTE_BAD_ALGID.
  EXPECT_FALSE(CryptCreateHash(prov.Get(), 0x8001, nullptr, 0, &bad));
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_ALGID), GetLastError());
}

// The provider keeps parsed keys between operations; a key replaced in its
// container must sign the next time, not the one remembered.
TEST_F(ContainerWalkTest, ReplacedKeyFileSignsWithTheNewKey) {
  // Each call acquires and drops its own context. Any key reused on the next call must therefore
  // come from memory the provider keeps, not from the handle.
  auto signOnce = [](paxlet::Bytes& sig) {
    paxlet::CryptProvRef prov;
    ASSERT_TRUE(CryptAcquireContext(&prov, u"rsa", u"Soft A", PROV_RSA_FULL, 0));
    paxlet::CryptHashRef hash;
    ASSERT_TRUE(CryptCreateHash(prov.Get(), CALG_SHA_256, nullptr, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash.Get(), reinterpret_cast<const BYTE*>("message"), 7, 0));
    DWORD cb = 512;
    sig.assign(cb, 0);
    ASSERT_TRUE(CryptSignHash(hash.Get(), AT_KEYEXCHANGE, nullptr, 0, sig.data(), &cb));
    sig.resize(cb);
    std::reverse(sig.begin(), sig.end());
  };
  auto verifies = [](const paxlet::Bytes& sig, EVP_PKEY* key) {
    paxlet::EvpMdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    return EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key) > 0 &&
           EVP_DigestVerify(md.get(), sig.data(), sig.size(), reinterpret_cast<const BYTE*>("message"), 7) == 1;
  };
  auto first = Put("Soft A", "rsa", AT_KEYEXCHANGE, KeyAlg::Rsa, "first");
  paxlet::Bytes sig;
  for (int i = 0; i < 2; ++i) {  // the second signature uses the remembered key
    signOnce(sig);
    EXPECT_TRUE(verifies(sig, first.key.get()));
  }
  auto second = pkitest::GenerateKey(KeyAlg::Rsa);
  // Overwrites the container's exchange key with a new key and no certificate. If the provider
  // kept signing with the remembered key, the signature would verify only with first.key.
  ASSERT_EQ(S_OK, paxlet::ImportKeyPair("Soft A", "rsa", AT_KEYEXCHANGE, second.get(), nullptr, true));
  signOnce(sig);
  EXPECT_TRUE(verifies(sig, second.get()));
  EXPECT_FALSE(verifies(sig, first.key.get()));
}

TEST_F(ContainerWalkTest, DecryptsSm2CiphertextInC1C3C2OrderAndRsaLittleEndian) {
  auto sm2 = Put("Soft A", "enc", AT_KEYEXCHANGE, KeyAlg::Sm2, "sm2 enc");
  auto rsa = Put("Soft A", "enc", AT_SIGNATURE, KeyAlg::Rsa, "rsa enc");
  const std::string secret = "0123456789abcdef";
  paxlet::CryptProvRef prov;
  ASSERT_TRUE(CryptAcquireContext(&prov, u"enc", u"Soft A", PROV_RSA_FULL, 0));

  // OpenSSL gives SEQUENCE { x, y, C3, C2 }; the provider takes x||y||C3||C2.
  paxlet::EvpPkeyCtxPtr ectx(EVP_PKEY_CTX_new(sm2.key.get(), nullptr));
  ASSERT_GT(EVP_PKEY_encrypt_init(ectx.get()), 0);
  size_t n = 0;
  // The first call sizes the output and the second writes it; n ends as the DER length.
  ASSERT_GT(EVP_PKEY_encrypt(ectx.get(), nullptr, &n, reinterpret_cast<const BYTE*>(secret.data()), secret.size()), 0);
  paxlet::Bytes der(n);
  ASSERT_GT(EVP_PKEY_encrypt(ectx.get(), der.data(), &n, reinterpret_cast<const BYTE*>(secret.data()), secret.size()),
            0);
  der.resize(n);
  const unsigned char* p = der.data();
  // Read the four elements with the plain ASN.1 reader.
  long len;
  int tag, cls;
  // ASN1_get_object sets 0x80 in its result on error. This call reads only the outer SEQUENCE
  // header, leaving p at the first element.
  ASSERT_FALSE(ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size())) & 0x80);
  paxlet::Bytes raw;
  // Copies x and y, padded to 32 octets each, then C3 and C2 as they are. For the 16-byte secret,
  // raw comes to 32+32+32+16 = 112 octets. An INTEGER coordinate may be 33 octets with a leading
  // zero, which is stripped, or 31 octets, which gains one zero in front.
  for (int i = 0; i < 4; ++i) {
    const unsigned char* start = p;
    // The length limit passed here is whatever remains of der from this element's start.
    ASSERT_FALSE(ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.data() + der.size() - start)) & 0x80);
    paxlet::Bytes v(p, p + len);
    if (i < 2) {  // coordinates: right-aligned to 32 octets
      while (v.size() > 32 && v.front() == 0) v.erase(v.begin());
      v.insert(v.begin(), 32 - v.size(), 0);
    }
    raw.insert(raw.end(), v.begin(), v.end());
    p += len;
  }
  paxlet::CryptKeyRef exchange;
  ASSERT_TRUE(CryptGetUserKey(prov.Get(), AT_KEYEXCHANGE, &exchange));
  DWORD cb = static_cast<DWORD>(raw.size());
  // Decryption works in place. cb goes in as the ciphertext length and comes out as the plaintext
  // length, which bounds the comparison.
  ASSERT_TRUE(CryptDecrypt(exchange.Get(), nullptr, TRUE, 0, raw.data(), &cb));
  EXPECT_EQ(secret, std::string(raw.begin(), raw.begin() + cb));

  paxlet::EvpPkeyCtxPtr rctx(EVP_PKEY_CTX_new(rsa.key.get(), nullptr));
  ASSERT_GT(EVP_PKEY_encrypt_init(rctx.get()), 0);
  EVP_PKEY_CTX_set_rsa_padding(rctx.get(), RSA_PKCS1_PADDING);
  // block offers 256 octets, and n is set to that capacity before the call replaces it with the
  // actual ciphertext length.
  paxlet::Bytes block(256);
  n = block.size();
  ASSERT_GT(EVP_PKEY_encrypt(rctx.get(), block.data(), &n, reinterpret_cast<const BYTE*>(secret.data()), secret.size()),
            0);
  // Reverses the ciphertext into the least-significant-first order the provider expects, as for
  // signatures.
  std::reverse(block.begin(), block.end());
  paxlet::CryptKeyRef signature;
  // This RSA key was imported under AT_SIGNATURE, and the provider still decrypts with it.
  ASSERT_TRUE(CryptGetUserKey(prov.Get(), AT_SIGNATURE, &signature));
  cb = static_cast<DWORD>(n);
  ASSERT_TRUE(CryptDecrypt(signature.Get(), nullptr, TRUE, 0, block.data(), &cb));
  EXPECT_EQ(secret, std::string(block.begin(), block.begin() + cb));

  // Software keys have no PIN: the provider says so rather than pretend.
  const BYTE pin[] = "1234";
  // Setting a signature PIN must be refused with NTE_BAD_TYPE.
  EXPECT_FALSE(CryptSetProvParam(prov.Get(), PP_SIGNATURE_PIN, pin, 0));
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_TYPE), GetLastError());
}

}  // namespace
