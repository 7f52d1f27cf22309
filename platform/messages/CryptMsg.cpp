// CryptoAPI's message functions over OpenSSL CMS; see paxlet/CryptMsg.h.
#include "paxlet/CryptMsg.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CertFields.h"
#include "ProviderBackend.h"
#include "paxlet/DerReader.h"
#include "paxlet/LastError.h"
#include "paxlet/OpenSslTypes.h"
#include "paxlet/Trace.h"

namespace paxlet {
namespace {

using ossl::CmsPtr;
using ossl::X509StackPtr;
using CipherCtxPtr = ossl::EvpCipherCtxPtr;

// Clears OpenSSL's error queue so its entries do not outlive this call, records code as the last
// error and returns FALSE, so a BOOL function can end with return Fail(...).
BOOL Fail(HRESULT code) {
  ERR_clear_error();
  SetLastError(static_cast<DWORD>(code));
  return FALSE;
}

// Decodes one ContentInfo from exactly cb bytes; the upper bound keeps the length within a long.
// d2i advances p past what it read, so anything left over means the buffer held more than one
// message.
CmsPtr DecodeCms(const BYTE* pb, DWORD cb) {
  if (!pb || cb == 0 || cb > 0x7FFFFFFF) return nullptr;
  const unsigned char* p = pb;
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(cb)));
  if (cms && p != pb + cb) return nullptr;  // trailing bytes: not one message
  return cms;
}

// Lays a record and the data it points to out in one caller buffer. Run
// once without a buffer to learn the size, then with it.
class RecordWriter {
 public:
  // A null base is the sizing pass: every pointer handed out is null and only the running size
  // grows. Both passes must make the same calls in the same order so the offsets agree.
  explicit RecordWriter(uint8_t* base) : m_base(base) {}
  template <typename T>
  T* Record() {
    return static_cast<T*>(Reserve(sizeof(T), alignof(T)));
  }
  // Rounds the offset up to align before reserving cb: at 13 used with align 8, (13 + 7) / 8 * 8 =
  // 16, so the block starts at 16 and the size becomes 16 + cb.
  void* Reserve(size_t cb, size_t align) {
    m_used = (m_used + align - 1) / align * align;
    void* p = m_base ? m_base + m_used : nullptr;
    m_used += cb;
    return p;
  }
  CRYPT_HASH_BLOB Blob(const uint8_t* pb, size_t cb) {
    auto* out = static_cast<BYTE*>(Reserve(cb, 1));
    if (out && cb) std::memcpy(out, pb, cb);
    return CRYPT_HASH_BLOB{static_cast<DWORD>(cb), out};
  }
  CRYPT_HASH_BLOB Blob(const Bytes& bytes) { return Blob(bytes.data(), bytes.size()); }
  // The terminating NUL is reserved and copied too, so the pointer is a C string.
  LPSTR Text(const std::string& text) {
    auto* out = static_cast<char*>(Reserve(text.size() + 1, 1));
    if (out) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
  }
  size_t Used() const { return m_used; }

 private:
  uint8_t* m_base;
  size_t m_used = 0;
};

// The two-call i2d pattern: a null output pointer returns the length, the second call writes and
// advances p. A null value or a non-positive length gives empty bytes.
template <typename T, int (*Encode)(const T*, unsigned char**)>
Bytes EncodeDer(const T* value) {
  Bytes out;
  int n = value ? Encode(value, nullptr) : 0;
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  unsigned char* p = out.data();
  Encode(value, &p);
  return out;
}

// Dotted numeric form only. OBJ_obj2txt returns the full length even when it did not fit, so a
// result of 128 or more yields an empty string, as an error does, rather than a cut one.
std::string ObjectText(const ASN1_OBJECT* obj) {
  char text[128];
  int n = OBJ_obj2txt(text, sizeof text, obj, 1);
  return n > 0 && static_cast<size_t>(n) < sizeof text ? std::string(text, static_cast<size_t>(n)) : std::string();
}

// The serial number's content octets, least significant first.
Bytes SerialLittleEndian(const ASN1_INTEGER* serial) {
  // Serial 0x0102 encodes as 02 02 01 02 and comes back as 02 01; a leading 00 sign octet stays,
  // so 0x80 becomes 80 00.
  Bytes der = EncodeDer<ASN1_INTEGER, i2d_ASN1_INTEGER>(serial);
  DerReader r(der.data(), der.size());
  DerElement e;
  if (!r.Expect(der::kInteger, e)) return Bytes();
  Bytes out(e.pbValue, e.pbValue + e.cbValue);
  std::reverse(out.begin(), out.end());
  return out;
}

// An absent parameter (V_ASN1_UNDEF) gives an empty blob; an explicit NULL parameter is encoded as
// its two DER octets. The OID text is reserved before the parameter blob in both passes.
CRYPT_ALGORITHM_IDENTIFIER Algorithm(RecordWriter& w, const X509_ALGOR* alg) {
  const ASN1_OBJECT* obj = nullptr;
  int paramType = 0;
  const void* param = nullptr;
  X509_ALGOR_get0(&obj, &paramType, &param, alg);
  Bytes params;
  if (paramType != V_ASN1_UNDEF && alg->parameter) params = EncodeDer<ASN1_TYPE, i2d_ASN1_TYPE>(alg->parameter);
  return CRYPT_ALGORITHM_IDENTIFIER{w.Text(ObjectText(obj)), w.Blob(params)};
}

