/*
 * Builds and reads the DER of PKCS#7 SignedData for the RSA and SM2 certificate families. The
 * builders encode each part into a growable Bytes buffer through the engine's encoders.
 * EncodeSignedData nests those parts into the ContentInfo, DerToBase64String turns it into a
 * one-line BSTR, and the two Encapsulate entry points fill SIGNED_DATA_FIELDS with each family's
 * OIDs. The readers decode into a NodeEx tree whose children are indexed by position. They check
 * every child count before indexing, because Child does no bounds check. ParsePKCS7Signature hands
 * copies out only after all of its checks and copies have succeeded.
 */
#include "PKCS7SignedDataOperations.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "ASN1Engine.h"
#include "ASN1EngineEx.h"
#include "Base64Utility.h"
#include "CertificateOperations.h"
#include "paxlet/Sm2Toolkit.h"
#include "paxlet/Trace.h"

namespace {

using paxlet::Bytes;
using ByteArray = std::unique_ptr<BYTE[]>;

constexpr HRESULT kInvalidData = MakeCode(0x8007000D);  // ERROR_INVALID_DATA, normalised
// The whole version element. It is prepended to both SignedData and SignerInfo. Its third octet
// alone is the value octet that the signerInfo version check compares.
constexpr BYTE kVersion1[] = {0x02, 0x01, 0x01};
// The parameters element that SM2EncodeOID places after the OID in every AlgorithmIdentifier this
// file writes.
constexpr BYTE kNullParameters[] = {0x05, 0x00};

// Content octets of the outer content types, as GetPKCS7Type and the
// signature reader compare them.
constexpr BYTE kPkcs7SignedData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr BYTE kPkcs7EnvelopedData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};
constexpr BYTE kSm2SignedData[] = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x06, 0x01, 0x04, 0x02, 0x02};
constexpr BYTE kSm2EnvelopedData[] = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x06, 0x01, 0x04, 0x02, 0x03};

// Appends one whole element (tag, DER length, value) made by the engine's
// one-shot encoder. 0 or -1.
int AppendElement(BYTE byTag, const BYTE* pbValue, size_t cbValue, Bytes* pOut) {
  // ASN1Encode takes a DWORD length, so a larger value is refused here rather than truncated by
  // the cast.
  if (cbValue > UINT32_MAX) return -1;
  BYTE* pbElement = nullptr;
  DWORD cbElement = 0;
  if (::ASN1Encode(&pbElement, &cbElement, byTag, pbValue, static_cast<DWORD>(cbValue)) != 0) return -1;
  // The engine's buffer is owned from here on and is released with delete[] on every path,
  // including the insert below.
  ByteArray element(pbElement);
  pOut->insert(pOut->end(), pbElement, pbElement + cbElement);
  return 0;
}
// Convenience form for a value that was already built in a Bytes buffer, as used when nesting one
// built part inside another.
int AppendElement(BYTE byTag, const Bytes& value, Bytes* pOut) {
  return AppendElement(byTag, value.data(), value.size(), pOut);
}

// Appends the OID element that Encode_ObjectIdentifier produces. Its buffer is taken over and
// released with delete[], like the other helpers.
int AppendOid(const char* pszOID, Bytes* pOut) {
  BYTE* pb = nullptr;
  DWORD cb = 0;
  if (Encode_ObjectIdentifier(pszOID, &pb, &cb, 1) != 0) return -1;
  ByteArray element(pb);
  pOut->insert(pOut->end(), pb, pb + cb);
  return 0;
}

// Appends a whole AlgorithmIdentifier SEQUENCE built by SM2EncodeOID. Both families use it for the
// digest and digest encryption algorithms.
int AppendAlgorithmIdentifier(const char* pszOID, Bytes* pOut) {
  BYTE* pb = nullptr;
  DWORD cb = 0;
  if (SM2EncodeOID(pszOID, &pb, &cb) != 0) return -1;
  ByteArray element(pb);
  pOut->insert(pOut->end(), pb, pb + cb);
  return 0;
}

// A new[] copy with nSpare zero octets after the counted ones.
HRESULT HandOut(const BYTE* pb, size_t cb, DWORD nSpare, BYTE** ppbOut, DWORD* pcbOut) {
  // A null destination means the copy was not asked for. The call succeeds and allocates nothing.
  if (!ppbOut) return 0;
  if (cb > UINT32_MAX) return -1;
  // The trailing () zero-fills the buffer, which is what makes the nSpare extra octets zero. With
  // cb at most UINT32_MAX, the sum cannot overflow size_t here.
  ByteArray out(new (std::nothrow) BYTE[cb + nSpare]());
  if (!out) return -1;
  if (cb) std::memcpy(out.get(), pb, cb);
  *ppbOut = out.release();
  // The reported count is cb alone, so the spare octets are never counted. For example, content of
  // 10 octets with nSpare 1 gets an 11-octet buffer and a count of 10.
  if (pcbOut) *pcbOut = static_cast<DWORD>(cb);
  return 0;
}

