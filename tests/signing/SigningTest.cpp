// Signing and verification through the agent's operations, checked against
// the openssl command and OpenSSL's own SM2 verification.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/x509.h>

#include <cstdio>

#include "DataSigning.h"
#include "MessageSigningKernel.h"
#include "PKCS7SignedDataOperations.h"
#include "SigningFixture.h"
#include "paxlet/OpenSslPtr.h"
#include "paxlet/Utf.h"

using signtest::Base64;
using signtest::Tlv;
using signtest::U16;

namespace {

// Turns numeric OID text into its full DER element, with tag and length. Flag 1 makes OBJ_txt2obj
// accept only dotted numbers. The first i2d call, with a null output, only sizes the buffer; the
// second writes into it.
std::string Oid(const char* pszOid) {
  ossl::Asn1ObjectPtr obj(OBJ_txt2obj(pszOid, 1));
  const int n = i2d_ASN1_OBJECT(obj.get(), nullptr);
  std::string der(n, '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(&der[0]);
  i2d_ASN1_OBJECT(obj.get(), &p);
  return der;
}
// An AlgorithmIdentifier SEQUENCE holding the OID followed by a DER NULL parameter, the form every
// expected layout here uses.
std::string AlgId(const char* pszOid) { return Tlv(0x30, Oid(pszOid) + std::string("\x05\x00", 2)); }

// The whole detached SignedData the system promises, rebuilt here from the
// certificate and the signature value, so the produced bytes are compared
// with the layout as a whole.
std::string ExpectedSignedData(bool bSm2, const pkitest::Issued& signer, const char* pszDigestOid,
                               const char* pszSignatureOid, const std::string& encryptedDigest) {
  // Issuer name and serial come from the certificate itself, so the expected issuerAndSerialNumber
  // matches byte for byte.
  X509* cert = signer.cert.get();
  unsigned char* pIssuer = nullptr;
  const int nIssuer = i2d_X509_NAME(X509_get_issuer_name(cert), &pIssuer);
  ossl::BufferPtr issuerOwned(pIssuer);
  std::string issuer(reinterpret_cast<char*>(pIssuer), nIssuer);
  unsigned char* pSerial = nullptr;
  const int nSerial = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &pSerial);
  ossl::BufferPtr serialOwned(pSerial);
  const std::string serial(reinterpret_cast<char*>(pSerial), nSerial);
  // A SignerInfo with version, issuerAndSerialNumber, digest algorithm, signature algorithm, and
  // the encryptedDigest element passed in whole with its tag and length. It has no attributes.
  const std::string signerInfo = Tlv(0x30, std::string("\x02\x01\x01", 3) + Tlv(0x30, issuer + serial) +
                                               AlgId(pszDigestOid) + AlgId(pszSignatureOid) + encryptedDigest);
  // Holds the digest algorithms SET, a content type with no content (so detached), the signer
  // certificate in [0], and a SignerInfos SET with one element. bSm2 only switches the
  // content-type OIDs.
  const std::string signedData =
      Tlv(0x30, std::string("\x02\x01\x01", 3) + Tlv(0x31, AlgId(pszDigestOid)) +
                    Tlv(0x30, Oid(bSm2 ? "1.2.156.10197.6.1.4.2.1" : "1.2.840.113549.1.7.1")) +
                    Tlv(0xA0, signtest::Bytes(signer.Der())) + Tlv(0x31, signerInfo));
  // The outer ContentInfo wraps SignedData in an explicit [0] tag.
  return Tlv(0x30, Oid(bSm2 ? "1.2.156.10197.6.1.4.2.2" : "1.2.840.113549.1.7.2") + Tlv(0xA0, signedData));
}

// The last primitive element in document order: the encryptedDigest of
// the one SignerInfo.
bool LastLeaf(const unsigned char* p, const unsigned char* end, std::string* pOut) {
  // Walks the elements in turn and enters constructed ones recursively. Every primitive overwrites
  // *pOut with its full encoding from tag to end, so the value left is the last one met.
  while (p < end) {
    const unsigned char* start = p;
    long len = 0;
    int tag = 0, cls = 0;
    const int ret = ASN1_get_object(&p, &len, &tag, &cls, end - p);
    // The 0x80 bit of the return marks a parse error, such as a length running past end.
    if (ret & 0x80) return false;
    if (ret & V_ASN1_CONSTRUCTED) {
      // The inner walk is bounded by this element's content; p then skips that content below.
      if (!LastLeaf(p, p + len, pOut)) return false;
    } else {
      pOut->assign(reinterpret_cast<const char*>(start), (p + len) - start);
    }
    p += len;
  }
  return true;
}
// In the layouts built here, SignerInfos come last and the encryptedDigest closes the SignerInfo.
// An empty result means the parse failed.
std::string EncryptedDigestOf(const std::string& der) {
  std::string last;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return LastLeaf(p, p + der.size(), &last) ? last : std::string();
}

// r and s of an SM2 encryptedDigest, 04 L 30 L 02 Lr r 02 Ls s with every
// length in one octet, as their content octets; false for another shape.
bool SplitSm2Digest(const std::string& digest, std::string* pR, std::string* pS) {
  // Every length must fit in one octet. If r and s are 33 octets each, their two INTEGERs take 70
  // octets, giving 30 46 and 04 48 and 74 octets in all.
  if (digest.size() < 8 || digest[0] != '\x04' || size_t{static_cast<unsigned char>(digest[1])} != digest.size() - 2 ||
      digest[2] != '\x30' || size_t{static_cast<unsigned char>(digest[3])} != digest.size() - 4) {
    return false;
  }
  size_t i = 4;
  // Reads r, then s, each as 02 n followed by n content octets. A long-form length (n >= 0x80) or
  // a read past the end fails.
  for (std::string* pOut : {pR, pS}) {
    if (i + 2 > digest.size() || digest[i] != '\x02') return false;
    const size_t n = static_cast<unsigned char>(digest[i + 1]);
    if (n >= 0x80 || i + 2 + n > digest.size()) return false;
    pOut->assign(digest, i + 2, n);
    i += 2 + n;
  }
  // Any octets left after s make the shape invalid.
  return i == digest.size();
}

// A non-negative INTEGER's content in DER: at least one octet, no leading
// zero octet unless the next one's top bit is set.
bool IsMinimalUnsigned(const std::string& v) {
  // For example, 7F and 00 80 pass, 80 fails because it reads as negative, and 00 7F fails because
  // the zero is redundant.
  if (v.empty() || static_cast<unsigned char>(v[0]) >= 0x80) return false;
  return !(v.size() > 1 && v[0] == '\0' && static_cast<unsigned char>(v[1]) < 0x80);
}

// Runs openssl cms -verify with the content file. -noverify skips the certificate chain so only
// the signature is judged, and -binary keeps the content octets unchanged.
bool OpenSslVerifies(const std::string& dir, const std::string& der, const std::string& contentPath) {
  pkitest::WriteFile(dir + "/sig.der", der);
  return signtest::Run("openssl cms -verify -binary -inform DER -in '" + dir + "/sig.der' -content '" + contentPath +
                       "' -noverify -out /dev/null 2>/dev/null") == 0;
}

TEST_F(SigningTest, RsaMessageSignatureHasTheLayoutAndOpenSslAcceptsIt) {
  const pkitest::Issued alice = AddRsaSigner();
  CCryptoAgent agent;
  Select(agent, false);
  // Each row pairs the hash name given to the agent with the digest and signature OIDs the output
  // must carry. The lowercase name is expected to be accepted like the others.
  struct Row {
    const char16_t* pwszHash;
    const char* pszDigestOid;
    const char* pszSignatureOid;
  } rows[] = {
      {u"SHA-1", "1.3.14.3.2.26", "1.2.840.113549.1.1.1"},
      {u"sha-256", "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11"},
      {u"SHA-384", "2.16.840.1.101.3.4.2.2", "1.2.840.113549.1.1.12"},
      {u"SHA-512", "2.16.840.1.101.3.4.2.3", "1.2.840.113549.1.1.13"},
  };
  // "abc" is signed as 61 62 63; Chinese text as its UTF-8 octets.
  const std::string strChinese = "\xE6\x8A\x95\xE6\xA0\x87\xE4\xB9\xA6 bid";
  for (const std::string& text : {std::string("abc"), strChinese}) {
    // message.txt is rewritten for each text, so openssl checks the same octets that the agent
    // signed.
    const std::string path = WriteData("message.txt", text);
    for (const Row& row : rows) {
      const std::string label = paxlet::Utf16ToUtf8(row.pwszHash) + " over " + text;
      const std::string der = SignMessage(agent, U16(text), row.pwszHash);
      ASSERT_FALSE(der.empty()) << label;
      const std::string digest = EncryptedDigestOf(der);
      ASSERT_EQ(4u + 256u, digest.size()) << label;  // 04 82 01 00 + a 2048-bit signature
      // Comparing whole encodings catches any change in element order, lengths or extra fields,
      // not only a wrong signature value.
      EXPECT_EQ(ExpectedSignedData(false, alice, row.pszDigestOid, row.pszSignatureOid, digest), der) << label;
      EXPECT_TRUE(OpenSslVerifies(m_home, der, path)) << label;
      EXPECT_EQ(ORVA_OK, VerifyMessage(agent, der, U16(text))) << label;
      // One appended character must turn the result into a bad signature, not a format error.
      EXPECT_EQ(NTE_BAD_SIGNATURE, VerifyMessage(agent, der, U16(text + "!"))) << label;
    }
  }
}

TEST_F(SigningTest, SignMsgRefusals) {
  CCryptoAgent agent;
  struct Row {
    const char* pszCase;
    const char16_t* pwszSource;
    const char16_t* pwszHash;
    VARIANT_BOOL bWithSource;
    HRESULT hExpected;
  };
  // With nothing selected, an attached request still gets E_INVALIDARG. So the argument checks run
  // before the certificate check.
  const Row before[] = {
      {"nothing selected", u"abc", u"SHA-256", VARIANT_FALSE, ORVA_E_CERT_NOT_READY},
      {"attached asked, nothing selected", u"abc", u"SHA-256", VARIANT_TRUE, E_INVALIDARG},
  };
  // After selection, every row is refused by an argument or algorithm check. MD5 and SM3 are not
  // accepted hash names for an RSA signer.
  const Row after[] = {
      {"attached asked", u"abc", u"SHA-256", VARIANT_TRUE, E_INVALIDARG},
      {"empty text", u"", u"SHA-256", VARIANT_FALSE, E_INVALIDARG},
      {"null text", nullptr, u"SHA-256", VARIANT_FALSE, E_INVALIDARG},
      {"RSA without a hash name", u"abc", u"", VARIANT_FALSE, E_INVALIDARG},
      {"RSA with MD5", u"abc", u"MD5", VARIANT_FALSE, ORVA_E_INVALID_HASH_ALG},
      {"RSA with SM3", u"abc", u"SM3", VARIANT_FALSE, ORVA_E_INVALID_HASH_ALG},
  };
  auto check = [&agent](const Row& row) {
    paxlet::BStr signature;
    EXPECT_EQ(row.hExpected, agent.SignMsgPKCS7(row.pwszSource, row.pwszHash, row.bWithSource, &signature))
        << row.pszCase;
    // A refusal must leave no signature behind, and LastError must carry the same code.
    EXPECT_EQ(nullptr, signature.Get()) << row.pszCase;
    EXPECT_EQ(static_cast<DWORD>(row.hExpected), agent.LastError()) << row.pszCase;
  };
  for (const Row& row : before) check(row);
  AddRsaSigner();
  Select(agent, false);
  for (const Row& row : after) check(row);
}

TEST_F(SigningTest, Sm2MessageSignatureVerifiesWithOpenSsl) {
  const pkitest::Issued zhang = AddSm2Signer();
  CCryptoAgent agent;
  Select(agent, true);
  for (const std::string text : {"abc", "message digest", "\xE7\x94\xB5\xE5\xAD\x90\xE6\x8B\x9B\xE6\xA0\x87"}) {
    // The hash name is ignored for SM2.
    const std::string der = SignMessage(agent, U16(text), u"whatever");
    ASSERT_FALSE(der.empty());
    const std::string digest = EncryptedDigestOf(der);
    // The SM2 layout carries fixed digest and signature OIDs, whatever hash name was passed.
    EXPECT_EQ(ExpectedSignedData(true, zhang, "1.2.156.10197.1.401", "1.2.156.10197.1.301.1", digest), der);
    BYTE* pbRaw = nullptr;
    DWORD cbRaw = 0;
    // Pulls the signature out of the SignedData as r || s, the form OpenSslSm2Verify takes. The
    // other outputs are not requested, and pbRaw is freed with delete[].
    ASSERT_EQ(ORVA_OK, ParsePKCS7Signature(reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()),
                                           nullptr, nullptr, &pbRaw, &cbRaw, nullptr, nullptr));
    const std::string raw(reinterpret_cast<char*>(pbRaw), cbRaw);
    delete[] pbRaw;
    EXPECT_TRUE(signtest::OpenSslSm2Verify(zhang.key.get(), text, raw)) << text;
    // One extra space must fail in OpenSSL too, which shows the match above depends on the
    // message.
    EXPECT_FALSE(signtest::OpenSslSm2Verify(zhang.key.get(), text + " ", raw)) << text;
    EXPECT_EQ(ORVA_OK, VerifyMessage(agent, der, U16(text))) << text;
    EXPECT_EQ(NTE_BAD_SIGNATURE, VerifyMessage(agent, der, U16(text + " "))) << text;
  }
}