// Reserves the attribute array first, then for each attribute its OID text, its value array and
// its value blobs. Entries are stored only in the writing pass, where the pointers are real; a
// count of zero or less reserves nothing.
template <int (*Count)(const CMS_SignerInfo*), X509_ATTRIBUTE* (*Get)(const CMS_SignerInfo*, int)>
CRYPT_ATTRIBUTES Attributes(RecordWriter& w, const CMS_SignerInfo* si) {
  int count = Count(si);
  CRYPT_ATTRIBUTES out{0, nullptr};
  if (count <= 0) return out;
  out.cAttr = static_cast<DWORD>(count);
  out.rgAttr = static_cast<CRYPT_ATTRIBUTE*>(w.Reserve(sizeof(CRYPT_ATTRIBUTE) * count, alignof(CRYPT_ATTRIBUTE)));
  for (int i = 0; i < count; ++i) {
    X509_ATTRIBUTE* attr = Get(si, i);
    int nValues = X509_ATTRIBUTE_count(attr);
    CRYPT_ATTRIBUTE entry{
        w.Text(ObjectText(X509_ATTRIBUTE_get0_object(attr))), static_cast<DWORD>(nValues),
        static_cast<CRYPT_ATTR_BLOB*>(w.Reserve(sizeof(CRYPT_ATTR_BLOB) * nValues, alignof(CRYPT_ATTR_BLOB)))};
    for (int v = 0; v < nValues; ++v) {
      CRYPT_ATTR_BLOB blob = w.Blob(EncodeDer<ASN1_TYPE, i2d_ASN1_TYPE>(X509_ATTRIBUTE_get0_type(attr, v)));
      if (entry.rgValue) entry.rgValue[v] = blob;
    }
    if (out.rgAttr) out.rgAttr[i] = entry;
  }
  return out;
}

// OpenSSL declares these getters with a non-const signer.
int SignedCount(const CMS_SignerInfo* si) { return CMS_signed_get_attr_count(si); }
X509_ATTRIBUTE* SignedAttr(const CMS_SignerInfo* si, int i) { return CMS_signed_get_attr(si, i); }
int UnsignedCount(const CMS_SignerInfo* si) { return CMS_unsigned_get_attr_count(si); }
X509_ATTRIBUTE* UnsignedAttr(const CMS_SignerInfo* si, int i) { return CMS_unsigned_get_attr(si, i); }

// The record is reserved first, so it starts the output, and is copied in only when writing. A
// signer named by key identifier gets version 3, an empty Issuer (the null name encodes to
// nothing) and the identifier's bytes as SerialNumber; otherwise version 1, with issuer DER and
// serial least significant first.
void WriteSignerInfo(RecordWriter& w, CMS_SignerInfo* si) {
  auto* rec = w.Record<CMSG_SIGNER_INFO>();
  ASN1_OCTET_STRING* keyId = nullptr;
  X509_NAME* issuer = nullptr;
  ASN1_INTEGER* serial = nullptr;
  CMS_SignerInfo_get0_signer_id(si, &keyId, &issuer, &serial);
  X509_ALGOR *digestAlg = nullptr, *signatureAlg = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digestAlg, &signatureAlg);
  const ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(si);
  CMSG_SIGNER_INFO info{};
  info.dwVersion = keyId ? 3 : 1;
  info.Issuer = w.Blob(EncodeDer<X509_NAME, i2d_X509_NAME>(issuer));
  info.SerialNumber = keyId ? w.Blob(ASN1_STRING_get0_data(keyId), static_cast<size_t>(ASN1_STRING_length(keyId)))
                            : w.Blob(SerialLittleEndian(serial));
  info.HashAlgorithm = Algorithm(w, digestAlg);
  info.HashEncryptionAlgorithm = Algorithm(w, signatureAlg);
  info.EncryptedHash = w.Blob(ASN1_STRING_get0_data(signature), static_cast<size_t>(ASN1_STRING_length(signature)));
  info.AuthAttrs = Attributes<SignedCount, SignedAttr>(w, si);
  info.UnauthAttrs = Attributes<UnsignedCount, UnsignedAttr>(w, si);
  if (rec) *rec = info;
}

// Two-pass output of a record built by fill(writer).
template <typename Fill>
BOOL WriteRecord(Fill fill, void* pvData, DWORD* pcbData) {
  // The sizing pass always runs. With no buffer the size is reported and the call succeeds; with a
  // smaller buffer the needed size is written back with ERROR_MORE_DATA; otherwise the same fill
  // writes the record.
  if (!pcbData) return Fail(E_INVALIDARG);
  RecordWriter sizing(nullptr);
  fill(sizing);
  if (!pvData) {
    *pcbData = static_cast<DWORD>(sizing.Used());
    return TRUE;
  }
  if (*pcbData < sizing.Used()) {
    *pcbData = static_cast<DWORD>(sizing.Used());
    return Fail(static_cast<HRESULT>(ERROR_MORE_DATA));
  }
  RecordWriter writer(static_cast<uint8_t*>(pvData));
  fill(writer);
  *pcbData = static_cast<DWORD>(writer.Used());
  return TRUE;
}

}  // namespace
}  // namespace paxlet