// No bounds check: every caller proves ChildCount first.
const NodeEx* Child(const NodeEx* pNode, size_t i) { return pNode->vChildren[i].get(); }
size_t ChildCount(const NodeEx* pNode) { return pNode->vChildren.size(); }

bool ValueEquals(const NodeEx* pNode, const BYTE* pb, size_t cb) {
  // A negative length never matches. An empty pattern matches only an empty value, and memcmp is
  // skipped in that case.
  return pNode->nValueLength >= 0 && static_cast<size_t>(pNode->nValueLength) == cb &&
         (cb == 0 || std::memcmp(NodeValue(pNode), pb, cb) == 0);
}
bool ValueBeginsWith(const NodeEx* pNode, const BYTE* pb, size_t cb) {
  // Prefix test: a value longer than the pattern still matches when its first cb octets agree.
  return pNode->nValueLength >= 0 && static_cast<size_t>(pNode->nValueLength) >= cb &&
         std::memcmp(NodeValue(pNode), pb, cb) == 0;
}

// The whole encoding (header and value) of a parsed element.
const BYTE* ElementStart(const NodeEx* pNode) {
  // Steps back over the length octets and one tag octet, so it assumes a single-octet tag. For
  // example, a value at offset 4 with 3 length octets gives an element starting at offset 0.
  return pNode->pbySource + pNode->nValueOffset - 1 - pNode->nLengthOctetsSize;
}

// r or s into its 32-octet half: the last up to 32 octets, right-aligned,
// zeros in front of a shorter value (a 33-octet INTEGER loses its sign octet).
void PlaceHalf(const NodeEx* pNode, BYTE* pbHalf) {
  // A negative length is treated as empty, which leaves the whole half zero.
  const size_t cb = static_cast<size_t>(std::max(pNode->nValueLength, 0));
  const size_t nUsed = std::min<size_t>(cb, SM2_RS_HALF_SIZE);
  std::memset(pbHalf, 0, SM2_RS_HALF_SIZE);
  // Copies from the end of the value. For example, a 31-octet value lands at offsets 1..31 with
  // octet 0 left zero, and a 33-octet value skips its first octet.
  if (nUsed) std::memcpy(pbHalf + SM2_RS_HALF_SIZE - nUsed, NodeValue(pNode) + cb - nUsed, nUsed);
}

}  // namespace

HRESULT SM2EncodeRawSignature(BYTE** ppbEncoded, DWORD* pcbEncoded, const BYTE* pbRaw, DWORD cbRaw) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppbEncoded && pcbEncoded && pbRaw, E_INVALIDARG, "Check parameters");
  // Only the exact 64-octet r || s form is accepted. Any other size returns the normalised
  // invalid-data code rather than -1.
  CHECK_RESULT(cbRaw == SM2_RAW_RS_SIZE, kInvalidData, "Check SM2 raw signature size");
  // SEQUENCE { INTEGER r, INTEGER s } with minimal INTEGERs, in an OCTET STRING.
  Bytes signature, encoded;
  // Produces the DER of SEQUENCE { r, s }. Any failure there is reported as -1.
  CHECK_RESULT(paxlet::sm2::RawSignatureToDer(pbRaw, &signature), -1, "Encode SEQUENCE");
  // The SignerInfo expects encryptedDigest as a whole element, so the SEQUENCE is wrapped here and
  // the caller inserts it as it is.
  CHECK_RESULT(AppendElement(0x04, signature, &encoded) == 0, -1, "Encode OCTET STRING");
  // The caller receives a fresh new[] copy. The Bytes buffers are released on return.
  CHECK_RESULT(HandOut(encoded.data(), encoded.size(), 0, ppbEncoded, pcbEncoded) == 0, -1, "New memory");
  return hResult;
}