TEST_F(SigningTest, Sm2SignatureWithAShortValueIsMinimalDerAndOpenSslVerifiesItAsWritten) {
  const pkitest::Issued zhang = AddSm2Signer();
  zhang.WritePem(m_home + "/zhang.pem");
  ASSERT_EQ(0,
            signtest::Run("openssl x509 -in '" + m_home + "/zhang.pem' -pubkey -noout > '" + m_home + "/zhang.pub'"));
  CCryptoAgent agent;
  Select(agent, true);
  const std::string text = "bid price 1,000,000";
  const std::string path = WriteData("bid.txt", text);
  const std::string otherPath = WriteData("other.txt", text + "!");
  // openssl dgst over a file, given the encryptedDigest's content octets as
  // the signature file.
  auto dgstVerifies = [&](const std::string& signature, const std::string& file) {
    pkitest::WriteFile(m_home + "/sig.bin", signature);
    // distid passes the same ID as kDistId in the fixture, so OpenSSL computes the same Z value as
    // the signer.
    return signtest::Run("openssl dgst -sm3 -verify '" + m_home + "/zhang.pub' -sigopt distid:1234567812345678 " +
                         "-signature '" + m_home + "/sig.bin' '" + file + "' >/dev/null 2>&1") == 0;
  };

  // About one signature in 256 has r or s below 2^247, whose INTEGER is
  // shorter than 32 octets; 4,000 signatures all miss it with a chance of
  // about 1 in 6,000,000. Every signature on the way is minimal as well.
  std::string der, digest, r, s;
  int nTries = 0;
  for (; nTries < 4000; ++nTries) {
    // SM2 signatures differ on every call, so signing repeats. Each result is checked for shape
    // and for minimal INTEGERs before the loop looks for a short one.
    der = SignMessage(agent, U16(text), u"SM3");
    digest = EncryptedDigestOf(der);
    ASSERT_TRUE(SplitSm2Digest(digest, &r, &s)) << "signature " << nTries;
    ASSERT_TRUE(IsMinimalUnsigned(r)) << "r of " << r.size() << " octets, signature " << nTries;
    ASSERT_TRUE(IsMinimalUnsigned(s)) << "s of " << s.size() << " octets, signature " << nTries;
    // Stops at the first signature whose r or s content is under 32 octets.
    if (r.size() < 32 || s.size() < 32) break;
  }
  ASSERT_LT(nTries, 4000) << "no signature with a short r or s";
  EXPECT_EQ(ExpectedSignedData(true, zhang, "1.2.156.10197.1.401", "1.2.156.10197.1.301.1", digest), der);
  // Drops the OCTET STRING tag and its one-octet length, already confirmed by SplitSm2Digest,
  // leaving the SEQUENCE of r and s.
  const std::string content = digest.substr(2);

  // The content is exactly OpenSSL's DER of the same r and s.
  BYTE* pbRaw = nullptr;
  DWORD cbRaw = 0;
  ASSERT_EQ(ORVA_OK, ParsePKCS7Signature(reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()),
                                         nullptr, nullptr, &pbRaw, &cbRaw, nullptr, nullptr));
  const std::string raw(reinterpret_cast<char*>(pbRaw), cbRaw);
  delete[] pbRaw;
  ASSERT_EQ(64u, raw.size());
  // Re-encodes the same r and s through OpenSSL, whose i2d writes minimal INTEGERs. Equality then
  // shows that the agent wrote minimal DER.
  ossl::EcdsaSigPtr sig(ECDSA_SIG_new());
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* pDer = nullptr;
  const int nDer = i2d_ECDSA_SIG(sig.get(), &pDer);
  ossl::BufferPtr derOwner(pDer);
  ASSERT_GT(nDer, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pDer), nDer), content);

  // dgst reads the signature file as DER, so the content octets are checked exactly as the agent
  // wrote them.
  EXPECT_TRUE(dgstVerifies(content, path));
  EXPECT_FALSE(dgstVerifies(content, otherPath));
  EXPECT_EQ(ORVA_OK, VerifyMessage(agent, der, U16(text)));
  EXPECT_EQ(ORVA_OK, VerifyFile(agent, der, path));

  // The same signature in the form written before (each INTEGER 32 octets,
  // 33 with a sign octet, leading zeros kept) still verifies here, on both
  // paths; OpenSSL, a strict reader, refuses it.
  auto padded = [](const std::string& half) {
    return Tlv(0x02, (static_cast<unsigned char>(half[0]) >= 0x80 ? std::string(1, '\0') : std::string()) + half);
  };
  // Because r or s is short here, its 32-octet half begins with a zero octet, so this form must
  // differ from the minimal one.
  const std::string paddedContent = Tlv(0x30, padded(raw.substr(0, 32)) + padded(raw.substr(32)));
  ASSERT_NE(content, paddedContent);
  // The padded value sits in an otherwise identical SignedData, so only the INTEGER encoding
  // differs.
  const std::string paddedDer =
      ExpectedSignedData(true, zhang, "1.2.156.10197.1.401", "1.2.156.10197.1.301.1", Tlv(0x04, paddedContent));
  EXPECT_EQ(ORVA_OK, VerifyMessage(agent, paddedDer, U16(text)));
  EXPECT_EQ(ORVA_OK, VerifyFile(agent, paddedDer, path));
  EXPECT_EQ(NTE_BAD_SIGNATURE, VerifyMessage(agent, paddedDer, U16(text + "!")));
  EXPECT_FALSE(dgstVerifies(paddedContent, path));
}

