/*
 * Builds the shared pieces of the signing tests: small DER and Base64 helpers, a shell runner, an
 * OpenSSL SM2 sign and verify pair that works on a 64-octet r || s form, and the SigningTest
 * fixture methods. The fixture methods put RSA or SM2 signers into the profile, select one on an
 * agent, and drive the agent's sign and verify calls. Select asks the agent for a certificate by
 * subject name, so a signer must be added first. On the agent side a signature is Base64 text in
 * UTF-16. On the test side it is raw DER octets. Base64, Unbase64 and U16 convert between the two.
 */
#include "SigningFixture.h"

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Base64Utility.h"
#include "paxlet/Providers.h"
#include "paxlet/Utf.h"

namespace signtest {

// Lengths below 128 take one octet. Longer ones use the long form: a 300-octet value (0x012C) gets
// the header tag 82 01 2C.
std::string Tlv(unsigned char tag, const std::string& value) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = value.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string len;
    // Builds the big-endian length octets by prepending the low byte until no bits remain.
    for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xFF));
    out += static_cast<char>(0x80 | len.size());
    out += len;
  }
  return out + value;
}

std::string Bytes(const paxlet::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string Base64(const std::string& der) {
  char* psz = nullptr;
  size_t cch = 0;
  // Encodes with no CRLF breaks so the text goes to the agent as one string. The encoder allocates
  // the buffer and this function frees it.
  EXPECT_EQ(ORVA_OK,
            Base64EncodeEx(BASE64_FLAG_NOCRLF, &psz, reinterpret_cast<const BYTE*>(der.data()), der.size(), &cch));
  std::string text(psz, cch);
  delete[] psz;
  return text;
}

std::string Unbase64(const std::u16string& text) {
  // The agent's text is narrowed to UTF-8 first, which for Base64 characters is plain ASCII.
  const std::string ascii = paxlet::Utf16ToUtf8(text);
  BYTE* pb = nullptr;
  size_t cb = 0;
  EXPECT_EQ(ORVA_OK, Base64DecodeEx(static_cast<int64_t>(ascii.size()), &pb, ascii.c_str(), &cb));
  std::string der(reinterpret_cast<char*>(pb), cb);
  delete[] pb;
  return der;
}

std::u16string U16(const std::string& text) { return paxlet::Utf8ToUtf16(text); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // Reads the whole file as binary. A file that cannot be opened yields an empty string.
  s << in.rdbuf();
  return s.str();
}

int Run(const std::string& command) {
  const int rc = std::system(command.c_str());
  // std::system gives -1 when no shell could start, and a command killed by a signal has no exit
  // status. Both map to -1; otherwise the command's own exit code is returned.
  return rc == -1 || !WIFEXITED(rc) ? -1 : WEXITSTATUS(rc);
}

namespace {

constexpr char kDistId[] = "1234567812345678";

// The digest context keeps a pointer to the key context without owning it.
struct Sm2Context {
  paxlet::EvpPkeyCtxPtr pctx;
  paxlet::EvpMdCtxPtr md;
  // Any setup failure leaves md null, and callers test for that. The ID is passed without its
  // terminating NUL, so its length is 16 octets.
  Sm2Context(EVP_PKEY* key, bool bSign) : pctx(EVP_PKEY_CTX_new(key, nullptr)), md(EVP_MD_CTX_new()) {
    if (!md || !pctx || EVP_PKEY_CTX_set1_id(pctx.get(), kDistId, sizeof kDistId - 1) <= 0) {
      md.reset();
      return;
    }
    // The key context is attached before the init call so that the ID set above applies to the
    // signing or verifying.
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    const int rc = bSign ? EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key)
                         : EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key);
    if (rc != 1) md.reset();
  }
  // Resetting md first frees the digest context while the key context it points to still exists.
  // pctx is released afterwards by member destruction.
  ~Sm2Context() { md.reset(); }  // the digest context goes first
};

}  // namespace

std::string OpenSslSm2Sign(EVP_PKEY* key, const std::string& message) {
  Sm2Context ctx(key, true);
  EVP_MD_CTX* md = ctx.md.get();
  if (!md) return {};
  size_t cb = 0;
  // This first call has a null buffer, so it only reports the largest DER size.
  if (EVP_DigestSign(md, nullptr, &cb, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return {};
  std::string der(cb, '\0');
  // The second call may write fewer octets than that maximum. cb is updated to the real length,
  // which the parse below uses.
  if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(&der[0]), &cb,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return {};
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(cb)));
  if (!sig) return {};
  std::string raw(64, '\0');
  // r and s are each left-padded with zeros to 32 octets. This gives the fixed 64-octet r || s
  // that OpenSslSm2Verify and the tests expect.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(&raw[0]), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(&raw[32]), 32);
  return raw;
}