HRESULT SM2EncodeOID(const char* pszOID, BYTE** ppbEncoded, DWORD* pcbEncoded) {
  HRESULT hResult = ORVA_OK;
  // Unlike the other builders, missing arguments give -1 here, not E_INVALIDARG.
  CHECK_RESULT(pszOID && ppbEncoded && pcbEncoded, -1, "Check parameters");
  BYTE* pbValue = nullptr;
  DWORD cbValue = 0;
  // Encode_AlgorithmIdentifier yields the content octets (OID followed by the parameters element).
  // The SEQUENCE header is added by the next call.
  CHECK_RESULT(Encode_AlgorithmIdentifier(kNullParameters, sizeof kNullParameters, pszOID, &pbValue, &cbValue) == 0, -1,
               "Encode_AlgorithmIdentifier");
  // The intermediate buffer is released with delete[], even when the SEQUENCE encoding below
  // fails.
  ByteArray value(pbValue);
  // ASN1Encode allocates the caller's buffer directly, so no extra copy is made.
  CHECK_RESULT(::ASN1Encode(ppbEncoded, pcbEncoded, 0x30, pbValue, cbValue) == 0, -1, "ASN1Encode");
  return hResult;
}

HRESULT SM2EncodeSignerInfo(const SIGNER_INFO_FIELDS* pFields, BYTE** ppbEncoded, DWORD* pcbEncoded) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pFields && pFields->pbEncryptedDigest && ppbEncoded && pcbEncoded, E_INVALIDARG, "Check parameters");
  const paxlet::CertFields* pCert = paxlet::CertContextFields(pFields->pCertContext);
  // The certificate must expose both its encoded issuer and its serial value. Without them no
  // issuerAndSerialNumber can be formed.
  CHECK_RESULT(pCert && pCert->issuer.pb && pCert->serial.pb, E_INVALIDARG, "Check the certificate");
  // Issuer and serial exactly as the certificate encodes them, so the
  // signer is found again by byte comparison.
  Bytes issuerAndSerial(pCert->issuer.pb, pCert->issuer.pb + pCert->issuer.cb);
  // The issuer is taken as the whole encoded Name. The serial is given the INTEGER tag around its
  // value octets, so the pair matches the certificate byte for byte.
  CHECK_RESULT(AppendElement(0x02, pCert->serial.pb, pCert->serial.cb, &issuerAndSerial) == 0, -1,
               "Encode the serial number");
  // Element order is the SignerInfo order: version, issuerAndSerialNumber, digest algorithm,
  // digest encryption algorithm, encryptedDigest. The reader's index 4 for the signature relies on
  // this attribute-free layout.
  Bytes value(kVersion1, kVersion1 + sizeof kVersion1);
  CHECK_RESULT(AppendElement(0x30, issuerAndSerial, &value) == 0 &&
                   AppendAlgorithmIdentifier(pFields->pszDigestOID, &value) == 0 &&
                   AppendAlgorithmIdentifier(pFields->pszDigestEncryptionOID, &value) == 0,
               -1, "Encode issuerAndSerialNumber and algorithms");
  // Inserted unwrapped: pbEncryptedDigest is already a complete element (an OCTET STRING) from the
  // caller.
  value.insert(value.end(), pFields->pbEncryptedDigest, pFields->pbEncryptedDigest + pFields->cbEncryptedDigest);
  Bytes encoded;
  CHECK_RESULT(AppendElement(0x30, value, &encoded) == 0, -1, "Encode SignerInfo");
  CHECK_RESULT(HandOut(encoded.data(), encoded.size(), 0, ppbEncoded, pcbEncoded) == 0, -1, "New memory");
  return hResult;
}