TEST_F(SigningTest, OpenSslSm2SignaturesVerifyInEveryAcceptedForm) {
  const pkitest::Issued zhang = AddSm2Signer();
  const std::string message = "tender document";
  const std::string raw = signtest::OpenSslSm2Sign(zhang.key.get(), message);
  ASSERT_EQ(64u, raw.size());
  // Keeps leading zeros and prefixes a zero octet only when the top bit is set, so r and s get 32
  // or 33 content octets.
  auto integer = [](std::string v) {
    if (static_cast<unsigned char>(v[0]) >= 0x80) v.insert(v.begin(), '\0');
    return Tlv(0x02, v);
  };
  const std::string r = integer(raw.substr(0, 32)), s = integer(raw.substr(32));
  const std::string q1 = Tlv(0x30, r + s);
  const std::string cert = signtest::Bytes(zhang.Der());
  // A [0] block with one attribute (its type OID and a one-value SET), placed before the signature
  // algorithm in a SignerInfo tail.
  const std::string attributes =
      Tlv(0xA0, Tlv(0x30, Oid("1.2.840.113549.1.9.3") + Tlv(0x31, Oid("1.2.156.10197.6.1.4.2.1"))));
  // Builds a SignedData around any SignerInfo tail and certificate list. The serial is written as
  // the three octets AddSm2Signer uses by default, so it matches only zhang's certificate.
  auto build = [&](const std::string& signerTail, const std::string& certs, const char* pszOuter) {
    X509* x = zhang.cert.get();
    unsigned char* pIssuer = nullptr;
    const int n = i2d_X509_NAME(X509_get_issuer_name(x), &pIssuer);
    ossl::BufferPtr issuerOwned(pIssuer);
    std::string issuer(reinterpret_cast<char*>(pIssuer), n);
    const std::string signerInfo =
        Tlv(0x30, std::string("\x02\x01\x01", 3) + Tlv(0x30, issuer + Tlv(0x02, std::string("\x00\x80\xA1", 3))) +
                      AlgId("1.2.156.10197.1.401") + signerTail);
    const std::string signedData =
        Tlv(0x30, std::string("\x02\x01\x01", 3) + Tlv(0x31, AlgId("1.2.156.10197.1.401")) +
                      Tlv(0x30, Oid("1.2.156.10197.6.1.4.2.1")) + Tlv(0xA0, certs) + Tlv(0x31, signerInfo));
    return Tlv(0x30, Oid(pszOuter) + Tlv(0xA0, signedData));
  };
  const char* kSm2 = "1.2.156.10197.6.1.4.2.2";
  const std::string sm2Alg = AlgId("1.2.156.10197.1.301.1");
  pkitest::CertSpec otherSpec;
  otherSpec.alg = pkitest::KeyAlg::Sm2;
  otherSpec.serial = {0x55};
  // A second SM2 certificate with another serial. It is used to find the signer among several
  // certificates and to fail when the signer is absent.
  const std::string other = signtest::Bytes(pkitest::IssueSelfSigned(otherSpec).Der());
  std::string shortR = raw.substr(0, 32);
  // Dropping five of the 32 octets leaves 27, a length the agent is expected to refuse for an SM2
  // INTEGER.
  shortR = shortR.substr(5);  // 27 octets

  // The first five rows are accepted wrappings and placements. The last four expect a bad
  // signature when no certificate matches the serial, or a format error.
  struct Row {
    const char* pszCase;
    std::string der;
    HRESULT hExpected;
  } rows[] = {
      {"OCTET STRING holding SEQUENCE", build(sm2Alg + Tlv(0x04, q1), cert, kSm2), ORVA_OK},
      {"SEQUENCE of r and s", build(sm2Alg + q1, cert, kSm2), ORVA_OK},
      {"two INTEGERs", build(sm2Alg + r + s, cert, kSm2), ORVA_OK},
      {"after authenticated attributes", build(attributes + sm2Alg + Tlv(0x04, q1), cert, kSm2), ORVA_OK},
      {"signer found among two certificates", build(sm2Alg + Tlv(0x04, q1), other + cert, kSm2), ORVA_OK},
      {"no certificate with the signer's serial", build(sm2Alg + Tlv(0x04, q1), other + other, kSm2),
       NTE_BAD_SIGNATURE},
      {"r of 27 octets", build(sm2Alg + Tlv(0x30, Tlv(0x02, shortR) + s), cert, kSm2), ORVA_E_INVALID_PKCS7_FORMAT},
      {"OCTET STRING of the wrong size", build(sm2Alg + Tlv(0x04, raw), cert, kSm2), ORVA_E_INVALID_PKCS7_FORMAT},
      {"three INTEGERs", build(sm2Alg + r + s + r, cert, kSm2), ORVA_E_INVALID_PKCS7_FORMAT},
  };
  CCryptoAgent agent;
  for (const Row& row : rows) {
    EXPECT_EQ(row.hExpected, VerifyMessage(agent, row.der, U16(message))) << row.pszCase;
  }
  // Under the PKCS#7 content type the OCTET STRING holds r || s as it is;
  // the agent sends that type to the RSA path, so it is read one level down.
  const std::string pkcs7 = build(sm2Alg + Tlv(0x04, raw), cert, "1.2.840.113549.1.7.2");
  EXPECT_EQ(ORVA_OK, VerifySignature_DERPKCS7Detached(reinterpret_cast<const BYTE*>(message.data()), message.size(),
                                                      reinterpret_cast<const BYTE*>(pkcs7.data()),
                                                      static_cast<DWORD>(pkcs7.size()), nullptr, nullptr));
  // 63 octets of r || s under the PKCS#7 type fail in this routine with ERROR_INVALID_PARAMETER,
  // not a format code.
  const std::string pkcs7Short = build(sm2Alg + Tlv(0x04, raw.substr(1)), cert, "1.2.840.113549.1.7.2");
  EXPECT_EQ(static_cast<HRESULT>(ERROR_INVALID_PARAMETER),
            VerifySignature_DERPKCS7Detached(reinterpret_cast<const BYTE*>(message.data()), message.size(),
                                             reinterpret_cast<const BYTE*>(pkcs7Short.data()),
                                             static_cast<DWORD>(pkcs7Short.size()), nullptr, nullptr));
}

