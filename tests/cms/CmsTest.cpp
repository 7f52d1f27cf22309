// Detached SignedData verification and RSA envelopes, with the openssl
// command as the other side.
#include <openssl/cms.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "Fixture.h"
#include "paxlet/CryptMsg.h"
#include "paxlet/LastError.h"

namespace {

using paxlet::Bytes;

class CmsTest : public ProfileTest {
 protected:
  // Each test gets a work folder under the profile home. Path, Read, Write and the openssl command
  // all resolve file names in it.
  void SetUp() override {
    ProfileTest::SetUp();
    m_dir = m_home + "/work";
    ASSERT_EQ(0, std::system(("mkdir -p '" + m_dir + "'").c_str()));
  }

  std::string Path(const std::string& name) const { return m_dir + "/" + name; }

  int Openssl(const std::string& args) const {
    // The command runs in the work folder through the shell, with its error output sent to
    // openssl.err there. The system() status is returned, and the tests compare it with 0.
    return std::system(("cd '" + m_dir + "' && openssl " + args + " 2>openssl.err").c_str());
  }

  Bytes Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void Write(const std::string& name, const Bytes& bytes) const {
    pkitest::WriteFile(Path(name), std::string(bytes.begin(), bytes.end()));
  }

  // A recipient or signer with its certificate and key in files.
  pkitest::Issued Person(const std::string& cn, bool withSkid = true,
                         pkitest::KeyAlg alg = pkitest::KeyAlg::Rsa) const {
    // Each person is a self-signed certificate with country, organisation and common name, key
    // usages for both signing and key encipherment, and optionally a subject key identifier. It is
    // written as <cn>.pem and <cn>.key so openssl commands can name it.
    pkitest::CertSpec certSpec;
    certSpec.alg = alg;
    certSpec.subject = {{"C", "CN"}, {"O", "Cms"}, {"CN", cn}};
    certSpec.withSubjectKeyId = withSkid;
    certSpec.keyUsage = pkitest::kDigitalSignature | pkitest::kKeyEncipherment;
    auto issued = pkitest::IssueSelfSigned(certSpec);
    issued.WritePem(Path(cn + ".pem"));
    issued.WriteKeyPem(Path(cn + ".key"));
    return issued;
  }

  static Bytes ContentOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

  std::string m_dir;
};

// ---- envelopes ------------------------------------------------------------------

BOOL Encrypt(PCCERT_CONTEXT recipient, const Bytes& plain, Bytes& out, const char* oid = szOID_RSA_DES_EDE3_CBC,
             DWORD flags = CRYPT_MESSAGE_KEYID_RECIPIENT_FLAG) {
  // The defaults are triple-DES CBC content and a recipient named by key identifier. The first
  // CryptEncryptMessage call, with a null buffer, reports the needed size in cb. The second fills
  // the buffer and sets cb to the real length, which out is then cut to.
  CRYPT_ENCRYPT_MESSAGE_PARA para{};
  para.cbSize = sizeof para;
  para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  para.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(oid);
  para.dwFlags = flags;
  PCCERT_CONTEXT recipients[] = {recipient};
  DWORD cb = 0;
  if (!CryptEncryptMessage(&para, 1, recipients, plain.data(), static_cast<DWORD>(plain.size()), nullptr, &cb))
    return FALSE;
  out.assign(cb + 1, 0);  // as the agent does: one spare zero octet
  if (!CryptEncryptMessage(&para, 1, recipients, plain.data(), static_cast<DWORD>(plain.size()), out.data(), &cb))
    return FALSE;
  out.resize(cb);
  return TRUE;
}

// Opens an envelope with the user's "MY" store, as the agent does.
BOOL Decrypt(const Bytes& envelope, Bytes& plain, paxlet::CertContextRef* recipient = nullptr) {
  // The current user's MY store is opened read-only and given as the only store in which to look
  // for the recipient's certificate and key. The same two-pass sizing as Encrypt follows.
  paxlet::CertStoreRef my(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                        CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"MY"));
  HCERTSTORE stores[] = {my.Get()};
  CRYPT_DECRYPT_MESSAGE_PARA para{sizeof(CRYPT_DECRYPT_MESSAGE_PARA), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 1,
                                  stores, 0};
  DWORD cb = 0;
  if (!CryptDecryptMessage(&para, envelope.data(), static_cast<DWORD>(envelope.size()), nullptr, &cb, nullptr))
    return FALSE;
  plain.assign(cb + 1, 0);
  PCCERT_CONTEXT xchg = nullptr;
  if (!CryptDecryptMessage(&para, envelope.data(), static_cast<DWORD>(envelope.size()), plain.data(), &cb, &xchg))
    return FALSE;
  plain.resize(cb);
  // The recipient certificate that comes back is handed to the caller's reference if one was
  // given, and freed here otherwise.
  if (recipient) recipient->Reset(xchg);
  else CertFreeCertificateContext(xchg);
  return TRUE;
}