HRESULT EncodeSignedData(const SIGNED_DATA_FIELDS* pFields, BYTE** ppbDer, DWORD* pcbDer) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pFields && pFields->stSigner.pCertContext && ppbDer && pcbDer, E_INVALIDARG, "Check parameters");
  PCCERT_CONTEXT pCert = pFields->stSigner.pCertContext;

  // digestAlgorithms is a SET holding the single signer's digest algorithm.
  Bytes digestAlgorithms, algorithm;
  CHECK_RESULT(AppendAlgorithmIdentifier(pFields->stSigner.pszDigestOID, &algorithm) == 0 &&
                   AppendElement(0x31, algorithm, &digestAlgorithms) == 0,
               -1, "Encode digestAlgorithms");

  Bytes contentInfoValue, contentInfo;
  CHECK_RESULT(AppendOid(pFields->pszDataOID, &contentInfoValue) == 0, -1, "Encode the inner content type");
  // Only a non-null pbContent adds the explicit [0] around an OCTET STRING. A non-null pointer
  // with cbContent 0 still adds an empty OCTET STRING.
  if (pFields->pbContent) {
    Bytes content;
    CHECK_RESULT(AppendElement(0x04, pFields->pbContent, pFields->cbContent, &content) == 0 &&
                     AppendElement(0xA0, content, &contentInfoValue) == 0,
                 -1, "Encode the content");
  }
  // The inner contentInfo becomes child 2 of SignedData. ParsePKCS7Signature looks for it at that
  // index.
  CHECK_RESULT(AppendElement(0x30, contentInfoValue, &contentInfo) == 0, -1, "Encode contentInfo");

  Bytes certificates;
  // The certificates field is [0] around the certificate's stored encoding. It is child 3 of
  // SignedData, where the reader checks for the 0xA0 tag.
  CHECK_RESULT(AppendElement(0xA0, pCert->pbCertEncoded, pCert->cbCertEncoded, &certificates) == 0, -1,
               "Encode certificates");

  BYTE* pbSignerInfo = nullptr;
  DWORD cbSignerInfo = 0;
  // A failure in SM2EncodeSignerInfo keeps its own code (such as E_INVALIDARG for a missing
  // encryptedDigest).
  CHECK_HR(SM2EncodeSignerInfo(&pFields->stSigner, &pbSignerInfo, &cbSignerInfo), "SM2EncodeSignerInfo");
  ByteArray signerInfo(pbSignerInfo);
  Bytes signerInfos;
  // signerInfos is a SET of one and ends up as the last child of SignedData, which is where the
  // reader takes it from.
  CHECK_RESULT(AppendElement(0x31, pbSignerInfo, cbSignerInfo, &signerInfos) == 0, -1, "Encode signerInfos");

  // The parts are concatenated in SignedData order after the version: digestAlgorithms,
  // contentInfo, certificates, signerInfos.
  Bytes signedDataValue(kVersion1, kVersion1 + sizeof kVersion1);
  for (const Bytes* pPart : {&digestAlgorithms, &contentInfo, &certificates, &signerInfos})
    signedDataValue.insert(signedDataValue.end(), pPart->begin(), pPart->end());
  Bytes signedData, explicitSignedData, contentInfoRootValue, root;
  // SignedData is wrapped in the explicit [0] of the outer ContentInfo, whose first element is the
  // family's SignedData OID.
  CHECK_RESULT(AppendElement(0x30, signedDataValue, &signedData) == 0 &&
                   AppendElement(0xA0, signedData, &explicitSignedData) == 0 &&
                   AppendOid(pFields->pszSignedDataOID, &contentInfoRootValue) == 0,
               -1, "Encode SignedData");
  contentInfoRootValue.insert(contentInfoRootValue.end(), explicitSignedData.begin(), explicitSignedData.end());
  // The outer ContentInfo has exactly two children, type and [0], which is the shape GetPKCS7Type
  // requires.
  CHECK_RESULT(AppendElement(0x30, contentInfoRootValue, &root) == 0, -1, "Encode ContentInfo");
  CHECK_RESULT(HandOut(root.data(), root.size(), 0, ppbDer, pcbDer) == 0, -1, "New memory");
  return hResult;
}

HRESULT DerToBase64String(const BYTE* pbDer, DWORD cbDer, BSTR* pbstrText, DWORD* pcchText) {
  HRESULT hResult = ORVA_OK;
  // pcchText is optional. On any failure *pbstrText is left untouched.
  CHECK_RESULT(pbDer && pbstrText, E_INVALIDARG, "Check parameters");
  char* pszText = nullptr;
  size_t cchText = 0;
  // BASE64_FLAG_NOCRLF keeps the text on one line, with no line breaks to carry into the BSTR.
  CHECK_HR(Base64EncodeEx(BASE64_FLAG_NOCRLF, &pszText, pbDer, cbDer, &cchText), "Base64EncodeEx");
  std::unique_ptr<char[]> text(pszText);
  // SysAllocStringLen takes a 32-bit length, so longer text is refused before the cast.
  CHECK_RESULT(cchText <= UINT32_MAX, E_OUTOFMEMORY, "Check the length");
  // Base64 is ASCII: one UTF-16 unit per character.
  BSTR bstr = SysAllocStringLen(nullptr, static_cast<uint32_t>(cchText));
  CHECK_RESULT(bstr, E_OUTOFMEMORY, "SysAllocStringLen");
  // Goes through unsigned char so an octet above 0x7F could not be sign-extended into the UTF-16
  // unit.
  for (size_t i = 0; i < cchText; ++i) bstr[i] = static_cast<char16_t>(static_cast<unsigned char>(pszText[i]));
  *pbstrText = bstr;
  if (pcchText) *pcchText = static_cast<DWORD>(cchText);
  return hResult;
}