// encoded collects every update's bytes until the final one; dwMsgType is the type asked for at
// open (0 for any), then the type found.
struct CryptMsgHandle {
  DWORD dwFlags = 0;
  DWORD dwMsgType = 0;
  paxlet::Bytes encoded;
  paxlet::CmsPtr cms;  // set by the final update
};

using paxlet::Fail;

// Streaming is refused, as are types past CMSG_ENVELOPED; the handle is the caller's until
// CryptMsgClose.
HCRYPTMSG CryptMsgOpenToDecode(DWORD, DWORD dwFlags, DWORD dwMsgType, HCRYPTPROV_LEGACY, PCERT_INFO,
                               void* pStreamInfo) {
  if (pStreamInfo || dwMsgType > CMSG_ENVELOPED) {
    Fail(E_INVALIDARG);
    return nullptr;
  }
  auto* msg = new CryptMsgHandle();
  msg->dwFlags = dwFlags;
  msg->dwMsgType = dwMsgType;
  return msg;
}

// Null data with a nonzero size is refused; null data with size zero only marks the final call.
// Once a message is decoded, further updates are refused.
BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal) {
  if (!hCryptMsg || (!pbData && cbData)) return Fail(E_INVALIDARG);
  if (hCryptMsg->cms) return Fail(CRYPT_E_STREAM_MSG_NOT_READY);
  if (cbData) hCryptMsg->encoded.insert(hCryptMsg->encoded.end(), pbData, pbData + cbData);
  if (!fFinal) return TRUE;
  paxlet::CmsPtr cms = paxlet::DecodeCms(hCryptMsg->encoded.data(), static_cast<DWORD>(hCryptMsg->encoded.size()));
  // The collected bytes are freed whether or not the decode worked, so a failed final call leaves
  // neither bytes nor a message.
  paxlet::Bytes().swap(hCryptMsg->encoded);
  if (!cms) return Fail(CRYPT_E_ASN1_BADTAG);
  int nid = OBJ_obj2nid(CMS_get0_type(cms.get()));
  // Only signed, enveloped and data map to a type; any other, or one unlike a nonzero type given
  // at open, is refused.
  DWORD type = nid == NID_pkcs7_signed      ? CMSG_SIGNED
               : nid == NID_pkcs7_enveloped ? CMSG_ENVELOPED
               : nid == NID_pkcs7_data      ? CMSG_DATA
                                            : 0;
  if (type == 0 || (hCryptMsg->dwMsgType && type != hCryptMsg->dwMsgType)) return Fail(CRYPT_E_INVALID_MSG_TYPE);
  hCryptMsg->dwMsgType = type;
  hCryptMsg->cms = std::move(cms);
  return TRUE;
}

// The type answers for any decoded message; signer and certificate parameters need a signed one,
// and any other parameter is refused as not implemented.
BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData, DWORD* pcbData) {
  if (!hCryptMsg || !pcbData) return Fail(E_INVALIDARG);
  if (!hCryptMsg->cms) return Fail(CRYPT_E_STREAM_MSG_NOT_READY);
  CMS_ContentInfo* cms = hCryptMsg->cms.get();
  auto dword = [&](DWORD value) {
    return paxlet::CopyOut(reinterpret_cast<const uint8_t*>(&value), sizeof value, static_cast<BYTE*>(pvData), pcbData);
  };
  if (dwParamType == CMSG_TYPE_PARAM) return dword(hCryptMsg->dwMsgType);
  bool signerParam = dwParamType == CMSG_SIGNER_COUNT_PARAM || dwParamType == CMSG_SIGNER_INFO_PARAM ||
                     dwParamType == CMSG_SIGNER_CERT_INFO_PARAM || dwParamType == CMSG_CERT_COUNT_PARAM ||
                     dwParamType == CMSG_CERT_PARAM;
  if (!signerParam) return Fail(E_NOTIMPL);
  if (hCryptMsg->dwMsgType != CMSG_SIGNED) return Fail(CRYPT_E_INVALID_MSG_TYPE);
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  int nSigners = signers ? sk_CMS_SignerInfo_num(signers) : 0;
  if (dwParamType == CMSG_SIGNER_COUNT_PARAM) return dword(static_cast<DWORD>(nSigners));
  if (dwParamType == CMSG_CERT_COUNT_PARAM || dwParamType == CMSG_CERT_PARAM) {
    // CMS_get1_certs returns a new stack holding its own references, released when this branch
    // returns.
    paxlet::X509StackPtr certs(CMS_get1_certs(cms));
    int nCerts = certs ? sk_X509_num(certs.get()) : 0;
    if (dwParamType == CMSG_CERT_COUNT_PARAM) return dword(static_cast<DWORD>(nCerts));
    // With two certificates, index 2 is refused.
    if (dwIndex >= static_cast<DWORD>(nCerts)) return Fail(CRYPT_E_INVALID_INDEX);
    paxlet::Bytes der = paxlet::EncodeCertificate(sk_X509_value(certs.get(), static_cast<int>(dwIndex)));
    return paxlet::CopyOut(der.data(), der.size(), static_cast<BYTE*>(pvData), pcbData);
  }
  if (dwIndex >= static_cast<DWORD>(nSigners)) return Fail(CRYPT_E_INVALID_INDEX);
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, static_cast<int>(dwIndex));
  if (dwParamType == CMSG_SIGNER_INFO_PARAM)
    return paxlet::WriteRecord([si](paxlet::RecordWriter& w) { paxlet::WriteSignerInfo(w, si); }, pvData, pcbData);
  // CERT_INFO can only name a signer by issuer and serial, so a signer named by key identifier is
  // reported as not found.
  ASN1_OCTET_STRING* keyId = nullptr;
  X509_NAME* issuer = nullptr;
  ASN1_INTEGER* serial = nullptr;
  if (!CMS_SignerInfo_get0_signer_id(si, &keyId, &issuer, &serial) || keyId) return Fail(CRYPT_E_SIGNER_NOT_FOUND);
  return paxlet::WriteRecord(
      [&](paxlet::RecordWriter& w) {
        auto* rec = w.Record<CERT_INFO>();
        CERT_INFO info{};
        info.SerialNumber = w.Blob(paxlet::SerialLittleEndian(serial));
        info.Issuer = w.Blob(paxlet::EncodeDer<X509_NAME, i2d_X509_NAME>(issuer));
        if (rec) *rec = info;
      },
      pvData, pcbData);
}