// The envelope is built here and opened by openssl with bob's key. It is then parsed with OpenSSL
// to check that the one key-transport recipient carries a key identifier equal to bob's subject
// key identifier, and that the printed form names des-ede3-cbc.
TEST_F(CmsTest, OurEnvelopeOpensWithOpensslAndNamesTheRecipientByKeyId) {
  auto bob = Person("bob");
  // The content has non-ASCII octets, and -binary keeps openssl from touching line ends, so the
  // octets must survive exactly.
  Bytes plain = ContentOf("bid: 1,000,000 \xE5\x85\x83\n");
  Bytes envelope;
  ASSERT_TRUE(Encrypt(Context(bob).Get(), plain, envelope)) << std::hex << GetLastError();
  Write("env.der", envelope);
  ASSERT_EQ(0, Openssl("cms -decrypt -inform DER -in env.der -recip bob.pem -inkey bob.key -binary -out plain.bin"));
  EXPECT_EQ(plain, Read("plain.bin"));

  const unsigned char* p = envelope.data();
  ossl::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(envelope.size())));
  ASSERT_TRUE(cms);
  CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(CMS_get0_RecipientInfos(cms.get()), 0);
  ASN1_OCTET_STRING* keyId = nullptr;
  ASSERT_EQ(1, CMS_RecipientInfo_ktri_get0_signer_id(ri, &keyId, nullptr, nullptr));
  ASSERT_NE(nullptr, keyId);
  const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(bob.cert.get());
  EXPECT_EQ(0, ASN1_STRING_cmp(keyId, skid));
  ASSERT_EQ(0, Openssl("cms -cmsout -print -inform DER -in env.der -out print.txt"));
  Bytes printed = Read("print.txt");
  EXPECT_NE(std::string::npos, std::string(printed.begin(), printed.end()).find("des-ede3-cbc"));
}