namespace {

// Shared tail of both Encapsulate entry points: DER, then Base64 BSTR. The DER buffer is released
// here whatever the outcome.
HRESULT EncapsulateSignedData(BSTR* pbstrSignature, DWORD* pcchSignature, const SIGNED_DATA_FIELDS& stFields) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pbstrSignature, E_INVALIDARG, "Check parameters");
  *pbstrSignature = nullptr;
  BYTE* pbDer = nullptr;
  DWORD cbDer = 0;
  // The output is cleared just before this, so any failure from here on leaves the caller's BSTR
  // null rather than stale.
  CHECK_HR(EncodeSignedData(&stFields, &pbDer, &cbDer), "EncodeSignedData");
  ByteArray der(pbDer);
  CHECK_HR(DerToBase64String(pbDer, cbDer, pbstrSignature, pcchSignature), "DerToBase64String");
  return hResult;
}

}  // namespace

HRESULT EncapsulatePKCS7(BSTR* pbstrSignature, DWORD* pcchSignature, PCCERT_CONTEXT pCertContext, ALG_ID algHash,
                         const BYTE* pbSignature, DWORD cbSignature, const BYTE* pbContent, DWORD cbContent) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  // pCertContext is not checked here. A null one is refused by EncodeSignedData with E_INVALIDARG.
  CHECK_RESULT(pbSignature && cbSignature, E_INVALIDARG, "Check parameters");
  const char* pszSignatureOID = nullptr;
  const char* pszHashOID = nullptr;
  // CALG_SM3 is refused up front, so this entry point never builds an SM2 signature. The SM2 entry
  // point sets the SM3 and SM2 OIDs itself.
  CHECK_RESULT(algHash != CALG_SM3 && GetAlgorithmIdentifiers(&pszSignatureOID, &pszHashOID, algHash), NTE_BAD_ALGID,
               "GetAlgorithmIdentifiers");
  Bytes encryptedDigest;
  // The raw RSA signature is wrapped into the whole OCTET STRING element that SM2EncodeSignerInfo
  // inserts unchanged.
  CHECK_RESULT(AppendElement(0x04, pbSignature, cbSignature, &encryptedDigest) == 0, -1, "Encode encryptedDigest");
  // stFields points into encryptedDigest, which stays alive until EncapsulateSignedData returns.
  SIGNED_DATA_FIELDS stFields{
      OID_PKCS7_SIGNED_DATA,
      OID_PKCS7_DATA,
      {pCertContext, pszHashOID, pszSignatureOID, encryptedDigest.data(), static_cast<DWORD>(encryptedDigest.size())},
      pbContent,
      cbContent};
  CHECK_HR(EncapsulateSignedData(pbstrSignature, pcchSignature, stFields), "EncapsulateSignedData");
  return hResult;
}

HRESULT SM2EncapsulatePKCS7(BSTR* pbstrSignature, DWORD* pcchSignature, PCCERT_CONTEXT pCertContext,
                            const BYTE* pbEncryptedDigest, DWORD cbEncryptedDigest, const BYTE* pbContent,
                            DWORD cbContent) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  // No checks here: a null BSTR pointer, certificate or encryptedDigest is refused further down
  // with E_INVALIDARG. pbEncryptedDigest must already be a whole element, such as
  // SM2EncodeRawSignature's output.
  SIGNED_DATA_FIELDS stFields{OID_SM2_SIGNED_DATA,
                              OID_SM2_DATA,
                              {pCertContext, OID_SM3, OID_SM2_SIGNATURE, pbEncryptedDigest, cbEncryptedDigest},
                              pbContent,
                              cbContent};
  CHECK_HR(EncapsulateSignedData(pbstrSignature, pcchSignature, stFields), "EncapsulateSignedData");
  return hResult;
}

