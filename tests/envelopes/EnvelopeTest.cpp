// SetEncryptCert, EncryptMsgCMSEnvelope and DecryptMsgCMSEnvelope through the
// agent, with the openssl command as the other side of every envelope.
#include <openssl/cms.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "Base64Utility.h"
#include "CMSEnvelopeOperations.h"
#include "CryptoAgent.h"
#include "CryptoErrors.h"
#include "DataEncryption.h"
#include "Fixture.h"
#include "MessageEncryption.h"
#include "PKCS7SignedDataOperations.h"
#include "paxlet/CryptMsg.h"
#include "paxlet/Profile.h"

namespace {

using paxlet::Bytes;
using pkitest::KeyAlg;

// The provider is named twice: the narrow form goes to SaveProvider and ImportKeyPair, and the
// wide form is the provider list given to DecryptMsgCMSEnvelope.
const char kSm2Provider[] = "Envelope Test SM2 Provider";
const char16_t kSm2ProviderW[] = u"Envelope Test SM2 Provider";
// Chinese, ASCII and a character outside the basic plane: the message
// crosses as UTF-8 inside the envelope.
const char16_t kMessage[] = u"Bid 标书 No. 7 \U0001F4E8 total 1,250,000";

// Base64 without line breaks. The length comes from cch, and the encoder's buffer is owned before
// the string is built, so it is freed afterwards.
std::string B64(const Bytes& bytes) {
  char* psz = nullptr;
  size_t cch = 0;
  EXPECT_EQ(ORVA_OK, Base64EncodeEx(BASE64_FLAG_NOCRLF, &psz, bytes.data(), bytes.size(), &cch));
  std::unique_ptr<char[]> owned(psz);
  return std::string(psz, cch);
}

// The Base64 text is narrowed to UTF-8 before decoding, and the decoder's buffer is freed once it
// has been copied.
Bytes Unb64(const std::u16string& text) {
  const std::string narrow = paxlet::Utf16ToUtf8(text);
  BYTE* pb = nullptr;
  size_t cb = 0;
  EXPECT_EQ(ORVA_OK, Base64DecodeEx(static_cast<int64_t>(narrow.size()), &pb, narrow.c_str(), &cb));
  std::unique_ptr<BYTE[]> owned(pb);
  return Bytes(pb, pb + cb);
}

// Writes two lowercase digits per octet, e.g. {0xB0, 0x01} gives "b001". It is used for key
// identifiers and for openssl's -K and -iv arguments.
std::string Hex(const uint8_t* pb, size_t cb) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < cb; ++i) s += {kDigits[pb[i] >> 4], kDigits[pb[i] & 15]};
  return s;
}