TEST_F(SigningTest, AttachedSm2SignatureIsRefusedOnBothPaths) {
  const pkitest::Issued zhang = AddSm2Signer();
  paxlet::CertContextRef cert = Context(zhang);
  const std::string message = "attached";
  const std::string raw = signtest::OpenSslSm2Sign(zhang.key.get(), message);
  BYTE* pbEncoded = nullptr;
  DWORD cbEncoded = 0;
  // Encodes OpenSSL's r || s with the library's own SM2 encoder. An attached SignedData is then
  // built with the message embedded.
  ASSERT_EQ(ORVA_OK, SM2EncodeRawSignature(&pbEncoded, &cbEncoded, reinterpret_cast<const BYTE*>(raw.data()), 64));
  std::unique_ptr<BYTE[]> encoded(pbEncoded);
  paxlet::BStr signature;
  ASSERT_EQ(ORVA_OK,
            SM2EncapsulatePKCS7(&signature, nullptr, cert.Get(), pbEncoded, cbEncoded,
                                reinterpret_cast<const BYTE*>(message.data()), static_cast<DWORD>(message.size())));
  const std::string der = signtest::Unbase64(std::u16string(signature.View()));
  CCryptoAgent agent;
  // The embedded content is refused as a format error on the message path and the file path alike.
  EXPECT_EQ(ORVA_E_INVALID_PKCS7_FORMAT, VerifyMessage(agent, der, U16(message)));
  EXPECT_EQ(ORVA_E_INVALID_PKCS7_FORMAT, VerifyFile(agent, der, WriteData("attached.txt", message)));
}