HRESULT GetPKCS7Type(const char* pszBase64, size_t cchBase64, DWORD* pdwType) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  // Cleared before the argument checks, so every failure that has a place to write leaves 0 there.
  if (pdwType) *pdwType = 0;
  CHECK_RESULT(pszBase64 && cchBase64 != 0 && pdwType, E_INVALIDARG, "Check parameters");
  // Base64DecodeEx takes a signed 64-bit length.
  CHECK_RESULT(cchBase64 <= INT64_MAX, E_INVALIDARG, "Check parameters");
  BYTE* pbDer = nullptr;
  size_t cbDer = 0;
  CHECK_HR(Base64DecodeEx(static_cast<int64_t>(cchBase64), &pbDer, pszBase64, &cbDer), "Base64DecodeEx");
  ByteArray der(pbDer);
  NodeEx* pRoot = nullptr;
  // The root is owned even when decoding fails, so a partial tree is released.
  const HRESULT hDecode = DecodeASN1Memory(&pRoot, pbDer, cbDer);
  NodeExPtr root(pRoot);
  CHECK_RESULT(hDecode == ORVA_OK && root, kInvalidData, "DecodeASN1Memory");
  // A ContentInfo must have exactly its type and its [0] content. The type must be non-empty
  // before it is compared.
  CHECK_RESULT(ChildCount(root.get()) == 2 && Child(root.get(), 0)->nValueLength > 0, kInvalidData,
               "Check PKCS#7 nodes");
  const NodeEx* pType = Child(root.get(), 0);
  static const struct {
    const BYTE* pbOid;
    size_t cbOid;
    DWORD dwType;
  } kTypes[] = {
      {kPkcs7SignedData, sizeof kPkcs7SignedData, RSA_SIGNED_DATA},
      {kSm2SignedData, sizeof kSm2SignedData, SM2_SIGNED_DATA},
      {kPkcs7EnvelopedData, sizeof kPkcs7EnvelopedData, RSA_ENVELOPED_DATA},
      {kSm2EnvelopedData, sizeof kSm2EnvelopedData, SM2_ENVELOPED_DATA},
  };
  // Matching is exact, so an OID that merely starts with a known one is unsupported. At most one
  // entry can equal the value, so the lack of a break is harmless.
  for (const auto& type : kTypes) {
    if (ValueEquals(pType, type.pbOid, type.cbOid)) *pdwType = type.dwType;
  }
  // Relies on every known type being non-zero: a 0 left after the loop means no entry matched.
  CHECK_RESULT(*pdwType != 0, kInvalidData, "Unsupported PKCS#7 content type.");
  return hResult;
}