bool OpenSslSm2Verify(EVP_PKEY* key, const std::string& message, const std::string& raw) {
  // Only the 64-octet form is accepted. Each half becomes a BIGNUM, and the pair is re-encoded as
  // DER for OpenSSL's verify call.
  if (raw.size() != 64) return false;
  ossl::EcdsaSigPtr sig(ECDSA_SIG_new());
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* pder = nullptr;
  const int cder = i2d_ECDSA_SIG(sig.get(), &pder);
  // Takes ownership of the buffer that i2d allocated. If encoding failed, cder is not positive and
  // the check below returns false.
  ossl::BufferPtr der(pder);
  Sm2Context ctx(key, false);
  return ctx.md && cder > 0 &&
         EVP_DigestVerify(ctx.md.get(), der.get(), cder, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace signtest

pkitest::Issued SigningTest::AddRsaSigner(const std::string& strCN, std::vector<uint8_t> serial) {
  pkitest::CertSpec certSpec;
  certSpec.subject = {{"C", "CN"}, {"O", "Signing Test"}, {"CN", strCN}};
  certSpec.serial = std::move(serial);
  certSpec.keyUsage = pkitest::kDigitalSignature;
  pkitest::Issued issued = pkitest::IssueSelfSigned(certSpec);
  // Puts the certificate and key in the MY store under the software provider, in container
  // sign-<CN>, as a signature key.
  AddToMy(issued, paxlet::kDefaultSoftwareProvider, "sign-" + strCN, AT_SIGNATURE);
  return issued;
}

pkitest::Issued SigningTest::AddSm2Signer(const std::string& strCN, std::vector<uint8_t> serial) {
  paxlet::ProviderInfo info;
  info.strName = signtest::kSm2Provider;
  // The SM2 provider is registered by name before a key can be imported into one of its
  // containers.
  EXPECT_EQ(S_OK, paxlet::SaveProvider(info));
  pkitest::CertSpec certSpec;
  certSpec.alg = pkitest::KeyAlg::Sm2;
  certSpec.subject = {{"C", "CN"}, {"O", "Signing Test"}, {"CN", strCN}};
  certSpec.serial = std::move(serial);
  certSpec.keyUsage = pkitest::kDigitalSignature;
  pkitest::Issued issued = pkitest::IssueSelfSigned(certSpec);
  paxlet::Bytes der = issued.Der();
  // Imports the key pair together with the certificate DER into container c-<CN> of that provider.
  EXPECT_EQ(S_OK, paxlet::ImportKeyPair(info.strName, "c-" + strCN, AT_SIGNATURE, issued.key.get(), &der, true));
  return issued;
}

void SigningTest::Select(CCryptoAgent& agent, bool bSm2) {
  VARIANT_BOOL bSelected = VARIANT_FALSE;
  // RSA passes an empty provider list. For SM2 the search is limited to the SM2 provider.
  const std::u16string strProviders = bSm2 ? signtest::U16(signtest::kSm2Provider) : u"";
  ASSERT_EQ(ORVA_OK,
            agent.SelectSignCert(bSm2 ? u"CN=Zhang San" : u"CN=Alice", u"", u"", strProviders.c_str(), &bSelected));
  ASSERT_EQ(VARIANT_TRUE, bSelected);
}

std::string SigningTest::SignMessage(CCryptoAgent& agent, const std::u16string& message, const char16_t* pwszHash) {
  paxlet::BStr signature;
  // VARIANT_FALSE asks for a detached signature. A refusal leaves the BStr null, so an empty
  // string is returned then.
  EXPECT_EQ(ORVA_OK, agent.SignMsgPKCS7(message.c_str(), pwszHash, VARIANT_FALSE, &signature));
  EXPECT_EQ(0u, agent.LastError());
  return signature.Get() ? signtest::Unbase64(std::u16string(signature.View())) : std::string();
}

std::string SigningTest::SignFile(CCryptoAgent& agent, const std::string& path, const char16_t* pwszHash) {
  paxlet::BStr signature;
  EXPECT_EQ(ORVA_OK, agent.SignFilePKCS7Detached(signtest::U16(path).c_str(), pwszHash, &signature)) << path;
  return signature.Get() ? signtest::Unbase64(std::u16string(signature.View())) : std::string();
}

HRESULT SigningTest::VerifyMessage(CCryptoAgent& agent, const std::string& der, const std::u16string& message) {
  // Starting at TRUE lets the check below prove that the agent wrote FALSE on every failure.
  VARIANT_BOOL bResult = VARIANT_TRUE;
  const HRESULT hr =
      agent.VerifyMsgSignaturePKCS7Detached(signtest::U16(signtest::Base64(der)).c_str(), message.c_str(), &bResult);
  EXPECT_EQ(hr == ORVA_OK ? VARIANT_TRUE : VARIANT_FALSE, bResult);
  // The agent's LastError must mirror the returned code, including zero on success.
  EXPECT_EQ(static_cast<DWORD>(hr), agent.LastError());
  return hr;
}

HRESULT SigningTest::VerifyFile(CCryptoAgent& agent, const std::string& der, const std::string& path) {
  VARIANT_BOOL bResult = VARIANT_TRUE;
  const HRESULT hr = agent.VerifyFileSignaturePKCS7Detached(signtest::U16(signtest::Base64(der)).c_str(),
                                                            signtest::U16(path).c_str(), &bResult);
  EXPECT_EQ(hr == ORVA_OK ? VARIANT_TRUE : VARIANT_FALSE, bResult);
  EXPECT_EQ(static_cast<DWORD>(hr), agent.LastError());
  return hr;
}

std::string SigningTest::WriteData(const std::string& name, const std::string& bytes) {
  // Joins the name onto the profile folder m_home and returns the full path for the agent calls.
  const std::string path = m_home + "/" + name;
  pkitest::WriteFile(path, bytes);
  return path;
}