class EnvelopeTest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    // Every file openssl reads or writes lives in this directory, which Openssl enters before each
    // command.
    m_dir = m_home + "/work";
    ASSERT_EQ(0, std::system(("mkdir -p '" + m_dir + "'").c_str()));
    paxlet::ProviderInfo info;
    info.strName = kSm2Provider;
    ASSERT_EQ(S_OK, paxlet::SaveProvider(info));
  }

  // A recipient certificate with a key of its own.
  static pkitest::Issued Recipient(KeyAlg alg, const std::string& cn, int keyUsage = pkitest::kKeyEncipherment,
                                   bool withSkid = true, std::vector<uint8_t> skid = {}) {
    // Each recipient gets a fresh key. withSkid false leaves the subject key identifier out; a
    // non-empty skid is the identifier written, as the RSA test reads back b0b00102.
    auto key = pkitest::GenerateKey(alg);
    pkitest::CertSpec certSpec;
    certSpec.alg = alg;
    certSpec.key = key.get();
    certSpec.subject = {{"C", "CN"}, {"O", "Envelope Test"}, {"CN", cn}};
    certSpec.keyUsage = keyUsage;
    certSpec.withSubjectKeyId = withSkid;
    certSpec.subjectKeyId = std::move(skid);
    return pkitest::IssueSelfSigned(certSpec);
  }

  // An SM2 exchange key pair with its certificate in a container of the test provider.
  void PutInContainer(const pkitest::Issued& issued, const std::string& container) {
    Bytes der = issued.Der();
    // The pair goes in as an exchange key with its certificate, in the provider that the wide name
    // later lists for opening.
    ASSERT_EQ(S_OK, paxlet::ImportKeyPair(kSm2Provider, container, AT_KEYEXCHANGE, issued.key.get(), &der, true));
  }

  // SetEncryptCert takes the certificate as the Base64 of its DER, in UTF-16.
  static std::u16string CertText(const pkitest::Issued& issued) { return paxlet::Utf8ToUtf16(B64(issued.Der())); }

  // SetEncryptCert then EncryptMsgCMSEnvelope; the envelope text.
  static std::u16string Seal(CCryptoAgent& agent, const pkitest::Issued& recipient, const char16_t* pwszAlg,
                             const char16_t* pwszMessage = kMessage) {
    // Each step is only expected to succeed, so a failure is reported but the envelope text is
    // still returned.
    VARIANT_BOOL bSet = VARIANT_FALSE;
    EXPECT_EQ(ORVA_OK, agent.SetEncryptCert(CertText(recipient).c_str(), &bSet));
    EXPECT_EQ(VARIANT_TRUE, bSet);
    paxlet::BStr envelope;
    EXPECT_EQ(ORVA_OK, agent.EncryptMsgCMSEnvelope(pwszMessage, pwszAlg, &envelope));
    return std::u16string(envelope.View());
  }

  // DecryptMsgCMSEnvelope; the code, with the message in *pstrMessage.
  static HRESULT Open(CCryptoAgent& agent, const std::u16string& envelope, const char16_t* pwszList,
                      std::u16string* pstrMessage = nullptr) {
    paxlet::BStr message;
    // Every open, good or bad, is checked against the same rules: a non-null string, empty on
    // failure, and LastError equal to the code returned.
    const HRESULT hr = agent.DecryptMsgCMSEnvelope(envelope.c_str(), pwszList, &message);
    EXPECT_NE(nullptr, message.Get()) << "a string, empty on failure, is always handed out";
    if (hr != ORVA_OK) {
      EXPECT_EQ(0u, message.View().size());
    }
    EXPECT_EQ(static_cast<DWORD>(hr), agent.LastError());
    if (pstrMessage) *pstrMessage = std::u16string(message.View());
    return hr;
  }

  static DWORD ContentType(const std::u16string& envelope) {
    const std::string narrow = paxlet::Utf16ToUtf8(envelope);
    DWORD dwType = 0;
    // The content type is read from the Base64 envelope text itself, narrowed to UTF-8.
    EXPECT_EQ(ORVA_OK, GetPKCS7Type(narrow.c_str(), narrow.size(), &dwType));
    return dwType;
  }

  // The parts of an SM2 envelope: the SM2Cipher as written, the content
  // and the IV (all empty when the envelope does not decode).
  struct Sm2Parts {
    Bytes keyId, cipher, content, iv;
  };
  static Sm2Parts Parts(const Bytes& der) {
    BYTE *pbKeyId = nullptr, *pbKey = nullptr, *pbContent = nullptr, *pbIV = nullptr;
    DWORD cbKeyId = 0, cbKey = 0, cbContent = 0, cbIV = 0;
    // Only the key identifier, the SM2Cipher, the content and the IV are asked for; every other
    // output is passed as null.
    EXPECT_EQ(ORVA_OK,
              Decode_CMSEnvelopeData(&pbKeyId, &cbKeyId, der.data(), static_cast<DWORD>(der.size()), &pbKey, &cbKey,
                                     &pbContent, &cbContent, nullptr, nullptr, nullptr, nullptr, &pbIV, &cbIV));
    // Each buffer is owned at once, so it is freed whatever the decode filled in. A null buffer
    // leaves its part empty.
    std::unique_ptr<BYTE[]> keyId(pbKeyId), key(pbKey), content(pbContent), iv(pbIV);
    Sm2Parts parts;
    if (pbKeyId) parts.keyId.assign(pbKeyId, pbKeyId + cbKeyId);
    if (pbKey) parts.cipher.assign(pbKey, pbKey + cbKey);
    if (pbContent) parts.content.assign(pbContent, pbContent + cbContent);
    if (pbIV) parts.iv.assign(pbIV, pbIV + cbIV);
    return parts;
  }

  // OpenSSL's side of an SM2 envelope: openssl pkeyutl -decrypt on the
  // SM2Cipher exactly as written, then openssl enc -d -sm4-cbc on the
  // content. The opened text, empty when either step fails.
  std::string OpensslOpens(const Sm2Parts& parts, const std::string& keyFile) const {
    // Old outputs are removed first, so a failed step cannot leave a previous envelope's file
    // behind to be read.
    std::remove(Path("ck.bin").c_str());
    std::remove(Path("opened.txt").c_str());
    Write("key.der", parts.cipher);
    Write("content.bin", parts.content);
    // SM4 uses 16-octet blocks and 16-octet keys. An IV or content key of any other length counts
    // as a failure before openssl is run.
    if (parts.iv.size() != 16 || Openssl("pkeyutl -decrypt -inkey " + keyFile + " -in key.der -out ck.bin") != 0) {
      return "";
    }
    const std::string contentKey = Read("ck.bin");
    if (contentKey.size() != 16 ||
        Openssl("enc -d -sm4-cbc -K " + Hex(reinterpret_cast<const uint8_t*>(contentKey.data()), 16) + " -iv " +
                Hex(parts.iv.data(), parts.iv.size()) + " -in content.bin -out opened.txt") != 0) {
      return "";
    }
    return Read("opened.txt");
  }

  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  int Openssl(const std::string& args) const {
    // Running in m_dir lets the arguments name files relatively. openssl's messages are appended
    // to openssl.err instead of the test output.
    return std::system(("cd '" + m_dir + "' && openssl " + args + " 2>>openssl.err").c_str());
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    // A missing file reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void Write(const std::string& name, const Bytes& bytes) const {
    pkitest::WriteFile(Path(name), std::string(bytes.begin(), bytes.end()));
  }

  std::string m_dir;
};