HRESULT ParsePKCS7Signature(const BYTE* pbDer, DWORD cbDer, BYTE** ppbCertificate, DWORD* pcbCertificate,
                            BYTE** ppbRawSignature, DWORD* pcbRawSignature, BYTE** ppbContent, DWORD* pcbContent) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  NodeEx* pRoot = nullptr;
  // A null pbDer takes the same -1 path as DER that fails to decode.
  const int nDecode = pbDer ? DecodeASN1MemoryEx(pbDer, cbDer, &pRoot) : -1;
  NodeExPtr root(pRoot);
  CHECK_RESULT(nDecode == 0 && root, -1, "DecodeASN1MemoryEx");
  constexpr HRESULT kFormat = ORVA_E_INVALID_PKCS7_FORMAT;

  // The path is ContentInfo, then [0], then SignedData. Each level's count is proven before it is
  // indexed.
  CHECK_RESULT(ChildCount(root.get()) >= 2, kFormat, "Check PKCS#7 nodes");
  const NodeEx* pContentType = Child(root.get(), 0);
  const NodeEx* pContent = Child(root.get(), 1);
  CHECK_RESULT(ChildCount(pContent) >= 1, kFormat, "Check PKCS#7 'content [0]' nodes");
  const NodeEx* pSignedData = Child(pContent, 0);
  // At least version, digestAlgorithms, contentInfo, certificates and signerInfos must be present.
  CHECK_RESULT(ChildCount(pSignedData) >= 5, kFormat, "Check PKCS#7 'signedData' nodes");

  // contentInfo: its type alone for a detached signature; with [0] the
  // content follows.
  const NodeEx* pContentInfo = Child(pSignedData, 2);
  const NodeEx* pAttached = nullptr;
  CHECK_RESULT(ChildCount(pContentInfo) >= 1, kFormat, "Check PKCS#7 'signedData' nodes");
  // A second child is the [0] carrying attached content.
  if (ChildCount(pContentInfo) >= 2) {
    const NodeEx* pExplicit = Child(pContentInfo, 1);
    CHECK_RESULT(ChildCount(pExplicit) >= 1, kFormat, "Check PKCS#7 'content [0]' nodes");
    // A single child (normally the OCTET STRING) is handed out by its value. Several children make
    // the [0] itself the source, so its value is their concatenated encodings.
    pAttached = ChildCount(pExplicit) == 1 ? Child(pExplicit, 0) : pExplicit;
  }

  const NodeEx* pCertificates = Child(pSignedData, 3);
  // The certificates must sit at index 3 with the [0] tag.
  CHECK_RESULT(pCertificates->byTag == 0xA0, kFormat, "Check PKCS#7 'signedData' nodes");
  // Taken from the last child, so optional elements between the certificates and signerInfos do
  // not shift it. Only the first SignerInfo is read.
  const NodeEx* pSignerInfos = pSignedData->vChildren.back().get();
  CHECK_RESULT(pSignerInfos->byTag == 0x31 && ChildCount(pSignerInfos) >= 1, kFormat,
               "Check PKCS#7 'signerInfos' nodes");
  const NodeEx* pSignerInfo = Child(pSignerInfos, 0);
  const size_t nSignerElements = ChildCount(pSignerInfo);
  // Fewer than five elements cannot hold version, sid, two algorithms and a signature.
  CHECK_RESULT(nSignerElements >= 5, kFormat, "Check PKCS#7 'signerInfo' nodes");

  // The signer's certificate: the only one, or the one with its serial number.
  const NodeEx* pSignerCert = nullptr;
  // A single certificate is taken without comparing serials. No certificates leaves pSignerCert
  // null, and no certificate is then handed out.
  if (ChildCount(pCertificates) == 1) {
    pSignerCert = Child(pCertificates, 0);
  } else if (ChildCount(pCertificates) > 1) {
    // With several certificates the sid must be the version-1 issuerAndSerialNumber form: INTEGER
    // 1 whose value octet matches kVersion1's.
    CHECK_RESULT(ValueEquals(Child(pSignerInfo, 0), kVersion1 + 2, 1) && Child(pSignerInfo, 0)->byTag == 0x02, kFormat,
                 "Check PKCS#7 'signerInfo/version' node");
    const NodeEx* pIssuerAndSerial = Child(pSignerInfo, 1);
    CHECK_RESULT(ChildCount(pIssuerAndSerial) >= 2, kFormat, "Check PKCS#7 'signerInfo' nodes");
    const NodeEx* pSerial = Child(pIssuerAndSerial, 1);
    for (const auto& cert : pCertificates->vChildren) {
      // A certificate whose first element has fewer than two children is skipped rather than
      // failing the parse.
      if (ChildCount(cert.get()) < 1 || ChildCount(Child(cert.get(), 0)) < 2) continue;
      const NodeEx* pCertSerial = Child(Child(cert.get(), 0), 1);
      // Only the serial value octets are compared; the issuer is not. The first certificate whose
      // second first-level element matches wins, and no match leaves the certificate absent.
      if (ValueEquals(pCertSerial, NodeValue(pSerial), static_cast<size_t>(std::max(pSerial->nValueLength, 0)))) {
        pSignerCert = cert.get();
        break;
      }
    }
  }

  // The signature sits behind the authenticated attributes when there are any.
  const size_t p = nSignerElements >= 6 && Child(pSignerInfo, 3)->byTag == 0xA0 ? 5 : 4;
  // Guards the case where the signature index passes the last element.
  CHECK_RESULT(p < nSignerElements, kFormat, "Check PKCS#7 'signature' nodes");
  const NodeEx* pSignature = Child(pSignerInfo, p);
  BYTE abyRaw[SM2_RAW_RS_SIZE] = {0};
  Bytes rawAsIs;  // the PKCS#7 content type's OCTET STRING, handed out unchanged
  bool bAsIs = false;
  // Three forms are accepted: an OCTET STRING, a bare SEQUENCE { r, s }, or r and s as the last
  // two SignerInfo elements.
  if (pSignature->byTag == 0x04) {
    // The content type is tested as a prefix. Under the PKCS#7 type the OCTET STRING contents are
    // returned unchanged, at whatever length they have.
    if (ValueBeginsWith(pContentType, kPkcs7SignedData, sizeof kPkcs7SignedData)) {
      rawAsIs.assign(NodeValue(pSignature), NodeValue(pSignature) + pSignature->nValueLength);
      bAsIs = true;
    } else {
      // Any outer type other than the two SignedData types is rejected when the signature is an
      // OCTET STRING.
      CHECK_RESULT(ValueBeginsWith(pContentType, kSm2SignedData, sizeof kSm2SignedData), kFormat,
                   "Check PKCS#7 'contentType' nodes");
      BYTE* pbQ1 = nullptr;
      DWORD cbQ1 = 0;
      // Under the SM2 type the OCTET STRING holds SEQUENCE { r, s }. The length check inside
      // Decode_SM2Q1 bounds it to 66..72 octets.
      CHECK_RESULT(Decode_SM2Q1(NodeValue(pSignature), static_cast<DWORD>(pSignature->nValueLength), &pbQ1, &cbQ1) == 0,
                   kFormat, "Check PKCS#7 'signature' nodes");
      ByteArray q1(pbQ1);
      // Decode_SM2Q1 always returns exactly 64 octets, so this fixed copy stays within its buffer.
      std::memcpy(abyRaw, pbQ1, SM2_RAW_RS_SIZE);
    }
  } else {
    const NodeEx* pR = nullptr;
    const NodeEx* pS = nullptr;
    // No tag check on r and s here; only their lengths are tested below.
    if (pSignature->byTag == 0x30 && ChildCount(pSignature) == 2) {
      pR = Child(pSignature, 0);
      pS = Child(pSignature, 1);
    } else if (nSignerElements == p + 2 && pSignature->byTag == 0x02 && Child(pSignerInfo, p + 1)->byTag == 0x02) {
      pR = pSignature;
      pS = Child(pSignerInfo, p + 1);
    }
    CHECK_RESULT(pR && pS, kFormat, "Check PKCS#7 'signature' nodes");
    // Values shorter than 28 octets are refused; longer ones are trimmed or padded by PlaceHalf.
    CHECK_RESULT(pR->nValueLength >= static_cast<int32_t>(SM2_RS_MIN_SIZE) &&
                     pS->nValueLength >= static_cast<int32_t>(SM2_RS_MIN_SIZE),
                 kFormat, "Check R/S size >= 28");
    PlaceHalf(pR, abyRaw);
    PlaceHalf(pS, abyRaw + SM2_RS_HALF_SIZE);
  }

  // Every check passed: hand out the copies asked for.
  ByteArray certificate, raw, content;
  // The copies are held in owning buffers until the end, so no output is written unless every copy
  // succeeded.
  DWORD cbCertificate = 0, cbRaw = 0, cbContent = 0;
  BYTE* pb = nullptr;
  // A certificate is copied as its whole element (header and value) from ElementStart,
  // nEncodedSize octets long.
  if (ppbCertificate && pSignerCert) {
    CHECK_RESULT(
        HandOut(ElementStart(pSignerCert), static_cast<size_t>(pSignerCert->nEncodedSize), 0, &pb, &cbCertificate) == 0,
        -1, "Copy the certificate");
    certificate.reset(pb);
  }
  // Either the as-is OCTET STRING contents or the 64 right-aligned r || s octets.
  if (ppbRawSignature) {
    const BYTE* pbRaw = bAsIs ? rawAsIs.data() : abyRaw;
    const size_t cbRawSource = bAsIs ? rawAsIs.size() : SM2_RAW_RS_SIZE;
    CHECK_RESULT(HandOut(pbRaw, cbRawSource, 0, &pb, &cbRaw) == 0, -1, "Copy the signature");
    raw.reset(pb);
  }
  // The content gets one spare zero octet that its count does not include.
  if (ppbContent && pAttached) {
    CHECK_RESULT(HandOut(NodeValue(pAttached), static_cast<size_t>(std::max(pAttached->nValueLength, 0)), 1, &pb,
                         &cbContent) == 0,
                 -1, "Copy the content");
    content.reset(pb);
  }
  // Each output asked for is set even when its part is absent: a null pointer and a count of 0.
  // Pointers passed as null are left alone.
  if (ppbCertificate) *ppbCertificate = certificate.release();
  if (pcbCertificate) *pcbCertificate = cbCertificate;
  if (ppbRawSignature) *ppbRawSignature = raw.release();
  if (pcbRawSignature) *pcbRawSignature = cbRaw;
  if (ppbContent) *ppbContent = content.release();
  if (pcbContent) *pcbContent = cbContent;
  return hResult;
}