// Deleting a null handle does nothing, so closing null succeeds.
BOOL CryptMsgClose(HCRYPTMSG hCryptMsg) {
  delete hCryptMsg;
  return TRUE;
}

namespace paxlet {

// Needs a decoded message; other types than signed add nothing and still succeed. Certificates are
// appended in the message's order to whatever the vector holds.
HRESULT MessageCertificates(HCRYPTMSG hCryptMsg, std::vector<Bytes>& certificates) {
  if (!hCryptMsg || !hCryptMsg->cms) return E_INVALIDARG;
  if (hCryptMsg->dwMsgType != CMSG_SIGNED) return S_OK;
  X509StackPtr certs(CMS_get1_certs(hCryptMsg->cms.get()));
  for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i)
    certificates.push_back(EncodeCertificate(sk_X509_value(certs.get(), i)));
  return S_OK;
}

}  // namespace paxlet

BOOL CryptVerifyDetachedMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                         const BYTE* pbDetachedSignBlob, DWORD cbDetachedSignBlob, DWORD cToBeSigned,
                                         const BYTE* const rgpbToBeSigned[], const DWORD rgcbToBeSigned[],
                                         PCCERT_CONTEXT* ppSignerCert) {
  // Cleared first, so every failure leaves it null.
  if (ppSignerCert) *ppSignerCert = nullptr;
  if (!pVerifyPara || !pbDetachedSignBlob || (cToBeSigned && (!rgpbToBeSigned || !rgcbToBeSigned)))
    return Fail(E_INVALIDARG);
  // The signer's certificate must come from the message itself, not from a caller callback.
  if (pVerifyPara->pfnGetSignerCertificate) return Fail(E_NOTIMPL);
  paxlet::CmsPtr cms = paxlet::DecodeCms(pbDetachedSignBlob, cbDetachedSignBlob);
  if (!cms) return Fail(CRYPT_E_ASN1_BADTAG);
  // A signature that carries its own content is not a detached one: which of
  // the two contents was signed would be ambiguous.
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || !CMS_is_detached(cms.get()))
    return Fail(CRYPT_E_UNEXPECTED_MSG_TYPE);
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (!signers || dwSignerIndex >= static_cast<DWORD>(sk_CMS_SignerInfo_num(signers))) return Fail(CRYPT_E_NO_SIGNER);
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, static_cast<int>(dwSignerIndex));

  paxlet::X509StackPtr certs(CMS_get1_certs(cms.get()));
  X509* signer = nullptr;
  // CMS_SignerInfo_cert_cmp matches by whichever identifier the signer carries; the first matching
  // certificate wins.
  for (int i = 0; certs && i < sk_X509_num(certs.get()) && !signer; ++i)
    if (CMS_SignerInfo_cert_cmp(si, sk_X509_value(certs.get(), i)) == 0) signer = sk_X509_value(certs.get(), i);
  if (!signer) return Fail(CRYPT_E_SIGNER_NOT_FOUND);
  // Attaches that certificate so the checks below use its public key.
  CMS_SignerInfo_set1_signer_cert(si, signer);

  // The content runs through OpenSSL's digest chain for the message's
  // digest algorithms, then each check reads its digest from the chain.
  paxlet::BioPtr content(BIO_new(BIO_s_mem()));
  // Parts are written in order into one buffer, so parts ab and c are checked as the content abc;
  // empty parts are skipped.
  for (DWORD i = 0; content && i < cToBeSigned; ++i)
    if (rgcbToBeSigned[i] && BIO_write(content.get(), rgpbToBeSigned[i], static_cast<int>(rgcbToBeSigned[i])) !=
                                 static_cast<int>(rgcbToBeSigned[i]))
      return Fail(E_OUTOFMEMORY);
  if (!content) return Fail(E_OUTOFMEMORY);
  // For a detached signature, CMS_dataInit stacks digest BIOs for the message's digest algorithms
  // on the content buffer.
  BIO* chain = CMS_dataInit(cms.get(), content.get());
  if (!chain) return Fail(NTE_BAD_ALGID);  // a digest algorithm OpenSSL does not know
  paxlet::BioPtr digests(chain);           // frees the whole chain, the content with it
  (void)content.release();
  uint8_t buffer[4096];
  // Reading to the end feeds every content byte through the digests; the bytes read are not kept.
  while (BIO_read(chain, buffer, sizeof buffer) > 0) {
  }
  // With signed attributes the signature is checked over them, then their message digest is
  // compared with the content's, a mismatch giving CRYPT_E_HASH_VALUE; without them verify_content
  // checks the signature over the content digest, so failure is a bad signature.
  bool bSignedAttributes = CMS_signed_get_attr_count(si) > 0;
  if (bSignedAttributes && CMS_SignerInfo_verify(si) != 1) return Fail(NTE_BAD_SIGNATURE);
  if (CMS_SignerInfo_verify_content(si, chain) != 1)
    return Fail(bSignedAttributes ? CRYPT_E_HASH_VALUE : NTE_BAD_SIGNATURE);
  if (ppSignerCert) {
    // The certificate parsed with the message serves the context too.
    *ppSignerCert = paxlet::CertContextFromX509(signer);
    if (!*ppSignerCert) return FALSE;
  }
  return TRUE;
}