TEST_F(SigningTest, OpenSslRsaSignaturesVerify) {
  const pkitest::Issued alice = AddRsaSigner("Alice");
  const pkitest::Issued bob = AddRsaSigner("Bob", {0x02});
  alice.WritePem(m_home + "/alice.pem");
  alice.WriteKeyPem(m_home + "/alice.key");
  bob.WritePem(m_home + "/bob.pem");
  bob.WriteKeyPem(m_home + "/bob.key");
  const std::string text = "bid price 1,000,000";
  const std::string path = WriteData("bid.txt", text);
  auto opensslSign = [&](const std::string& options) {
    const std::string out = m_home + "/openssl.der";
    // -binary stops openssl from translating line endings, so the signed octets equal the file's
    // octets.
    EXPECT_EQ(0, signtest::Run("openssl cms -sign -binary -outform DER -in '" + path + "' -out '" + out + "' " +
                               options + " 2>/dev/null"))
        << options;
    return signtest::ReadFile(out);
  };
  // -signer and -inkey name a certificate and its key; giving two pairs produces two SignerInfos.
  const std::string alicePair = "-signer '" + m_home + "/alice.pem' -inkey '" + m_home + "/alice.key'";
  const std::string bobPair = "-signer '" + m_home + "/bob.pem' -inkey '" + m_home + "/bob.key'";
  // The file path refuses two cases that the message path accepts. Signed attributes give a bad
  // signature there, and a second signer gives ORVA_E_TOO_MANY_SIGNERS.
  struct Row {
    const char* pszCase;
    std::string options;
    HRESULT hMessage;
    HRESULT hFile;
  } rows[] = {
      {"no attributes, SHA-256", "-nosmimecap -noattr -md sha256 " + alicePair, ORVA_OK, ORVA_OK},
      {"no attributes, SHA-1", "-nosmimecap -noattr -md sha1 " + alicePair, ORVA_OK, ORVA_OK},
      {"no attributes, SHA-512", "-nosmimecap -noattr -md sha512 " + alicePair, ORVA_OK, ORVA_OK},
      {"signed attributes", "-md sha256 " + alicePair, ORVA_OK, NTE_BAD_SIGNATURE},
      {"two signers", "-nosmimecap -noattr -md sha256 " + alicePair + " " + bobPair, ORVA_OK, ORVA_E_TOO_MANY_SIGNERS},
  };
  CCryptoAgent agent;
  for (const Row& row : rows) {
    const std::string der = opensslSign(row.options);
    ASSERT_FALSE(der.empty()) << row.pszCase;
    EXPECT_EQ(row.hMessage, VerifyMessage(agent, der, U16(text))) << row.pszCase;
    EXPECT_EQ(row.hFile, VerifyFile(agent, der, path)) << row.pszCase;
  }
}