TEST_F(EnvelopeTest, RsaEnvelopeOpensWithOpensslAndOpensslsOpensWithOurs) {
  // The identifier B0 B0 01 02 is looked for below in the envelope's recipient info.
  auto bob = Recipient(KeyAlg::Rsa, "Bob", pkitest::kKeyEncipherment, true, {0xB0, 0xB0, 0x01, 0x02});
  // With the key in the default software provider, the envelope opens with an empty or a null
  // provider list.
  AddToMy(bob, paxlet::kDefaultSoftwareProvider, "bob-exchange");
  bob.WritePem(Path("bob.pem"));
  bob.WriteKeyPem(Path("bob.key"));
  const std::string strUtf8 = paxlet::Utf16ToUtf8(kMessage);

  CCryptoAgent agent;
  const std::u16string envelope = Seal(agent, bob, u"3des");  // any case
  // The agent writes the Base64 envelope as a single line.
  EXPECT_EQ(std::u16string::npos, envelope.find_first_of(u"\r\n"));
  ASSERT_EQ(RSA_ENVELOPED_DATA, ContentType(envelope));
  std::u16string strOpened;
  // An RSA envelope opens here with an empty provider list; openssl's envelope below opens with a
  // null one.
  ASSERT_EQ(ORVA_OK, Open(agent, envelope, u"", &strOpened));
  EXPECT_EQ(kMessage, strOpened);

  // The recipient is named by subject key identifier, the content is Triple-DES.
  const Bytes der = Unb64(envelope);
  const unsigned char* p = der.data();
  // d2i_CMS_ContentInfo advances p past what it reads, and the CmsPtr frees the structure.
  ossl::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(cms);
  STACK_OF(CMS_RecipientInfo)* infos = CMS_get0_RecipientInfos(cms.get());
  ASSERT_EQ(1, sk_CMS_RecipientInfo_num(infos));
  ASN1_OCTET_STRING* keyId = nullptr;
  X509_NAME* issuer = nullptr;
  ASN1_INTEGER* serial = nullptr;
  // A key transport recipient is named either by key identifier or by issuer and serial. A
  // non-null keyId shows that the identifier form was written.
  ASSERT_EQ(1, CMS_RecipientInfo_ktri_get0_signer_id(sk_CMS_RecipientInfo_value(infos, 0), &keyId, &issuer, &serial));
  ASSERT_NE(nullptr, keyId);
  EXPECT_EQ("b0b00102", Hex(keyId->data, keyId->length));
  Write("ours.der", der);
  ASSERT_EQ(0, Openssl("cms -cmsout -print -inform DER -in ours.der -out ours.txt"));
  // The printed structure names the content cipher, which must be des-ede3-cbc.
  EXPECT_NE(std::string::npos, Read("ours.txt").find("des-ede3-cbc"));

  ASSERT_EQ(0, Openssl("cms -decrypt -inform DER -in ours.der -recip bob.pem -inkey bob.key -out opened.txt"));
  EXPECT_EQ(strUtf8, Read("opened.txt"));

  pkitest::WriteFile(Path("theirs.txt"), strUtf8);
  // -keyid makes openssl name the recipient by subject key identifier, and -binary keeps the UTF-8
  // bytes unchanged. The agent must read openssl's own encoding.
  ASSERT_EQ(0, Openssl("cms -encrypt -des3 -keyid -binary -in theirs.txt -outform DER -out theirs.der bob.pem"));
  const std::string theirs = Read("theirs.der");
  // openssl writes DER while the agent takes Base64 text, so the file is re-encoded first.
  ASSERT_EQ(ORVA_OK, Open(agent, paxlet::Utf8ToUtf16(B64(Bytes(theirs.begin(), theirs.end()))), nullptr, &strOpened));
  EXPECT_EQ(kMessage, strOpened);
}