namespace paxlet {
namespace {

// Compared with the dotted text OidText gives for the recipient's key-encryption algorithm.
constexpr char kRsaEncryptionOid[] = "1.2.840.113549.1.1.1";
// Triple DES takes three 8-octet keys, 24 octets, and works in 8-octet blocks; the IV is one
// block.
constexpr size_t kDes3KeySize = 24;
constexpr size_t kDes3BlockSize = 8;

// One key-transport recipient of an envelope.
struct KeyTransRecipient {
  bool bByKeyId = false;
  ByteView keyId;
  // Issuer holds the whole DER of the name, tag and length included; SerialNumber is set from
  // serial only when a search is made.
  CERT_INFO issuerAndSerial{};  // Issuer and SerialNumber point into the envelope or serial below
  Bytes serial;                 // least significant first
  std::string strKeyEncryptionOid;
  ByteView encryptedKey;
};

struct Envelope {
  // Every view here and in recipients points into der, so they hold only while der lives
  // unchanged; a copied Envelope's views would still point into the original.
  Bytes der;  // canonical DER; the views below point into it
  std::vector<KeyTransRecipient> recipients;
  std::string strContentEncryptionOid;
  ByteView iv;
  ByteView encryptedContent;
};

ByteView ValueOf(const DerElement& e) { return ByteView{e.pbValue, e.cbValue}; }

// Reads a KeyTransRecipientInfo: version INTEGER, recipient identifier, key-encryption algorithm
// and encrypted key OCTET STRING, with nothing after; the version's value is not checked, nor the
// algorithm's parameters.
bool ReadRecipient(const DerElement& ri, Envelope& env) {
  DerReader r(ri);
  DerElement version, rid, alg, algOid, key;
  if (!r.Expect(der::kInteger, version) || !r.Next(rid)) return false;
  KeyTransRecipient recipient;
  // A [0] primitive element carries the subject key identifier's octets; a SEQUENCE is issuer and
  // serial and must hold exactly the name and the INTEGER.
  if (rid.tag == der::ContextPrimitive(0)) {
    recipient.bByKeyId = true;
    recipient.keyId = ValueOf(rid);
  } else if (rid.tag == der::kSequence) {
    DerReader ias(rid);
    DerElement issuer, serial;
    if (!ias.Expect(der::kSequence, issuer) || !ias.Expect(der::kInteger, serial) || !ias.Empty()) return false;
    recipient.issuerAndSerial.Issuer = CRYPT_HASH_BLOB{static_cast<DWORD>(issuer.cbEncoded), issuer.pbEncoded};
    recipient.serial.assign(serial.pbValue, serial.pbValue + serial.cbValue);
    // Content 01 02 is kept as 02 01, the order SameSerial and the store search compare.
    std::reverse(recipient.serial.begin(), recipient.serial.end());
  } else {
    return false;
  }
  DerReader a;
  if (!r.Expect(der::kSequence, alg) || !(a = DerReader(alg)).Expect(der::kOid, algOid) ||
      !r.Expect(der::kOctetString, key) || !r.Empty())
    return false;
  recipient.strKeyEncryptionOid = OidText(algOid);
  recipient.encryptedKey = ValueOf(key);
  env.recipients.push_back(std::move(recipient));
  return true;
}

// Reads an EnvelopedData. OpenSSL decodes it first (so BER, as other
// products may write it, is accepted) and re-encodes it as DER, which the
// walk below then reads strictly.
HRESULT ReadEnvelope(const BYTE* pb, DWORD cb, Envelope& env) {
  CmsPtr cms = DecodeCms(pb, cb);
  if (!cms) return CRYPT_E_ASN1_BADTAG;
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_enveloped) return CRYPT_E_UNEXPECTED_MSG_TYPE;
  env.der = EncodeDer<CMS_ContentInfo, i2d_CMS_ContentInfo>(cms.get());
  DerReader top(env.der.data(), env.der.size());
  DerElement contentInfo, type, explicitContent, enveloped, version, e, recipients, eci, ctype, alg, algOid, iv,
      content;
  bool bPresent = false;
  if (!top.Expect(der::kSequence, contentInfo)) return CRYPT_E_BAD_MSG;
  DerReader ci(contentInfo);
  if (!ci.Expect(der::kOid, type) || !ci.Expect(der::ContextConstructed(0), explicitContent)) return CRYPT_E_BAD_MSG;
  DerReader ec(explicitContent);
  if (!ec.Expect(der::kSequence, enveloped)) return CRYPT_E_BAD_MSG;
  DerReader ed(enveloped);
  // EnvelopedData: version, an optional [0] originatorInfo that is skipped, the recipients SET and
  // the EncryptedContentInfo; anything after, such as unprotected attributes, is not read.
  if (!ed.Expect(der::kInteger, version) || !ed.Optional(der::ContextConstructed(0), e, bPresent) ||
      !ed.Expect(der::kSet, recipients) || !ed.Expect(der::kSequence, eci))
    return CRYPT_E_BAD_MSG;
  DerReader ris(recipients);
  // A SEQUENCE recipient that fails to parse refuses the whole message. A SET with no usable
  // recipient still parses here and fails at the recipient search.
  while (!ris.Empty()) {
    DerElement ri;
    if (!ris.Next(ri)) return CRYPT_E_BAD_MSG;
    // Key agreement, key-encryption-key and password recipients are not ours.
    if (ri.tag == der::kSequence && !ReadRecipient(ri, env)) return CRYPT_E_BAD_MSG;
  }
  DerReader enc(eci);
  // Content type, content-encryption algorithm, then the [0] encrypted content; the content type's
  // OID is not compared.
  if (!enc.Expect(der::kOid, ctype) || !enc.Expect(der::kSequence, alg) ||
      !enc.Optional(der::ContextPrimitive(0), content, bPresent))
    return CRYPT_E_BAD_MSG;
  if (!bPresent) return CRYPT_E_BAD_MSG;  // content kept apart from the envelope: not supported
  DerReader a(alg);
  if (!a.Expect(der::kOid, algOid)) return CRYPT_E_BAD_MSG;
  env.strContentEncryptionOid = OidText(algOid);
  // For triple DES the parameter must be exactly one 8-octet OCTET STRING, the IV; other
  // algorithms leave iv empty and are refused by the caller.
  if (env.strContentEncryptionOid == szOID_RSA_DES_EDE3_CBC) {
    if (!a.Expect(der::kOctetString, iv) || iv.cbValue != kDes3BlockSize || !a.Empty()) return CRYPT_E_BAD_MSG;
    env.iv = ValueOf(iv);
  }
  env.encryptedContent = ValueOf(content);
  return S_OK;
}

// Integers compare by value: high-order zero octets (at the end here) do not count.
bool SameSerial(const CRYPT_INTEGER_BLOB& a, const uint8_t* pb, size_t cb) {
  size_t na = a.cbData, nb = cb;
  while (na > 1 && a.pbData[na - 1] == 0) --na;
  while (nb > 1 && pb[nb - 1] == 0) --nb;
  return na == nb && std::memcmp(a.pbData, pb, na) == 0;
}

// A key-identifier recipient is looked up by subject key identifier, any other by issuer and
// serial through CertGetSubjectCertificateFromStore.
CertContextRef FindRecipientCertificate(const KeyTransRecipient& recipient, HCERTSTORE hStore) {
  if (recipient.bByKeyId) {
    CRYPT_HASH_BLOB blob{static_cast<DWORD>(recipient.keyId.cb), recipient.keyId.pb};
    return CertContextRef(
        CertFindCertificateInStore(hStore, X509_ASN_ENCODING, 0, CERT_FIND_KEY_IDENTIFIER, &blob, nullptr));
  }
  // A copy, so the recipient stays as it is; Issuer still points into the envelope's DER.
  CERT_INFO id = recipient.issuerAndSerial;
  id.SerialNumber = CRYPT_HASH_BLOB{static_cast<DWORD>(recipient.serial.size()), recipient.serial.data()};
  return CertContextRef(CertGetSubjectCertificateFromStore(hStore, X509_ASN_ENCODING, &id));
}

// The first recipient, in the envelope's order, whose certificate is in a
// store and has a key provider.
HRESULT FindRecipient(const Envelope& env, const CRYPT_DECRYPT_MESSAGE_PARA& para, const KeyTransRecipient** ppFound,
                      CertContextRef& cert) {
  // Recipients form the outer loop, so an earlier recipient wins even when a later one's
  // certificate sits in an earlier store.
  for (const KeyTransRecipient& recipient : env.recipients) {
    for (DWORD i = 0; i < para.cCertStore; ++i) {
      CertContextRef candidate = FindRecipientCertificate(recipient, para.rghCertStore[i]);
      DWORD cb = 0;
      // A size query with a null buffer succeeds only when the property exists; a certificate
      // without key-provider information is passed over and the search goes on.
      if (candidate && CertGetCertificateContextProperty(candidate.Get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb)) {
        *ppFound = &recipient;
        cert = std::move(candidate);
        return S_OK;
      }
    }
  }
  return CRYPT_E_NO_DECRYPT_CERT;
}

// Opens the content key with the recipient's private key, through its provider.
HRESULT DecryptContentKey(PCCERT_CONTEXT pCert, const KeyTransRecipient& recipient, SecureBytes& key) {
  if (recipient.strKeyEncryptionOid != kRsaEncryptionOid) return CRYPT_E_UNKNOWN_ALGO;
  CryptProvRef prov;
  DWORD dwKeySpec = 0;
  BOOL bFree = FALSE;
  if (!CryptAcquireCertificatePrivateKey(pCert, 0, nullptr, &prov, &dwKeySpec, &bFree)) return LastErrorResult();
  CryptKeyRef userKey;
  if (!CryptGetUserKey(prov.Get(), dwKeySpec, &userKey)) return LastErrorResult();
  // CryptDecrypt takes RSA ciphertext least significant byte first.
  SecureBytes buffer = MakeSecretBytes(recipient.encryptedKey.pb, recipient.encryptedKey.cb);
  std::reverse(buffer.data(), buffer.data() + buffer.size());
  DWORD cb = static_cast<DWORD>(buffer.size());
  // cb goes in as the ciphertext's length and comes back as the key's, which must be 24.
  if (!CryptDecrypt(userKey.Get(), nullptr, TRUE, 0, buffer.data(), &cb)) return LastErrorResult();
  if (cb != kDes3KeySize) return NTE_BAD_DATA;
  key.assign(buffer.data(), buffer.data() + cb);
  return S_OK;
}

// Runs only after the algorithm, the key length (24) and the IV length (8) were checked.
HRESULT DecryptContent(const Envelope& env, const SecureBytes& key, SecureBytes& plain) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return E_OUTOFMEMORY;
  // Ciphertext plus one block covers what Update and Final write together; the size is trimmed
  // after.
  plain.resize(env.encryptedContent.cb + kDes3BlockSize);
  int n1 = 0, n2 = 0;
  // Final checks and strips the padding, so a wrong key usually fails here. 16 octets whose last
  // block ends in three 03 octets give n1 = 8, Update holding the last block back, and n2 = 5: 13
  // plain octets.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key.data(), env.iv.pb) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &n1, env.encryptedContent.pb,
                        static_cast<int>(env.encryptedContent.cb)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + n1, &n2) != 1) {
    plain.clear();
    return NTE_BAD_DATA;
  }
  plain.resize(static_cast<size_t>(n1 + n2));
  return S_OK;
}

}  // namespace
}  // namespace paxlet