HRESULT Decode_SM2Q1(const BYTE* pbDer, DWORD cbDer, BYTE** ppbRawSignature, DWORD* pcbRawSignature) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pbDer && ppbRawSignature && pcbRawSignature, -1, "Check parameters");
  // Outside 66..72 the data cannot be SEQUENCE { r, s } of the expected size. For example, r and s
  // of 33 octets each give 2 + 35 + 35 = 72.
  CHECK_RESULT(cbDer >= SM2_Q1_MIN_SIZE && cbDer <= SM2_Q1_MAX_SIZE, -1, "Invalid SM2 Q1 signature size.");
  NodeEx* pRoot = nullptr;
  const int nDecode = DecodeASN1MemoryEx(pbDer, cbDer, &pRoot);
  NodeExPtr root(pRoot);
  CHECK_RESULT(nDecode == 0 && root, -1, "DecodeASN1MemoryEx");
  // Exactly r and s. Their tags are not checked; only their value octets are used.
  CHECK_RESULT(ChildCount(root.get()) == 2, -1, "Invalid SM2 Q1 signature nodes number.");
  BYTE abyRaw[SM2_RAW_RS_SIZE];
  // PlaceHalf zeroes each half before copying, so the uninitialised array is fully written.
  PlaceHalf(Child(root.get(), 0), abyRaw);
  PlaceHalf(Child(root.get(), 1), abyRaw + SM2_RS_HALF_SIZE);
  CHECK_RESULT(HandOut(abyRaw, sizeof abyRaw, 0, ppbRawSignature, pcbRawSignature) == 0, -1, "New memory");
  return hResult;
}