TEST_F(SigningTest, FilesSignAndVerifyForBothFamilies) {
  const pkitest::Issued alice = AddRsaSigner();
  AddSm2Signer();
  // Sizes around the 16 KiB block.
  for (const size_t nSize : {size_t{1}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{100000}}) {
    std::string data(nSize, '\0');
    // The pattern i*7+3 gives varying octets: octet 0 is 3, octet 1 is 10.
    for (size_t i = 0; i < nSize; ++i) data[i] = static_cast<char>(i * 7 + 3);
    const std::string path = WriteData("data-" + std::to_string(nSize) + ".bin", data);
    for (const bool bSm2 : {false, true}) {
      const std::string label = (bSm2 ? "SM2 " : "RSA ") + std::to_string(nSize);
      // A new agent for each family, so each one signs with a freshly selected certificate.
      CCryptoAgent agent;
      Select(agent, bSm2);
      const std::string der = SignFile(agent, path);
      ASSERT_FALSE(der.empty()) << label;
      if (!bSm2) {
        EXPECT_TRUE(OpenSslVerifies(m_home, der, path)) << label;
      }
      EXPECT_EQ(ORVA_OK, VerifyFile(agent, der, path)) << label;
      // A message holding the same octets verifies with the file's signature.
      if (nSize == 1) {
        // With one octet the data is 0x03, which is ASCII, so U16 keeps it as the same single
        // octet on the message path.
        EXPECT_EQ(ORVA_OK, VerifyMessage(agent, der, U16(data.substr(0, 1)))) << label;
      }
      std::string changed = data;
      // Flips the lowest bit of the final octet, which is read last.
      changed[nSize - 1] ^= 1;
      const std::string changedPath = WriteData("changed.bin", changed);
      EXPECT_EQ(NTE_BAD_SIGNATURE, VerifyFile(agent, der, changedPath)) << label;
    }
  }
}