BOOL CryptEncryptMessage(PCRYPT_ENCRYPT_MESSAGE_PARA pEncryptPara, DWORD cRecipientCert,
                         PCCERT_CONTEXT rgpRecipientCert[], const BYTE* pbToBeEncrypted, DWORD cbToBeEncrypted,
                         BYTE* pbEncryptedBlob, DWORD* pcbEncryptedBlob) {
  // Only plain data as inner content, at least one recipient and a size pointer are accepted.
  if (!pEncryptPara || !pcbEncryptedBlob || cRecipientCert == 0 || !rgpRecipientCert ||
      (!pbToBeEncrypted && cbToBeEncrypted) || pEncryptPara->dwInnerContentType != 0)
    return Fail(E_INVALIDARG);
  const char* oid = pEncryptPara->ContentEncryptionAlgorithm.pszObjId;
  if (!oid || std::strcmp(oid, szOID_RSA_DES_EDE3_CBC) != 0) return Fail(CRYPT_E_UNKNOWN_ALGO);
  bool bByKeyId = (pEncryptPara->dwFlags & CRYPT_MESSAGE_KEYID_RECIPIENT_FLAG) != 0;
  paxlet::X509StackPtr recipients(sk_X509_new_null());
  if (!recipients) return Fail(E_OUTOFMEMORY);
  // Each recipient needs an RSA key and, with key identifiers asked for, a subject key identifier;
  // each gets an extra reference so the stack can release it.
  for (DWORD i = 0; i < cRecipientCert; ++i) {
    const X509* x = paxlet::CertContextX509(rgpRecipientCert[i]);
    if (!x) return Fail(E_INVALIDARG);
    if (EVP_PKEY_get_base_id(X509_get0_pubkey(x)) != EVP_PKEY_RSA) return Fail(NTE_BAD_KEY);
    if (bByKeyId && !paxlet::CertContextFields(rgpRecipientCert[i])->bHasSubjectKeyId) return Fail(CRYPT_E_NOT_FOUND);
    X509_up_ref(const_cast<X509*>(x));
    sk_X509_push(recipients.get(), const_cast<X509*>(x));
  }
  static const BYTE kNothing = 0;
  paxlet::BioPtr in(BIO_new_mem_buf(pbToBeEncrypted ? pbToBeEncrypted : &kNothing, static_cast<int>(cbToBeEncrypted)));
  if (!in) return Fail(E_OUTOFMEMORY);
  // CMS_BINARY leaves the content bytes as they are; CMS_USE_KEYID names recipients by subject key
  // identifier instead of issuer and serial.
  unsigned int flags = CMS_BINARY | (bByKeyId ? CMS_USE_KEYID : 0);
  paxlet::CmsPtr cms(CMS_encrypt(recipients.get(), in.get(), EVP_des_ede3_cbc(), flags));
  if (!cms) return Fail(NTE_FAIL);
  paxlet::Bytes der = paxlet::EncodeDer<CMS_ContentInfo, i2d_CMS_ContentInfo>(cms.get());
  if (der.empty()) return Fail(NTE_FAIL);
  // The size pass makes a whole envelope too: its size does not depend on
  // the random key and IV, so the second pass matches it.
  return paxlet::CopyOut(der.data(), der.size(), pbEncryptedBlob, pcbEncryptedBlob);
}