TEST_F(EnvelopeTest, Sm2EnvelopeOpensThroughTheContainerAndWithOpensslSm2Decryption) {
  auto alice = Recipient(KeyAlg::Sm2, "Alice");
  PutInContainer(alice, "alice-exchange");
  alice.WriteKeyPem(Path("alice.key"));

  CCryptoAgent agent;
  // Each name, whether empty, "3DES" or "AES", yields an SM2 envelope that opens through the
  // container.
  for (const char16_t* pwszAlg : {u"", u"3DES", u"AES"}) {  // the name is not read for SM2
    const std::u16string envelope = Seal(agent, alice, pwszAlg);
    ASSERT_EQ(SM2_ENVELOPED_DATA, ContentType(envelope));
    std::u16string strOpened;
    ASSERT_EQ(ORVA_OK, Open(agent, envelope, kSm2ProviderW, &strOpened));
    EXPECT_EQ(kMessage, strOpened);
  }

  // OpenSSL opens the content key from the SM2Cipher and the content with
  // SM4-CBC, whatever the coordinates of this envelope.
  EXPECT_EQ(paxlet::Utf16ToUtf8(kMessage), OpensslOpens(Parts(Unb64(Seal(agent, alice, u""))), "alice.key"));
}

TEST_F(EnvelopeTest, Sm2EnvelopeWithAShortCoordinateIsMinimalDerAndOpensEverywhere) {
  auto alice = Recipient(KeyAlg::Sm2, "Alice");
  PutInContainer(alice, "alice-exchange");
  alice.WriteKeyPem(Path("alice.key"));
  const std::string strUtf8 = paxlet::Utf16ToUtf8(kMessage);
  // The content octets of x and y in an SM2Cipher, 30 L 02 Lx x 02 Ly y ...
  // with one-octet lengths (as for a 16-octet key).
  auto coordinates = [](const Bytes& cipher, Bytes* pX, Bytes* pY) {
    if (cipher.size() < 2 || cipher[0] != 0x30 || size_t{cipher[1]} != cipher.size() - 2) return false;
    size_t i = 2;
    for (Bytes* pOut : {pX, pY}) {
      // A length octet of 0x80 or more would be a long form, which this parser does not handle.
      if (i + 2 > cipher.size() || cipher[i] != 0x02 || cipher[i + 1] >= 0x80 || i + 2 + cipher[i + 1] > cipher.size())
        return false;
      pOut->assign(cipher.begin() + i + 2, cipher.begin() + i + 2 + cipher[i + 1]);
      // i moves past the tag, the length and the content to reach the next element.
      i += 2 + cipher[i + 1];
    }
    return true;
  };
  // A non-negative INTEGER in DER: no leading zero octet unless the next
  // octet's top bit is set.
  auto minimal = [](const Bytes& v) {
    // For example, {0x7F} and {0x00, 0x80} pass. {0x80} reads as negative and {0x00, 0x7F} has a
    // needless zero, so both fail.
    return !v.empty() && v[0] < 0x80 && !(v.size() > 1 && v[0] == 0 && v[1] < 0x80);
  };

  // About one envelope in 256 has an x or y of C1 below 2^247, whose
  // INTEGER is shorter than 32 octets; 4,000 envelopes all miss it with a
  // chance of about 1 in 6,000,000. Every envelope on the way is minimal too.
  CCryptoAgent agent;
  std::u16string envelope;
  Sm2Parts parts;
  Bytes x, y;
  int nTries = 0;
  // Each pass seals a new envelope. On a break, envelope and parts still hold the envelope with a
  // short coordinate.
  for (; nTries < 4000; ++nTries) {
    envelope = Seal(agent, alice, u"");
    parts = Parts(Unb64(envelope));
    ASSERT_TRUE(coordinates(parts.cipher, &x, &y)) << "envelope " << nTries;
    ASSERT_TRUE(minimal(x)) << "x of " << x.size() << " octets, envelope " << nTries;
    ASSERT_TRUE(minimal(y)) << "y of " << y.size() << " octets, envelope " << nTries;
    // A coordinate under 32 octets means the encoder dropped its leading zero octets.
    if (x.size() < 32 || y.size() < 32) break;
  }
  ASSERT_LT(nTries, 4000) << "no envelope with a short coordinate";
  // openssl must accept the short, minimal form.
  EXPECT_EQ(strUtf8, OpensslOpens(parts, "alice.key"));
  std::u16string strOpened;
  ASSERT_EQ(ORVA_OK, Open(agent, envelope, kSm2ProviderW, &strOpened));
  EXPECT_EQ(kMessage, strOpened);

  // The same envelope with the SM2Cipher in the form written before (each
  // coordinate 32 octets, 33 with a sign octet, leading zeros kept) still
  // opens here.
  BYTE* pbRaw = nullptr;
  DWORD cbRaw = 0;
  // The decoded SM2Cipher is 112 raw octets. The code below reads x at 0, y at 32, 16 octets at
  // 64, and the 32 octets at 80 that follow x and y in the written form.
  ASSERT_EQ(ORVA_OK, Decode_SM2Cipher(&pbRaw, &cbRaw, parts.cipher.data(), static_cast<DWORD>(parts.cipher.size())));
  std::unique_ptr<BYTE[]> raw(pbRaw);
  ASSERT_EQ(96u + 16u, cbRaw);
  auto tlv = [](BYTE byTag, const Bytes& value) {
    // Only one-octet lengths are written, and the ASSERT_LT below checks that this holds for the
    // whole body.
    Bytes out{byTag, static_cast<BYTE>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
  };
  auto padded = [&](const BYTE* pb) {
    // A 00 octet goes first when the top bit is set, and all 32 octets are kept, leading zeros
    // included. Each INTEGER is therefore 32 or 33 octets long.
    Bytes value(pb[0] & 0x80 ? 1 : 0, 0);
    value.insert(value.end(), pb, pb + 32);
    return tlv(0x02, value);
  };
  Bytes body = padded(pbRaw);
  for (const Bytes& element :
       {padded(pbRaw + 32), tlv(0x04, Bytes(pbRaw + 80, pbRaw + 112)), tlv(0x04, Bytes(pbRaw + 64, pbRaw + 80))}) {
    body.insert(body.end(), element.begin(), element.end());
  }
  ASSERT_LT(body.size(), 128u);
  Sm2Parts old = parts;
  old.cipher = tlv(0x30, body);
  // At least one coordinate was short, so the rebuilt SM2Cipher must differ from the one written.
  ASSERT_NE(parts.cipher, old.cipher);
  // The IV, wrapped as an OCTET STRING, is the first argument to Encode_CMSEnvelope.
  const Bytes parameters = tlv(0x04, parts.iv);
  BYTE* pbEnvelope = nullptr;
  DWORD cbEnvelope = 0;
  // The envelope is rebuilt with the same key identifier and content, so only the form of the
  // SM2Cipher differs.
  ASSERT_EQ(ORVA_OK, Encode_CMSEnvelope(parameters.data(), static_cast<DWORD>(parameters.size()), old.cipher.data(),
                                        static_cast<DWORD>(old.cipher.size()), old.keyId.data(),
                                        static_cast<DWORD>(old.keyId.size()), old.content.data(),
                                        static_cast<DWORD>(old.content.size()), &pbEnvelope, &cbEnvelope));
  std::unique_ptr<BYTE[]> oldEnvelope(pbEnvelope);
  strOpened.clear();
  ASSERT_EQ(ORVA_OK, Open(agent, paxlet::Utf8ToUtf16(B64(Bytes(pbEnvelope, pbEnvelope + cbEnvelope))), kSm2ProviderW,
                          &strOpened));
  EXPECT_EQ(kMessage, strOpened);
}

TEST_F(EnvelopeTest, SetEncryptCertChecksFamilyAndKeyUsageAndLeavesNoneOnFailure) {
  auto rsaData = Recipient(KeyAlg::Rsa, "Data only", pkitest::kDataEncipherment);
  auto sm2 = Recipient(KeyAlg::Sm2, "SM2 keyEnc");
  auto signOnly = Recipient(KeyAlg::Rsa, "Sign only", pkitest::kDigitalSignature);
  // A keyUsage of -1 gives a certificate with no key usage extension.
  auto noUsage = Recipient(KeyAlg::Rsa, "No usage", -1);
  const Bytes der = rsaData.Der();
  struct Row {
    const char* pszCase;
    std::u16string strCert;
    HRESULT hExpected;
  } rows[] = {
      {"RSA, dataEncipherment only", CertText(rsaData), ORVA_OK},
      {"SM2, keyEncipherment", CertText(sm2), ORVA_OK},
      {"digitalSignature only", CertText(signOnly), ORVA_E_INVALID_CERT_USAGE},
      {"no key usage extension", CertText(noUsage), ORVA_E_NO_KEY_USAGE},
      {"empty", u"", E_INVALIDARG},
      {"not a certificate", u"aGVsbG8gd29ybGQ=", MakeCode(0x8009310B)},
      {"truncated certificate", paxlet::Utf8ToUtf16(B64(Bytes(der.begin(), der.begin() + der.size() / 2))),
       MakeCode(0x8009310B)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pszCase);
    CCryptoAgent agent;
    VARIANT_BOOL bSet = VARIANT_FALSE;
    // Each row starts with a good certificate already set, so a failure must also clear that
    // certificate.
    ASSERT_EQ(ORVA_OK, agent.SetEncryptCert(CertText(sm2).c_str(), &bSet));  // one already set
    EXPECT_EQ(row.hExpected, agent.SetEncryptCert(row.strCert.c_str(), &bSet));
    EXPECT_EQ(static_cast<DWORD>(row.hExpected), agent.LastError());
    EXPECT_EQ(row.hExpected == ORVA_OK ? VARIANT_TRUE : VARIANT_FALSE, bSet);
    paxlet::BStr envelope;
    // The seal is only checked on failure, where no certificate may be left to seal for.
    const HRESULT hSeal = agent.EncryptMsgCMSEnvelope(u"m", u"3DES", &envelope);
    // A failed SetEncryptCert leaves no certificate behind.
    if (row.hExpected != ORVA_OK) {
      EXPECT_EQ(ORVA_E_CERT_NOT_READY, hSeal);
    }
  }
}

TEST_F(EnvelopeTest, EncryptMsgCMSEnvelopeInputsAndRecipients) {
  auto rsa = Recipient(KeyAlg::Rsa, "RSA");
  // SetEncryptCert accepts this certificate; only sealing asks for the subject key identifier.
  auto rsaNoSkid = Recipient(KeyAlg::Rsa, "RSA without key id", pkitest::kKeyEncipherment, false);
  auto sm2Data = Recipient(KeyAlg::Sm2, "SM2 dataEncipherment", pkitest::kDataEncipherment);
  struct Row {
    const char* pszCase;
    const pkitest::Issued* pRecipient;  // null: none set
    const char16_t* pwszMessage;
    const char16_t* pwszAlg;
    HRESULT hExpected;
  } rows[] = {
      {"no certificate", nullptr, u"m", u"3DES", ORVA_E_CERT_NOT_READY},
      {"empty message", &rsa, u"", u"3DES", E_INVALIDARG},
      {"null message", &rsa, nullptr, u"3DES", E_INVALIDARG},
      {"RSA with AES", &rsa, u"m", u"AES", E_INVALIDARG},
      {"RSA with RC4", &rsa, u"m", u"RC4", E_INVALIDARG},
      {"RSA with no name", &rsa, u"m", u"", E_INVALIDARG},
      {"RSA with null name", &rsa, u"m", nullptr, E_INVALIDARG},
      {"RSA without subject key identifier", &rsaNoSkid, u"m", u"3DES", ORVA_E_NO_SUBJECT_KEY_ID},
      // The page may set it, but an SM2 envelope's key needs keyEncipherment.
      {"SM2 with dataEncipherment only", &sm2Data, u"m", u"", ORVA_E_INVALID_CERT_USAGE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pszCase);
    CCryptoAgent agent;
    VARIANT_BOOL bSet = VARIANT_FALSE;
    // A null recipient leaves the agent with no certificate at all.
    if (row.pRecipient) {
      ASSERT_EQ(ORVA_OK, agent.SetEncryptCert(CertText(*row.pRecipient).c_str(), &bSet));
    }
    paxlet::BStr envelope;
    EXPECT_EQ(row.hExpected, agent.EncryptMsgCMSEnvelope(row.pwszMessage, row.pwszAlg, &envelope));
    EXPECT_EQ(static_cast<DWORD>(row.hExpected), agent.LastError());
    // On every failure the output is a non-null, empty string.
    ASSERT_NE(nullptr, envelope.Get());
    EXPECT_EQ(0u, envelope.View().size());
  }
}

// Flips one octet of a DER envelope found by a pattern (first match).
std::u16string Patched(const Bytes& der, const Bytes& from, const Bytes& to) {
  // The copy is patched, not der. to overwrites to.size() octets at the first match; a missing
  // pattern fails the expectation and returns the envelope unchanged.
  Bytes copy = der;
  auto it = std::search(copy.begin(), copy.end(), from.begin(), from.end());
  EXPECT_NE(copy.end(), it);
  if (it != copy.end()) std::copy(to.begin(), to.end(), it);
  return paxlet::Utf8ToUtf16(B64(copy));
}

TEST_F(EnvelopeTest, DecryptMsgCMSEnvelopeRefusesBadInputWithItsCode) {
  auto alice = Recipient(KeyAlg::Sm2, "Alice");
  PutInContainer(alice, "alice-exchange");
  auto bob = Recipient(KeyAlg::Rsa, "Bob");
  AddToMy(bob, paxlet::kDefaultSoftwareProvider, "bob-exchange");
  // Carol's SM2 key is in the test provider; her RSA key in a container but
  // her certificate not in the store.
  auto carolSm2 = Recipient(KeyAlg::Sm2, "Carol SM2");
  PutInContainer(carolSm2, "carol-exchange");
  auto carolRsa = Recipient(KeyAlg::Rsa, "Carol RSA");
  PutInContainer(carolRsa, "carol-rsa");
  // Dave's certificate names Eve's key identifier; Eve's container holds another key.
  auto dave = Recipient(KeyAlg::Sm2, "Dave", pkitest::kKeyEncipherment, true, {0xDA, 0x7E});
  auto eve = Recipient(KeyAlg::Sm2, "Eve", pkitest::kKeyEncipherment, true, {0xDA, 0x7E});
  PutInContainer(eve, "eve-exchange");
  // Two containers answering to one key identifier.
  auto twin1 = Recipient(KeyAlg::Sm2, "Twin 1", pkitest::kKeyEncipherment, true, {0x77, 0x01});
  auto twin2 = Recipient(KeyAlg::Sm2, "Twin 2", pkitest::kKeyEncipherment, true, {0x77, 0x01});
  PutInContainer(twin1, "twin-1");
  PutInContainer(twin2, "twin-2");

  CCryptoAgent agent;
  // The good envelopes are sealed before the bad rows, so they can be reopened at the end.
  const std::u16string sm2 = Seal(agent, alice, u"");
  const std::u16string rsa = Seal(agent, bob, u"3DES");
  const Bytes sm2Der = Unb64(sm2), rsaDer = Unb64(rsa);
  // Keeps the first n octets and re-encodes them as Base64 text.
  auto cut = [](const Bytes& der, size_t n) { return paxlet::Utf8ToUtf16(B64(Bytes(der.begin(), der.begin() + n))); };
  // The envelope ends with the SM4-CBC content. Turning the padding octet
  // into 0 (through the block before it) makes the padding wrong for sure.
  const size_t cbUtf8 = paxlet::Utf16ToUtf8(kMessage).size();
  Bytes sm2BadPad = sm2Der;
  // In CBC, flipping an octet of the second-last block flips the same octet of the last plain
  // block. The padding octet equals 16 minus the length mod 16, so XOR with it makes that octet 0:
  // for 45 UTF-8 octets the padding value is 3, and 3 XOR 3 is 0.
  sm2BadPad[sm2BadPad.size() - 1 - SM4_BLOCK_SIZE] ^= static_cast<uint8_t>(SM4_BLOCK_SIZE - cbUtf8 % SM4_BLOCK_SIZE);
  // One octet of C3 inside the SM2Cipher (it follows "04 20").
  const Bytes sm2Oid = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D, 0x03};
  const HRESULT kInvalidData = NormalizeResultCode(ERROR_INVALID_DATA);
  const HRESULT kDecryptFailed = NormalizeResultCode(ERROR_DECRYPTION_FAILED);

  // carolRsa's pair is only in a container and her certificate is not in the store, which gives
  // CRYPT_E_NO_DECRYPT_CERT for her RSA envelope. An SM2 envelope listed against a provider with
  // RSA keys only gives ORVA_E_NO_CERTIFICATE.
  struct Row {
    const char* pszCase;
    std::u16string strEnvelope;
    const char16_t* pwszList;
    HRESULT hExpected;
  } rows[] = {
      {"empty text", u"", kSm2ProviderW, E_INVALIDARG},
      {"a certificate", CertText(alice), kSm2ProviderW, kInvalidData},
      {"signedData",
       paxlet::Utf8ToUtf16(
           B64({0x30, 0x0F, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02, 0xA0, 0x02, 0x30, 0x00})),
       kSm2ProviderW, ORVA_E_INVALID_ENVELOPE_TYPE},
      {"SM2, empty provider list", sm2, u"", E_INVALIDARG},
      {"SM2, null provider list", sm2, nullptr, E_INVALIDARG},
      {"SM2, signature algorithm as key encryption",
       Patched(sm2Der, sm2Oid, {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D, 0x01}), kSm2ProviderW,
       ORVA_E_INVALID_CMS_ENVELOPE},
      {"SM2, truncated by one octet", cut(sm2Der, sm2Der.size() - 1), kSm2ProviderW, kInvalidData},
      {"SM2, truncated to half", cut(sm2Der, sm2Der.size() / 2), kSm2ProviderW, kInvalidData},
      {"SM2, bad padding", paxlet::Utf8ToUtf16(B64(sm2BadPad)), kSm2ProviderW, kDecryptFailed},
      {"SM2, two containers with the key identifier", Seal(agent, twin1, u""), kSm2ProviderW, ORVA_E_NO_CERTIFICATE},
      {"SM2, the container's key is not the recipient's", Seal(agent, dave, u""), kSm2ProviderW, NTE_BAD_DATA},
      {"RSA, truncated by one octet", cut(rsaDer, rsaDer.size() - 1), kSm2ProviderW, kInvalidData},
      // Envelopes of the other family: the key lives where the other kind is looked for.
      {"RSA for a certificate only in a container", Seal(agent, carolRsa, u"3DES"), kSm2ProviderW,
       CRYPT_E_NO_DECRYPT_CERT},
      {"SM2 for a provider holding RSA keys only", Seal(agent, carolSm2, u""), u"Paxlet Software Provider",
       ORVA_E_NO_CERTIFICATE},
  };
  // Every row goes through Open, so each failure is also checked for an empty output and a
  // matching LastError.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pszCase);
    EXPECT_EQ(row.hExpected, Open(agent, row.strEnvelope, row.pwszList));
  }
  // None of it disturbed the good ones.
  std::u16string strOpened;
  EXPECT_EQ(ORVA_OK, Open(agent, sm2, kSm2ProviderW, &strOpened));
  // A fresh envelope for Carol's SM2 key still opens through her container.
  EXPECT_EQ(ORVA_OK, Open(agent, Seal(agent, carolSm2, u""), kSm2ProviderW, &strOpened));
  // The RSA envelope opens with a null provider list; only this last message is compared.
  EXPECT_EQ(ORVA_OK, Open(agent, rsa, nullptr, &strOpened));
  EXPECT_EQ(kMessage, strOpened);
}