TEST_F(SigningTest, FileRefusals) {
  AddRsaSigner();
  CCryptoAgent agent;
  const std::string good = WriteData("good.txt", "content");
  const std::string empty = WriteData("empty.txt", "");
  const std::string script = WriteData("run.bat", "echo");
  paxlet::BStr rsaSignature;
  {
    // A separate agent makes a valid signature of good.txt. The main agent stays unselected for
    // the ORVA_E_CERT_NOT_READY check below.
    CCryptoAgent rsa;
    Select(rsa, false);
    ASSERT_EQ(ORVA_OK, rsa.SignFilePKCS7Detached(U16(good).c_str(), u"SHA-256", &rsaSignature));
  }
  const std::u16string strSignature(rsaSignature.View());
  struct Row {
    const char* pszCase;
    std::string path;
    const char16_t* pwszHash;
    HRESULT hSign;
    HRESULT hVerify;
  } rows[] = {
      {"empty path", "", u"SHA-256", E_INVALIDARG, E_INVALIDARG},
      {"missing file", m_home + "/missing.txt", u"SHA-256", NormalizeResultCode(ERROR_FILE_NOT_FOUND),
       NormalizeResultCode(ERROR_FILE_NOT_FOUND)},
      {"empty file", empty, u"SHA-256", ORVA_E_EMPTY_FILE, ORVA_E_EMPTY_FILE},
      {"script file", script, u"SHA-256", ORVA_E_MALICIOUS_PATH, ORVA_E_MALICIOUS_PATH},
      {"system folder", "/etc/hostname", u"SHA-256", ORVA_E_MALICIOUS_PATH, ORVA_E_MALICIOUS_PATH},
      {"unknown hash", good, u"SHA-3", ORVA_E_INVALID_HASH_ALG, ORVA_OK},
  };
  paxlet::BStr signature;
  EXPECT_EQ(ORVA_E_CERT_NOT_READY, agent.SignFilePKCS7Detached(U16(good).c_str(), u"SHA-256", &signature));
  Select(agent, false);
  for (const Row& row : rows) {
    // The same BStr is reused, and each refusal must leave it null.
    EXPECT_EQ(row.hSign, agent.SignFilePKCS7Detached(U16(row.path).c_str(), row.pwszHash, &signature)) << row.pszCase;
    EXPECT_EQ(nullptr, signature.Get()) << row.pszCase;
    VARIANT_BOOL bResult = VARIANT_TRUE;
    // Verifies the good.txt signature against each row's path, so only the path decides the verify
    // result.
    EXPECT_EQ(row.hVerify,
              agent.VerifyFileSignaturePKCS7Detached(strSignature.c_str(), U16(row.path).c_str(), &bResult))
        << row.pszCase;
    EXPECT_EQ(static_cast<DWORD>(row.hVerify), agent.LastError()) << row.pszCase;
  }
}

TEST_F(SigningTest, EmptyFileIsSignedBelowThePathCheck) {
  // The path check refuses empty files for the operations; the signing
  // routine itself hashes no octets and still signs.
  const pkitest::Issued alice = AddRsaSigner();
  paxlet::CertContextRef cert;
  {
    paxlet::CertStoreRef store(CertOpenSystemStore(0, u"MY"));
    // The store is open only long enough to take its first certificate, the one AddRsaSigner put
    // into MY.
    cert.Reset(CertEnumCertificatesInStore(store.Get(), nullptr));
  }
  ASSERT_TRUE(cert);
  const std::string empty = WriteData("empty.dat", "");
  paxlet::BStr signature;
  // Calls the signing routine directly, below the agent's path checks, choosing SHA-256 by its
  // CALG constant.
  ASSERT_EQ(ORVA_OK, ::SignFile(&signature, empty.c_str(), cert.Get(), CALG_SHA_256));
  const std::string der = signtest::Unbase64(std::u16string(signature.View()));
  // Both openssl and the library's own verifier accept a signature over zero octets.
  EXPECT_TRUE(OpenSslVerifies(m_home, der, empty));
  EXPECT_EQ(ORVA_OK, VerifyFileSignature(empty.c_str(), reinterpret_cast<const BYTE*>(der.data()),
                                         static_cast<DWORD>(der.size())));
}