BOOL CryptDecryptMessage(PCRYPT_DECRYPT_MESSAGE_PARA pDecryptPara, const BYTE* pbEncryptedBlob, DWORD cbEncryptedBlob,
                         BYTE* pbDecrypted, DWORD* pcbDecrypted, PCCERT_CONTEXT* ppXchgCert) {
  // Cleared first and set only on full success.
  if (ppXchgCert) *ppXchgCert = nullptr;
  if (!pDecryptPara || !pbEncryptedBlob || !pcbDecrypted || (pDecryptPara->cCertStore && !pDecryptPara->rghCertStore))
    return Fail(E_INVALIDARG);
  paxlet::Envelope env;
  HRESULT hr = paxlet::ReadEnvelope(pbEncryptedBlob, cbEncryptedBlob, env);
  if (FAILED(hr)) return Fail(hr);
  if (env.strContentEncryptionOid != szOID_RSA_DES_EDE3_CBC) return Fail(CRYPT_E_UNKNOWN_ALGO);
  const paxlet::KeyTransRecipient* recipient = nullptr;
  paxlet::CertContextRef cert;
  // The recipient is looked up even for a size query, so a message no store here can open fails
  // before any size is given.
  hr = paxlet::FindRecipient(env, *pDecryptPara, &recipient, cert);
  if (FAILED(hr)) return Fail(hr);
  if (!pbDecrypted) {
    // The plain text is never longer than the cipher text; asking the key
    // (and perhaps the user for a PIN) twice only for a size is avoided.
    *pcbDecrypted = static_cast<DWORD>(env.encryptedContent.cb);
    // A 16-octet ciphertext is reported as 16 although it decrypts to 8 to 15 octets.
    return TRUE;
  }
  paxlet::SecureBytes key, plain;
  hr = paxlet::DecryptContentKey(cert.Get(), *recipient, key);
  if (SUCCEEDED(hr)) hr = paxlet::DecryptContent(env, key, plain);
  if (FAILED(hr)) return Fail(hr);
  if (!paxlet::CopyOut(plain.data(), plain.size(), pbDecrypted, pcbDecrypted)) return FALSE;
  // The context passes to the caller only after the plain text was copied out.
  if (ppXchgCert) *ppXchgCert = cert.Detach();
  return TRUE;
}