TEST_F(CmsTest, OpensslEnvelopesOpenThroughTheStoreKey) {
  auto alice = Person("alice");
  AddToMy(alice, paxlet::kDefaultSoftwareProvider, "alice");
  Bytes plain(3000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  Write("plain.bin", plain);
  // openssl names alice once by key identifier and once by issuer and serial number. Decrypt must
  // find her through the key registered in MY in both forms and return her exact certificate.
  for (const char* recipientForm : {"-keyid", ""}) {
    SCOPED_TRACE(*recipientForm ? recipientForm : "issuer and serial");
    ASSERT_EQ(0, Openssl(std::string("cms -encrypt -des3 -binary -outform DER -in plain.bin -out env.der ") +
                         recipientForm + " alice.pem"));
    Bytes opened;
    paxlet::CertContextRef recipient;
    ASSERT_TRUE(Decrypt(Read("env.der"), opened, &recipient)) << std::hex << GetLastError();
    EXPECT_EQ(plain, opened);
    ASSERT_TRUE(recipient);
    EXPECT_EQ(alice.Der(), Bytes(recipient->pbCertEncoded, recipient->pbCertEncoded + recipient->cbCertEncoded));
  }
  // An empty message is a valid envelope too, both ways.
  Bytes empty, envelope, opened{1};
  ASSERT_TRUE(Encrypt(Context(alice).Get(), empty, envelope));
  ASSERT_TRUE(Decrypt(envelope, opened));
  EXPECT_TRUE(opened.empty());
}

TEST_F(CmsTest, EnvelopeFailuresAnswerCryptoApiCodes) {
  auto alice = Person("alice");
  auto stranger = Person("stranger");
  auto keyless = Person("keyless");
  auto noSkid = Person("noskid", false);
  auto sm2 = Person("sm2", true, pkitest::KeyAlg::Sm2);
  AddToMy(alice, paxlet::kDefaultSoftwareProvider, "alice");
  // keyless is registered with key-provider information but without a key, so finding the
  // certificate succeeds and opening its key fails. stranger, just below, is in MY with no
  // provider information at all.
  AddToMy(keyless, paxlet::kDefaultSoftwareProvider, "keyless", AT_KEYEXCHANGE, /*withKey=*/false);
  {
    // A certificate in "MY" without key-provider information.
    paxlet::CertStoreRef my(CertOpenSystemStore(0, u"MY"));
    Bytes der = stranger.Der();
    ASSERT_TRUE(CertAddEncodedCertificateToStore(my.Get(), X509_ASN_ENCODING, der.data(),
                                                 static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr));
  }
  Bytes plain = ContentOf("x"), envelope, out;
  Write("plain.bin", plain);

  struct EncryptRow {
    const char* what;
    const pkitest::Issued* recipient;
    const char* oid;
    HRESULT expected;
  };
  const EncryptRow encryptRows[] = {
      {"RC4 is not built", &alice, szOID_RSA_RC4, CRYPT_E_UNKNOWN_ALGO},
      {"AES is not an envelope algorithm here", &alice, "2.16.840.1.101.3.4.1.2", CRYPT_E_UNKNOWN_ALGO},
      {"recipient by key id needs one", &noSkid, szOID_RSA_DES_EDE3_CBC, CRYPT_E_NOT_FOUND},
      {"SM2 recipients use the SM2 envelope", &sm2, szOID_RSA_DES_EDE3_CBC, NTE_BAD_KEY},
  };
  // Every row must fail, and GetLastError must then hold the row's CryptoAPI code.
  for (const EncryptRow& row : encryptRows) {
    EXPECT_FALSE(Encrypt(Context(*row.recipient).Get(), plain, envelope, row.oid)) << row.what;
    EXPECT_EQ(static_cast<DWORD>(row.expected), GetLastError()) << row.what;
  }
  // Without the key-id flag the recipient is named by issuer and serial.
  ASSERT_TRUE(Encrypt(Context(noSkid).Get(), plain, envelope, szOID_RSA_DES_EDE3_CBC, 0));

  // Each call overwrites e.der, but the envelope is read into a new Bytes at once, so the rows
  // keep separate copies.
  auto envelopeFor = [&](const std::string& who, const char* cipher) {
    EXPECT_EQ(0, Openssl(std::string("cms -encrypt ") + cipher + " -binary -outform DER -in plain.bin -out e.der " +
                         who + ".pem"));
    return Read("e.der");
  };
  // envelope is rebuilt for alice so that the truncated row and the damaged-block check below
  // start from a triple-DES envelope that she can open.
  ASSERT_TRUE(Encrypt(Context(alice).Get(), plain, envelope));
  Bytes signedData;
  // A SignedData from openssl over the same file, used to show that a signature is refused where
  // an envelope is expected.
  ASSERT_EQ(0, Openssl("cms -sign -binary -outform DER -in plain.bin -signer alice.pem -inkey alice.key -out s.der"));
  signedData = Read("s.der");

  struct DecryptRow {
    const char* what;
    Bytes envelope;
    HRESULT expected;
  };
  const DecryptRow decryptRows[] = {
      {"nobody here is the recipient", envelopeFor("noskid", "-des3"), CRYPT_E_NO_DECRYPT_CERT},
      {"the recipient's certificate has no key provider", envelopeFor("stranger", "-des3"), CRYPT_E_NO_DECRYPT_CERT},
      {"the key provider has no such key", envelopeFor("keyless", "-des3"), NTE_BAD_KEYSET},
      {"content algorithm other than des-ede3-cbc", envelopeFor("alice", "-aes128"), CRYPT_E_UNKNOWN_ALGO},
      {"a signature is not an envelope", signedData, CRYPT_E_UNEXPECTED_MSG_TYPE},
      {"not a message", ContentOf("0123456789"), CRYPT_E_ASN1_BADTAG},
      {"truncated", Bytes(envelope.begin(), envelope.end() - 9), CRYPT_E_ASN1_BADTAG},
  };
  for (const DecryptRow& row : decryptRows) {
    EXPECT_FALSE(Decrypt(row.envelope, out)) << row.what;
    EXPECT_EQ(static_cast<DWORD>(row.expected), GetLastError()) << row.what << std::hex << " " << GetLastError();
  }

  // A damaged RSA block never opens. The envelope ends with the encrypted
  // content info (45 octets for one block of content) right after the
  // 256-octet encrypted key.
  Bytes damaged = envelope;
  // The content info fills the last 45 octets and the 256-octet encrypted key sits right before
  // it, so size - 45 - 100 falls inside the RSA block. XOR with 0x5A changes that one octet.
  damaged[envelope.size() - 45 - 100] ^= 0x5A;
  EXPECT_FALSE(Decrypt(damaged, out));
}

// ---- detached signatures ----------------------------------------------------------

BOOL VerifyDetached(const Bytes& signature, const Bytes& content, DWORD index = 0,
                    paxlet::CertContextRef* signer = nullptr) {
  // No signer-certificate callback is given, so the signer is looked up among the message's own
  // certificates. That is why a message built with -nocerts fails. The content is passed as one
  // piece, and index chooses among the signers.
  CRYPT_VERIFY_MESSAGE_PARA para{sizeof(CRYPT_VERIFY_MESSAGE_PARA), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, nullptr,
                                 nullptr};
  const BYTE* pieces[] = {content.data()};
  DWORD sizes[] = {static_cast<DWORD>(content.size())};
  PCCERT_CONTEXT pSigner = nullptr;
  BOOL ok = CryptVerifyDetachedMessageSignature(&para, index, signature.data(), static_cast<DWORD>(signature.size()), 1,
                                                pieces, sizes, &pSigner);
  if (signer) signer->Reset(pSigner);
  else CertFreeCertificateContext(pSigner);
  return ok;
}

// The decoded message handle is opened with the detached flag and closed on destruction. Dword
// reads a fixed-size parameter. Param uses the two-pass size query and returns an empty buffer on
// any failure, so callers test .empty().
struct Decoded {
  HCRYPTMSG msg = nullptr;
  ~Decoded() { CryptMsgClose(msg); }
  explicit Decoded(const Bytes& der) {
    msg = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
    // Two updates: the message may arrive in pieces.
    size_t half = der.size() / 2;
    EXPECT_TRUE(CryptMsgUpdate(msg, der.data(), static_cast<DWORD>(half), FALSE));
    EXPECT_TRUE(CryptMsgUpdate(msg, der.data() + half, static_cast<DWORD>(der.size() - half), TRUE));
  }
  DWORD Dword(DWORD param) const {
    DWORD value = 0, cb = sizeof value;
    EXPECT_TRUE(CryptMsgGetParam(msg, param, 0, &value, &cb));
    return value;
  }
  Bytes Param(DWORD param, DWORD index) const {
    DWORD cb = 0;
    if (!CryptMsgGetParam(msg, param, index, nullptr, &cb)) return {};
    Bytes out(cb);
    if (!CryptMsgGetParam(msg, param, index, out.data(), &cb)) return {};
    return out;
  }
};

// What the file check of a verifier does with the message functions: read
// the signer, find its certificate among the message's, hash the content
// itself and check the encrypted digest against the signer's public key.
HRESULT VerifyByDigest(const Bytes& signature, const Bytes& content, ALG_ID alg) {
  Decoded decoded(signature);
  // The message's own certificates are opened as a store, from which the signer's certificate is
  // matched by the issuer and serial number in CMSG_SIGNER_CERT_INFO_PARAM.
  paxlet::CertStoreRef certs(
      CertOpenStore(CERT_STORE_PROV_MSG, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, decoded.msg));
  if (!certs) return paxlet::LastErrorResult();
  Bytes certInfo = decoded.Param(CMSG_SIGNER_CERT_INFO_PARAM, 0);
  if (certInfo.empty()) return paxlet::LastErrorResult();
  paxlet::CertContextRef signer(CertGetSubjectCertificateFromStore(
      certs.Get(), X509_ASN_ENCODING, reinterpret_cast<const CERT_INFO*>(certInfo.data())));
  if (!signer) return paxlet::LastErrorResult();
  Bytes info = decoded.Param(CMSG_SIGNER_INFO_PARAM, 0);
  const auto* si = reinterpret_cast<const CMSG_SIGNER_INFO*>(info.data());
  Bytes encrypted(si->EncryptedHash.pbData, si->EncryptedHash.pbData + si->EncryptedHash.cbData);
  // CryptVerifySignature takes signatures in little-endian order, while the message holds them
  // big-endian, so the encrypted hash is reversed first.
  std::reverse(encrypted.begin(), encrypted.end());
  paxlet::CryptProvRef prov;
  // A verify-only context is enough, because only a public key is imported and no private key is
  // used.
  if (!CryptAcquireContext(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
    return paxlet::LastErrorResult();
  Bytes spki;
  paxlet::CertPublicKeyInfo(signer.Get(), spki);
  CERT_PUBLIC_KEY_INFO pub{spki.data(), static_cast<DWORD>(spki.size())};
  paxlet::CryptKeyRef key;
  paxlet::CryptHashRef hash;
  // The chain stops at the first failing call and returns that call's error. Only the raw content
  // is hashed, so this matches only signatures made without signed attributes.
  if (!CryptImportPublicKeyInfo(prov.Get(), X509_ASN_ENCODING, &pub, &key) ||
      !CryptCreateHash(prov.Get(), alg, nullptr, 0, &hash) ||
      !CryptHashData(hash.Get(), content.data(), static_cast<DWORD>(content.size()), 0) ||
      !CryptVerifySignature(hash.Get(), encrypted.data(), static_cast<DWORD>(encrypted.size()), key.Get(), nullptr, 0))
    return paxlet::LastErrorResult();
  return S_OK;
}

TEST_F(CmsTest, OpensslDetachedSignaturesVerify) {
  auto alice = Person("alice");
  Bytes content = ContentOf("The tender of lot 7, signed.\r\n");
  Write("content.bin", content);
  Bytes changed = content;
  // changed differs from content only in the lowest bit of its last octet.
  changed.back() ^= 1;
  struct Row {
    const char* md;
    const char* digestOid;
    ALG_ID alg;
    bool attributes;
  };
  const Row rows[] = {
      {"sha256", "2.16.840.1.101.3.4.2.1", CALG_SHA_256, false},
      {"sha256", "2.16.840.1.101.3.4.2.1", CALG_SHA_256, true},
      {"sha1", "1.3.14.3.2.26", CALG_SHA1, false},
      {"sha512", "2.16.840.1.101.3.4.2.3", CALG_SHA_512, true},
  };
  // For each digest and attribute choice: openssl signs; the verifier must accept the signature
  // and return alice; it must refuse the changed content; and the decoded message must show one
  // signer, one certificate, the expected digest OID and serial number 1.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.md) + (row.attributes ? " with signed attributes" : " without attributes"));
    ASSERT_EQ(0,
              Openssl(std::string("cms -sign -binary -nosmimecap -md ") + row.md + (row.attributes ? "" : " -noattr") +
                      " -outform DER -in content.bin -signer alice.pem -inkey alice.key -out sig.der"));
    Bytes signature = Read("sig.der");
    paxlet::CertContextRef signer;
    EXPECT_TRUE(VerifyDetached(signature, content, 0, &signer)) << std::hex << GetLastError();
    ASSERT_TRUE(signer);
    EXPECT_EQ(alice.Der(), Bytes(signer->pbCertEncoded, signer->pbCertEncoded + signer->cbCertEncoded));
    EXPECT_FALSE(VerifyDetached(signature, changed));
    // With signed attributes, the digest stored in them is compared with the content's digest
    // before any signature check, so the change shows as a hash mismatch. Without attributes it
    // shows only as a bad signature.
    EXPECT_EQ(static_cast<DWORD>(row.attributes ? CRYPT_E_HASH_VALUE : NTE_BAD_SIGNATURE), GetLastError());

    Decoded decoded(signature);
    EXPECT_EQ(CMSG_SIGNED, decoded.Dword(CMSG_TYPE_PARAM));
    EXPECT_EQ(1u, decoded.Dword(CMSG_SIGNER_COUNT_PARAM));
    EXPECT_EQ(1u, decoded.Dword(CMSG_CERT_COUNT_PARAM));
    EXPECT_EQ(alice.Der(), decoded.Param(CMSG_CERT_PARAM, 0));
    Bytes info = decoded.Param(CMSG_SIGNER_INFO_PARAM, 0);
    ASSERT_GE(info.size(), sizeof(CMSG_SIGNER_INFO));
    const auto* si = reinterpret_cast<const CMSG_SIGNER_INFO*>(info.data());
    EXPECT_STREQ(row.digestOid, si->HashAlgorithm.pszObjId);
    EXPECT_EQ(256u, si->EncryptedHash.cbData);
    EXPECT_EQ(Bytes{0x01}, Bytes(si->SerialNumber.pbData, si->SerialNumber.pbData + si->SerialNumber.cbData));
    if (row.attributes) {
      ASSERT_GE(si->AuthAttrs.cAttr, 3u);  // content type, signing time, message digest
      bool bDigest = false;
      for (DWORD i = 0; i < si->AuthAttrs.cAttr; ++i)
        bDigest |= std::string(si->AuthAttrs.rgAttr[i].pszObjId) == "1.2.840.113549.1.9.4";
      EXPECT_TRUE(bDigest);
      // The digest of the content alone does not carry a signature over attributes.
      EXPECT_EQ(NTE_BAD_SIGNATURE, VerifyByDigest(signature, content, row.alg));
    } else {
      EXPECT_EQ(0u, si->AuthAttrs.cAttr);
      EXPECT_EQ(S_OK, VerifyByDigest(signature, content, row.alg));
      EXPECT_EQ(NTE_BAD_SIGNATURE, VerifyByDigest(signature, changed, row.alg));
    }
  }
}

// The two-signer message is checked by signer index, by the codes for an index past the last
// signer, by a signer named through its key identifier, and by message shapes that are not
// detached signatures.
TEST_F(CmsTest, SignerSelectionAndMessageShapes) {
  auto alice = Person("alice");
  auto bob = Person("bob");
  Bytes content = ContentOf("two signers");
  Write("content.bin", content);
  ASSERT_EQ(0, Openssl("cms -sign -binary -nosmimecap -noattr -md sha256 -outform DER -in content.bin "
                       "-signer alice.pem -inkey alice.key -signer bob.pem -inkey bob.key -out two.der"));
  Bytes two = Read("two.der");
  Decoded decoded(two);
  EXPECT_EQ(2u, decoded.Dword(CMSG_SIGNER_COUNT_PARAM));
  // Signer infos are a SET: their order is the encoding's, not the command line's.
  std::vector<Bytes> signers;
  for (DWORD i = 0; i < 2; ++i) {
    paxlet::CertContextRef signer;
    ASSERT_TRUE(VerifyDetached(two, content, i, &signer)) << i;
    signers.emplace_back(signer->pbCertEncoded, signer->pbCertEncoded + signer->cbCertEncoded);
  }
  // Sorting both lists turns the comparison into one of sets, since the encoding decides the
  // order.
  std::sort(signers.begin(), signers.end());
  std::vector<Bytes> expected{alice.Der(), bob.Der()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, signers);
  EXPECT_FALSE(VerifyDetached(two, content, 2));
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NO_SIGNER), GetLastError());
  DWORD cb = 0;
  // Past the last signer, the message functions answer CRYPT_E_INVALID_INDEX, while the verify
  // call above answers CRYPT_E_NO_SIGNER.
  EXPECT_FALSE(CryptMsgGetParam(decoded.msg, CMSG_SIGNER_INFO_PARAM, 2, nullptr, &cb));
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_INVALID_INDEX), GetLastError());

  // A signer named by its key identifier verifies; the issuer-and-serial
  // lookup of the message functions does not apply to it.
  ASSERT_EQ(0, Openssl("cms -sign -binary -nosmimecap -noattr -keyid -md sha256 -outform DER -in content.bin "
                       "-signer alice.pem -inkey alice.key -out keyid.der"));
  Bytes keyid = Read("keyid.der");
  EXPECT_TRUE(VerifyDetached(keyid, content));
  EXPECT_EQ(CRYPT_E_SIGNER_NOT_FOUND, VerifyByDigest(keyid, content, CALG_SHA_256));

  // The signature must not carry its content, and the signer's certificate
  // must be inside.
  ASSERT_EQ(0, Openssl("cms -sign -binary -nodetach -outform DER -in content.bin -signer alice.pem "
                       "-inkey alice.key -out attached.der"));
  ASSERT_EQ(0, Openssl("cms -sign -binary -nocerts -outform DER -in content.bin -signer alice.pem "
                       "-inkey alice.key -out nocerts.der"));
  ASSERT_EQ(0, Openssl("cms -encrypt -des3 -binary -outform DER -in content.bin -out env.der alice.pem"));
  struct Row {
    const char* what;
    Bytes signature;
    HRESULT expected;
  };
  const Row rows[] = {
      {"attached", Read("attached.der"), CRYPT_E_UNEXPECTED_MSG_TYPE},
      {"no certificates", Read("nocerts.der"), CRYPT_E_SIGNER_NOT_FOUND},
      {"an envelope", Read("env.der"), CRYPT_E_UNEXPECTED_MSG_TYPE},
      {"not a message", ContentOf("MIIB"), CRYPT_E_ASN1_BADTAG},
  };
  for (const Row& row : rows) {
    EXPECT_FALSE(VerifyDetached(row.signature, content)) << row.what;
    EXPECT_EQ(static_cast<DWORD>(row.expected), GetLastError()) << row.what;
  }
  // An envelope still decodes as a message, but a signer count is not a parameter it has.
  Decoded envelope(Read("env.der"));
  EXPECT_EQ(CMSG_ENVELOPED, envelope.Dword(CMSG_TYPE_PARAM));
  EXPECT_FALSE(CryptMsgGetParam(envelope.msg, CMSG_SIGNER_COUNT_PARAM, 0, nullptr, &cb));
  EXPECT_EQ(static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE), GetLastError());
}

}  // namespace