TEST_F(SigningTest, VerificationRefusesOtherKinds) {
  const pkitest::Issued alice = AddRsaSigner();
  paxlet::CertContextRef cert = Context(alice);
  const std::string path = WriteData("doc.txt", "doc");
  // An RSA SignedData whose digest algorithm is MD2 (no signer can make one).
  BYTE* pbDer = nullptr;
  DWORD cbDer = 0;
  const BYTE abySignature[4] = {1, 2, 3, 4};
  // The signature octets are never reached: the file path must stop at the digest algorithm.
  const std::string digest = Tlv(0x04, std::string(reinterpret_cast<const char*>(abySignature), 4));
  // The fields are the outer type and content type, then the signer's certificate, digest OID,
  // signature OID and encryptedDigest element.
  SIGNED_DATA_FIELDS stFields{OID_PKCS7_SIGNED_DATA,
                              OID_PKCS7_DATA,
                              {cert.Get(), "1.2.840.113549.2.2", "1.2.840.113549.1.1.1",
                               reinterpret_cast<const BYTE*>(digest.data()), static_cast<DWORD>(digest.size())},
                              nullptr,
                              0};
  ASSERT_EQ(ORVA_OK, EncodeSignedData(&stFields, &pbDer, &cbDer));
  const std::string md2(reinterpret_cast<char*>(pbDer), cbDer);
  delete[] pbDer;
  // Minimal ContentInfos with an empty SEQUENCE as content, enough to reach the content-type
  // check.
  const std::string enveloped = Tlv(0x30, Oid("1.2.840.113549.1.7.3") + Tlv(0xA0, Tlv(0x30, "")));
  const std::string sm2Enveloped = Tlv(0x30, Oid("1.2.156.10197.6.1.4.2.3") + Tlv(0xA0, Tlv(0x30, "")));
  const std::string certificate = signtest::Bytes(alice.Der());
  struct Row {
    const char* pszCase;
    std::string der;
    HRESULT hMessage;
    HRESULT hFile;
  } rows[] = {
      {"envelopedData", enveloped, ORVA_E_INVALID_SIGN_TYPE, ORVA_E_INVALID_SIGN_TYPE},
      {"SM2 envelopedData", sm2Enveloped, ORVA_E_INVALID_SIGN_TYPE, ORVA_E_INVALID_SIGN_TYPE},
      {"a certificate", certificate, NormalizeResultCode(ERROR_INVALID_DATA), NormalizeResultCode(ERROR_INVALID_DATA)},
  };
  CCryptoAgent agent;
  // The file path reports the unsupported digest as NTE_BAD_ALGID; the message path is only
  // required to fail.
  EXPECT_EQ(NTE_BAD_ALGID, VerifyFile(agent, md2, path));
  EXPECT_NE(ORVA_OK, VerifyMessage(agent, md2, u"doc"));
  for (const Row& row : rows) {
    EXPECT_EQ(row.hMessage, VerifyMessage(agent, row.der, u"doc")) << row.pszCase;
    EXPECT_EQ(row.hFile, VerifyFile(agent, row.der, path)) << row.pszCase;
  }
  VARIANT_BOOL bResult = VARIANT_TRUE;
  // Empty signature text and empty message text are each refused as arguments, and bResult must
  // end up FALSE.
  EXPECT_EQ(E_INVALIDARG, agent.VerifyMsgSignaturePKCS7Detached(u"", u"doc", &bResult));
  EXPECT_EQ(E_INVALIDARG, agent.VerifyMsgSignaturePKCS7Detached(u"MIIB", u"", &bResult));
  EXPECT_EQ(VARIANT_FALSE, bResult);
}

TEST_F(SigningTest, FilesOfMoreThan2GiBAreHashedWhole) {
  // A sparse file: 2 GiB of holes and a tail; changing the last octet must
  // break the signature, so the tail past 2 GiB is covered.
  AddRsaSigner();
  const std::string path = m_home + "/large.bin";
  // 2147483648 is 2^31, one past the largest signed 32-bit value. The four tail octets therefore
  // sit at offsets 2147483648 to 2147483651.
  ASSERT_EQ(0, signtest::Run("truncate -s 2147483648 '" + path + "' && printf 'tail' >> '" + path + "'"));
  CCryptoAgent agent;
  Select(agent, false);
  const std::string der = SignFile(agent, path);
  ASSERT_FALSE(der.empty());
  EXPECT_EQ(ORVA_OK, VerifyFile(agent, der, path));
  // seek=2147483651 overwrites the final tail octet with X, so the signature must cover data past
  // offset 2^31.
  ASSERT_EQ(0, signtest::Run("printf 'X' | dd of='" + path + "' bs=1 seek=2147483651 conv=notrunc status=none"));
  EXPECT_EQ(NTE_BAD_SIGNATURE, VerifyFile(agent, der, path));
}

}  // namespace