// The container that answered a recipient is remembered between opens; any
// change to the containers or the provider list in between must show.
TEST_F(EnvelopeTest, Sm2OpenFollowsEveryChangeOfTheContainersSinceTheLastOpen) {
  auto alice = Recipient(KeyAlg::Sm2, "Alice");
  auto bob = Recipient(KeyAlg::Sm2, "Bob");
  // The test provider's containers are directories under this path. The cases below rename, add,
  // delete or overwrite them directly.
  const std::string keys = m_home + "/keys/" + paxlet::EncodePathComponent(kSm2Provider);
  struct Case {
    const char* what;
    std::function<void()> change;
    HRESULT hExpected;
  };
  const Case cases[] = {
      {"nothing changed", [] {}, ORVA_OK},
      {"the container renamed",
       [&] { ASSERT_EQ(0, std::rename((keys + "/alice-exchange").c_str(), (keys + "/alice-renamed").c_str())); },
       ORVA_OK},
      {"a second container holds the pair too", [&] { PutInContainer(alice, "alice-copy"); }, ORVA_E_NO_CERTIFICATE},
      {"the pair deleted",
       [] { ASSERT_EQ(S_OK, paxlet::DeleteKeyPair(kSm2Provider, "alice-exchange", AT_KEYEXCHANGE)); },
       ORVA_E_NO_CERTIFICATE},
      {"the certificate rewritten in place with another",
       [&] {
         const Bytes der = bob.Der();
         // Bob's certificate replaces Alice's in her container while her key stays in place.
         std::ofstream out(keys + "/alice-exchange/exchange.cer", std::ios::binary | std::ios::trunc);
         out.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
       },
       ORVA_E_NO_CERTIFICATE},
      {"the provider dropped from providers.ini",
       [&] {
         paxlet::ProviderInfo info;
         info.strName = "Another Provider";
         // providers.ini now lists only another provider, so kSm2Provider is no longer registered.
         std::ofstream(m_home + "/providers.ini", std::ios::trunc) << paxlet::FormatProvidersIni({info});
       },
       ORVA_E_NO_CERTIFICATE},
  };
  CCryptoAgent agent;
  const std::u16string envelope = Seal(agent, alice, u"");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case rebuilds the keys from scratch, registers the provider and opens once, so the
    // agent has found the container before the change is made.
    ASSERT_EQ(0, std::system(("rm -rf '" + m_home + "/keys'").c_str()));
    paxlet::ProviderInfo info;
    info.strName = kSm2Provider;
    ASSERT_EQ(S_OK, paxlet::SaveProvider(info));
    PutInContainer(alice, "alice-exchange");
    std::u16string strOpened;
    ASSERT_EQ(ORVA_OK, Open(agent, envelope, kSm2ProviderW, &strOpened));
    c.change();
    // The second open must see the change rather than reuse the container found by the first.
    EXPECT_EQ(c.hExpected, Open(agent, envelope, kSm2ProviderW, &strOpened));
    if (c.hExpected == ORVA_OK) EXPECT_EQ(kMessage, strOpened);
  }
}

}  // namespace