// Walks the whole store and returns the first certificate whose issuer bytes equal pCertId->Issuer
// and whose serial equals pCertId->SerialNumber by value.
PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE hCertStore, DWORD, const CERT_INFO* pCertId) {
  if (!hCertStore || !pCertId || !pCertId->Issuer.pbData) {
    Fail(E_INVALIDARG);
    return nullptr;
  }
  PCCERT_CONTEXT pCert = nullptr;
  while ((pCert = CertEnumCertificatesInStore(hCertStore, pCert)) != nullptr) {
    const paxlet::CertFields* f = paxlet::CertContextFields(pCert);
    // Reversed to least significant first, the order of the CERT_INFO blob.
    paxlet::Bytes serial(f->serial.pb, f->serial.pb + f->serial.cb);
    std::reverse(serial.begin(), serial.end());
    // Names are compared octet for octet as encoded, so two encodings of one name do not match.
    if (f->issuer.cb == pCertId->Issuer.cbData &&
        std::memcmp(f->issuer.pb, pCertId->Issuer.pbData, f->issuer.cb) == 0 &&
        paxlet::SameSerial(pCertId->SerialNumber, serial.data(), serial.size()))
      return pCert;
  }
  Fail(CRYPT_E_NOT_FOUND);
  return nullptr;
}
