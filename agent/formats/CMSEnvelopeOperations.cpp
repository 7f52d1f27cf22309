/*
 * Builds and reads the SM2 digital envelope and the SM2Cipher structure as NodeEx trees. Small
 * helpers add leaves to a constructed node, each growing the parent's length through AddChildNode;
 * the ConstructNode_ functions assemble the envelope bottom-up (recipient info, encrypted content
 * info, EnvelopedData, then ContentInfo) and EncodeTree turns the finished root into DER. Decoding
 * parses with DecodeASN1MemoryEx, checks the tree's shape by child counts, and copies values into
 * new[] buffers handed out only after every copy has succeeded. Raw SM2 ciphertext is converted to
 * and from SM2Cipher with coordinates normalised in both directions.
 */
#include "CMSEnvelopeOperations.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstring>
#include <new>

#include "CryptoErrors.h"
#include "paxlet/OpenSslPtr.h"
#include "paxlet/Trace.h"

namespace {

using ByteArray = std::unique_ptr<BYTE[]>;

// Value octet of INTEGER 2, the version written in both KeyTransRecipientInfo and EnvelopedData.
constexpr BYTE kVersion2[] = {0x02};
// A complete NULL element (tag 05, length 00), passed as the key-encryption algorithm's
// parameters.
constexpr BYTE kNullParameters[] = {0x05, 0x00};

// Adds a leaf; false when it could not be made.
bool AddLeaf(NodeEx* pParent, BYTE byTag, const BYTE* pbValue, DWORD cbValue) {
  NodeExPtr leaf = NewLeafNode(byTag, pbValue, cbValue);
  if (!leaf) return false;
  AddChildNode(pParent, std::move(leaf));
  return true;
}

bool AddOidLeaf(NodeEx* pParent, const char* pszOID) {
  BYTE* pb = nullptr;
  DWORD cb = 0;
  if (Encode_ObjectIdentifier(pszOID, &pb, &cb, 0) != 0) return false;
  // content releases the encoded octets when this function returns, after the leaf has been built
  // from them.
  ByteArray content(pb);
  return AddLeaf(pParent, 0x06, pb, cb);
}

// A 0x30 leaf holding OID || parameters, written in one piece.
bool AddAlgorithmLeaf(NodeEx* pParent, const char* pszOID, const BYTE* pbParameters, DWORD cbParameters) {
  BYTE* pb = nullptr;
  DWORD cb = 0;
  // The result is the OID element followed by the parameters with no SEQUENCE header; storing it
  // as the value of a 0x30 leaf supplies that header. When parsed again, 0x30 counts as
  // constructed, so the same octets come back as two children.
  if (Encode_AlgorithmIdentifier(pbParameters, cbParameters, pszOID, &pb, &cb) != 0) return false;
  ByteArray value(pb);
  return AddLeaf(pParent, 0x30, pb, cb);
}

// An INTEGER leaf for a 32-octet coordinate in minimal DER: leading zero
// octets go (one octet stays for a zero value), and a zero octet goes in
// front when the top bit of the first octet left is set.
bool AddCoordinateLeaf(NodeEx* pParent, const BYTE* pbCoordinate) {
  DWORD nSkip = 0;
  while (nSkip < SM2_COORDINATE_SIZE - 1 && pbCoordinate[nSkip] == 0) ++nSkip;
  // One extra octet makes room for the sign zero; the array is zero-initialised, so aby[0] is that
  // zero when nPad is 1.
  BYTE aby[SM2_COORDINATE_SIZE + 1] = {0};
  // Example: a coordinate starting 00 00 9A gives nSkip 2 and nPad 1, so the INTEGER value is 00
  // 9A ... with 32 - 2 + 1 = 31 octets; an all-zero coordinate stops at nSkip 31 and becomes the
  // single octet 00.
  const DWORD nPad = (pbCoordinate[nSkip] & 0x80) ? 1 : 0;
  std::memcpy(aby + nPad, pbCoordinate + nSkip, SM2_COORDINATE_SIZE - nSkip);
  return AddLeaf(pParent, 0x02, aby, SM2_COORDINATE_SIZE - nSkip + nPad);
}

size_t ChildCount(const NodeEx* pNode) { return pNode->vChildren.size(); }
// No bounds check: callers compare ChildCount first and rely on && to stop before an index the
// node lacks.
const NodeEx* Child(const NodeEx* pNode, size_t i) { return pNode->vChildren[i].get(); }

// A new copy of a node's value with nSpare zero octets after it.
int CopyValue(const NodeEx* pNode, DWORD nSpare, ByteArray* pOut, DWORD* pcb) {
  const DWORD cb = static_cast<DWORD>(pNode->nValueLength);
  // The trailing () zero-fills the buffer, so the nSpare octets after the value are zeros.
  ByteArray out(new (std::nothrow) BYTE[size_t{cb} + nSpare]());
  if (!out) return -1;
  if (cb) std::memcpy(out.get(), NodeValue(pNode), cb);
  *pOut = std::move(out);
  *pcb = cb;
  return 0;
}

// The OID held by a parsed 0x06 node as dotted numeric text.
int OidNodeToText(const NodeEx* pNode, std::unique_ptr<char[]>* pOut, DWORD* pcch) {
  HRESULT hResult = ORVA_OK;
  BYTE* pbElement = nullptr;
  DWORD cbElement = 0;
  // d2i_ASN1_OBJECT reads a whole element, so the parsed node's value is wrapped again in a 0x06
  // header.
  CHECK_RESULT(::ASN1Encode(&pbElement, &cbElement, 0x06, NodeValue(pNode), pNode->nValueLength) == 0, -1,
               "Rebuild the OID element");
  ByteArray element(pbElement);
  const unsigned char* p = pbElement;
  ossl::Asn1ObjectPtr obj(d2i_ASN1_OBJECT(nullptr, &p, cbElement));
  CHECK_RESULT(obj, -1, OpenSslReason());
  // With a null buffer OBJ_obj2txt only returns the text length; no_name 1 forces dotted numbers
  // instead of a registered name.
  const int nLength = OBJ_obj2txt(nullptr, 0, obj.get(), 1);
  CHECK_RESULT(nLength > 0, -1, OpenSslReason());
  std::unique_ptr<char[]> text(new (std::nothrow) char[nLength + 1]);
  CHECK_RESULT(text, -1, "New memory");
  // The second call gets nLength + 1 so the terminator fits; the count handed back excludes it.
  OBJ_obj2txt(text.get(), nLength + 1, obj.get(), 1);
  *pOut = std::move(text);
  *pcch = static_cast<DWORD>(nLength);
  return hResult;
}

template <typename T>
void HandOut(std::unique_ptr<T[]>& value, DWORD cb, T** ppOut, DWORD* pcbOut) {
  // Without an output pointer the buffer stays in value and is freed when the caller's unique_ptr
  // goes out of scope.
  if (!ppOut) return;
  *ppOut = value.release();
  if (pcbOut) *pcbOut = cb;
}

// The DER of a whole tree into the caller's outputs.
HRESULT EncodeTree(const NodeEx* pRoot, BYTE** ppbDer, DWORD* pcbDer) {
  BYTE* pbDer = nullptr;
  DWORD nPosition = 0;
  int nDepth = 0;
  const HRESULT hResult = EncodeASN1ToMemory(pRoot, &pbDer, &nPosition, &nDepth);
  // The caller's outputs are written only when encoding succeeds.
  if (hResult == ORVA_OK) {
    *ppbDer = pbDer;
    *pcbDer = nPosition;
  }
  return hResult;
}

}  // namespace

int Encode_ObjectIdentifier(const char* pszOID, BYTE** ppbOut, DWORD* pcbOut, BOOL bWithHeader) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pszOID && ppbOut && pcbOut, -1, "Check parameters");
  // With a null buffer a2d_ASN1_OBJECT returns the content length for the dotted text (-1 as
  // length means the text is zero-terminated); the second call must produce exactly that many
  // octets.
  const int nLength = a2d_ASN1_OBJECT(nullptr, 0, pszOID, -1);
  CHECK_RESULT(nLength > 0, -1, "a2d_ASN1_OBJECT");
  ByteArray content(new (std::nothrow) BYTE[nLength]);
  CHECK_RESULT(content, -1, "New memory");
  CHECK_RESULT(a2d_ASN1_OBJECT(content.get(), nLength, pszOID, -1) == nLength, -1, "a2d_ASN1_OBJECT");
  // With bWithHeader the content is wrapped in a 0x06 element by ASN1Encode; otherwise ownership
  // of content passes straight to the caller.
  if (bWithHeader) {
    CHECK_RESULT(::ASN1Encode(ppbOut, pcbOut, 0x06, content.get(), nLength) == 0, -1, "ASN1Encode");
  } else {
    *ppbOut = content.release();
    *pcbOut = static_cast<DWORD>(nLength);
  }
  return hResult;
}

int Encode_AlgorithmIdentifier(const BYTE* pbParameters, DWORD cbParameters, const char* pszOID, BYTE** ppbOut,
                               DWORD* pcbOut) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppbOut && pcbOut && (pbParameters || cbParameters == 0), -1, "Check parameters");
  BYTE* pbOid = nullptr;
  DWORD cbOid = 0;
  CHECK_RESULT(Encode_ObjectIdentifier(pszOID, &pbOid, &cbOid, 1) == 0, -1, "Encode_ObjectIdentifier");
  ByteArray oid(pbOid);
  // Holds the OID element followed by the parameters exactly as given; with cbParameters 0 it is
  // the OID element alone.
  ByteArray out(new (std::nothrow) BYTE[size_t{cbOid} + cbParameters]);
  CHECK_RESULT(out, -1, "New memory");
  std::memcpy(out.get(), pbOid, cbOid);
  if (cbParameters) std::memcpy(out.get() + cbOid, pbParameters, cbParameters);
  *ppbOut = out.release();
  *pcbOut = cbOid + cbParameters;
  return hResult;
}

int ConstructNode_ObjectIdentifier(NodeExPtr* ppNode) {
  HRESULT hResult = ORVA_OK;
  BYTE* pb = nullptr;
  DWORD cb = 0;
  CHECK_RESULT(ppNode && Encode_ObjectIdentifier(OID_SM2_ENVELOPED_DATA, &pb, &cb, 0) == 0, -1,
               "Encode_ObjectIdentifier");
  ByteArray content(pb);
  *ppNode = NewLeafNode(0x06, pb, cb);
  CHECK_RESULT(*ppNode, -1, "New node");
  return hResult;
}

int ConstructNode_KeyTransRecipientInfo(const BYTE* pbKeyEncryptionParameters, DWORD cbKeyEncryptionParameters,
                                        const BYTE* pbEncryptedKey, DWORD cbEncryptedKey, const BYTE* pbSubjectKeyId,
                                        DWORD cbSubjectKeyId, NodeExPtr* ppNode) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppNode, -1, "Check parameters");
  NodeExPtr node = NewConstructedNode(0x30);
  CHECK_RESULT(node, -1, "New node");
  // Children go in DER order: version, subject key identifier as primitive [0], the algorithm
  // SEQUENCE, then the encrypted key as an OCTET STRING. && stops at the first failure and node
  // then frees whatever was added.
  CHECK_RESULT(
      AddLeaf(node.get(), 0x02, kVersion2, sizeof kVersion2) &&
          AddLeaf(node.get(), 0x80, pbSubjectKeyId, cbSubjectKeyId) &&
          AddAlgorithmLeaf(node.get(), OID_SM2_ENCRYPTION, pbKeyEncryptionParameters, cbKeyEncryptionParameters) &&
          AddLeaf(node.get(), 0x04, pbEncryptedKey, cbEncryptedKey),
      -1, "Build KeyTransRecipientInfo");
  *ppNode = std::move(node);
  return hResult;
}

int ConstructNode_EncryptedContentInfo(const BYTE* pbCiphertext, DWORD cbCiphertext, const BYTE* pbParameters,
                                       DWORD cbParameters, NodeExPtr* ppNode) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppNode, -1, "Check parameters");
  NodeExPtr node = NewConstructedNode(0x30);
  CHECK_RESULT(node, -1, "New node");
  // contentType OID, the SM4-CBC AlgorithmIdentifier carrying the caller's parameter octets, then
  // the ciphertext as primitive [0].
  CHECK_RESULT(AddOidLeaf(node.get(), OID_SM2_DATA) &&
                   AddAlgorithmLeaf(node.get(), OID_SM4_CBC, pbParameters, cbParameters) &&
                   AddLeaf(node.get(), 0x80, pbCiphertext, cbCiphertext),
               -1, "Build EncryptedContentInfo");
  *ppNode = std::move(node);
  return hResult;
}

int ConstructNode_EnvelopedData(NodeExPtr pEncryptedContentInfo, NodeExPtr pRecipientInfos, NodeExPtr* ppNode) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppNode && pEncryptedContentInfo && pRecipientInfos, -1, "Check parameters");
  NodeExPtr node = NewConstructedNode(0x30);
  CHECK_RESULT(node && AddLeaf(node.get(), 0x02, kVersion2, sizeof kVersion2), -1, "Build EnvelopedData");
  // The arguments arrive in the other order, but the children must be version, recipientInfos,
  // encryptedContentInfo; Decode_CMSEnvelopeData reads them by those positions.
  AddChildNode(node.get(), std::move(pRecipientInfos));
  AddChildNode(node.get(), std::move(pEncryptedContentInfo));
  *ppNode = std::move(node);
  return hResult;
}

int ConstructNode_ContentInfo(NodeExPtr pEnvelopedData, NodeExPtr* ppNode) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppNode && pEnvelopedData, -1, "Check parameters");
  NodeExPtr contentType;
  CHECK_RESULT(ConstructNode_ObjectIdentifier(&contentType) == 0, -1, "ConstructNode_ObjectIdentifier");
  // 0xA0 is the explicit [0] wrapper around the EnvelopedData; the root SEQUENCE holds contentType
  // and then this wrapper.
  NodeExPtr content = NewConstructedNode(0xA0);
  NodeExPtr root = NewConstructedNode(0x30);
  CHECK_RESULT(content && root, -1, "New node");
  AddChildNode(content.get(), std::move(pEnvelopedData));
  AddChildNode(root.get(), std::move(contentType));
  AddChildNode(root.get(), std::move(content));
  *ppNode = std::move(root);
  return hResult;
}

int ConstructNode_SM2Cipher(const BYTE* pbX, const BYTE* pbY, const BYTE* pbC3, const BYTE* pbC2, DWORD cbC2,
                            NodeExPtr* ppNode) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppNode && pbX && pbY && pbC3 && pbC2, -1, "Check parameters");
  NodeExPtr node = NewConstructedNode(0x30);
  CHECK_RESULT(node, -1, "New node");
  // x and y become minimal INTEGERs; C3 takes a fixed SM2_HASH_SIZE octets and comes before C2,
  // the reverse of the raw layout.
  CHECK_RESULT(AddCoordinateLeaf(node.get(), pbX) && AddCoordinateLeaf(node.get(), pbY) &&
                   AddLeaf(node.get(), 0x04, pbC3, SM2_HASH_SIZE) && AddLeaf(node.get(), 0x04, pbC2, cbC2),
               -1, "Build SM2Cipher");
  *ppNode = std::move(node);
  return hResult;
}

HRESULT Encode_SM2Cipher(const BYTE* pbRaw, DWORD cbRaw, BYTE** ppbDer, DWORD* pcbDer) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pbRaw && ppbDer && pcbDer, E_INVALIDARG, "Check parameters");
  // Requiring more than 96 octets leaves C2 at least one octet.
  CHECK_RESULT(cbRaw > SM2_RAW_OVERHEAD, ERROR_INVALID_PARAMETER, "Check C2 byte size.");
  const DWORD cbC2 = cbRaw - SM2_RAW_OVERHEAD;
  // Raw layout is x || y || C2 || C3: with cbRaw 100, cbC2 is 4, C2 starts at offset 64 and C3 at
  // 68.
  const BYTE* pbC2 = pbRaw + 2 * SM2_COORDINATE_SIZE;
  NodeExPtr root;
  CHECK_RESULT(ConstructNode_SM2Cipher(pbRaw, pbRaw + SM2_COORDINATE_SIZE, pbC2 + cbC2, pbC2, cbC2, &root) == 0, -1,
               "ConstructNode_SM2Cipher");
  CHECK_HR(EncodeTree(root.get(), ppbDer, pcbDer), "EncodeTree");
  return hResult;
}

HRESULT Decode_SM2Cipher(BYTE** ppbRaw, DWORD* pcbRaw, const BYTE* pbDer, DWORD cbDer) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppbRaw && pcbRaw, -1, "Check parameters");
  NodeEx* pRoot = nullptr;
  const int nDecoded = DecodeASN1MemoryEx(pbDer, cbDer, &pRoot);
  NodeExPtr root(pRoot);
  // root owns the tree even when decoding failed partway, so a partial tree is freed on every
  // return.
  CHECK_RESULT(nDecoded == 0 && root, -1, "DecodeASN1MemoryEx");
  CHECK_RESULT(ChildCount(root.get()) == 4, ORVA_E_ASN1_DECODE, "Invalid SM2Cipher nodes number.");
  const NodeEx* pX = Child(root.get(), 0);
  const NodeEx* pY = Child(root.get(), 1);
  const NodeEx* pHash = Child(root.get(), 2);
  const NodeEx* pC2 = Child(root.get(), 3);
  // A coordinate may take 33 octets when a sign zero precedes it; the hash must be exactly 32
  // octets because that many are copied into raw.
  CHECK_RESULT(pX->nValueLength <= 33 && pY->nValueLength <= 33 && pHash->nValueLength == 32, ORVA_E_ASN1_DECODE,
               "Check SM2Cipher element sizes");
  const DWORD cbC2 = static_cast<DWORD>(pC2->nValueLength);
  const size_t cbRaw = size_t{SM2_RAW_OVERHEAD} + cbC2;
  // Zero-filled, so coordinates shorter than 32 octets gain leading zeros without a separate step.
  ByteArray raw(new (std::nothrow) BYTE[cbRaw]());
  CHECK_RESULT(raw, -1, "New memory");
  // Coordinates are right-aligned: shorter values gain leading zeros, a
  // 33-octet value loses its sign octet.
  auto place = [&](const NodeEx* pNode, BYTE* pbTarget) {
    const DWORD cb = static_cast<DWORD>(pNode->nValueLength);
    const DWORD nTake = cb > SM2_COORDINATE_SIZE ? SM2_COORDINATE_SIZE : cb;
    // Example: a 31-octet x lands at offsets 1 to 31 behind one zero; a 33-octet x drops its first
    // octet and copies the last 32.
    if (nTake) std::memcpy(pbTarget + SM2_COORDINATE_SIZE - nTake, NodeValue(pNode) + cb - nTake, nTake);
  };
  place(pX, raw.get());
  place(pY, raw.get() + SM2_COORDINATE_SIZE);
  // C2 follows the coordinates and C3 ends the buffer, undoing the C3, C2 order of the DER.
  if (cbC2) std::memcpy(raw.get() + 2 * SM2_COORDINATE_SIZE, NodeValue(pC2), cbC2);
  std::memcpy(raw.get() + 2 * SM2_COORDINATE_SIZE + cbC2, NodeValue(pHash), SM2_HASH_SIZE);
  *ppbRaw = raw.release();
  *pcbRaw = static_cast<DWORD>(cbRaw);
  return hResult;
}

HRESULT Encode_CMSEnvelope(const BYTE* pbParameters, DWORD cbParameters, const BYTE* pbEncryptedKey,
                           DWORD cbEncryptedKey, const BYTE* pbSubjectKeyId, DWORD cbSubjectKeyId,
                           const BYTE* pbCiphertext, DWORD cbCiphertext, BYTE** ppbDer, DWORD* pcbDer) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppbDer && pcbDer, -1, "Check parameters");
  // recipients is the SET (0x31) of recipient infos; this function adds exactly one.
  NodeExPtr recipient, recipients = NewConstructedNode(0x31), contentInfo, enveloped, root;
  CHECK_RESULT(recipients, -1, "New node");
  // Here the key-encryption parameters are the NULL element.
  CHECK_RESULT(ConstructNode_KeyTransRecipientInfo(kNullParameters, sizeof kNullParameters, pbEncryptedKey,
                                                   cbEncryptedKey, pbSubjectKeyId, cbSubjectKeyId, &recipient) == 0,
               -1, "ConstructNode_KeyTransRecipientInfo");
  AddChildNode(recipients.get(), std::move(recipient));
  CHECK_RESULT(
      ConstructNode_EncryptedContentInfo(pbCiphertext, cbCiphertext, pbParameters, cbParameters, &contentInfo) == 0, -1,
      "ConstructNode_EncryptedContentInfo");
  // EnvelopedData takes ownership of both parts; the moved-from pointers are null afterwards.
  CHECK_RESULT(ConstructNode_EnvelopedData(std::move(contentInfo), std::move(recipients), &enveloped) == 0, -1,
               "ConstructNode_EnvelopedData");
  CHECK_RESULT(ConstructNode_ContentInfo(std::move(enveloped), &root) == 0, -1, "ConstructNode_ContentInfo");
  CHECK_HR(EncodeTree(root.get(), ppbDer, pcbDer), "EncodeTree");
  return hResult;
}

HRESULT Decode_CMSEnvelopeData(BYTE** ppbSubjectKeyId, DWORD* pcbSubjectKeyId, const BYTE* pbDer, DWORD cbDer,
                               BYTE** ppbEncryptedKey, DWORD* pcbEncryptedKey, BYTE** ppbEncryptedContent,
                               DWORD* pcbEncryptedContent, char** ppszKeyEncryptionOID, DWORD* pcchKeyEncryptionOID,
                               char** ppszContentEncryptionOID, DWORD* pcchContentEncryptionOID,
                               BYTE** ppbContentEncryptionParameters, DWORD* pcbContentEncryptionParameters) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  NodeEx* pRoot = nullptr;
  const int nDecoded = DecodeASN1MemoryEx(pbDer, cbDer, &pRoot);
  NodeExPtr root(pRoot);
  CHECK_RESULT(nDecoded == 0 && root, -1, "DecodeASN1MemoryEx");

  const char* kStep = "Check CMS envelope nodes";
  const HRESULT kBad = ORVA_E_INVALID_CMS_ENVELOPE;
  // Each count is confirmed before the matching Child call, so no missing index is read: root
  // holds contentType and [0], and [0] holds the EnvelopedData.
  CHECK_RESULT(ChildCount(root.get()) == 2 && ChildCount(Child(root.get(), 1)) == 1, kBad, kStep);
  const NodeEx* pEnveloped = Child(Child(root.get(), 1), 0);
  // EnvelopedData holds version, the recipientInfos SET with exactly one recipient, and
  // EncryptedContentInfo.
  CHECK_RESULT(ChildCount(pEnveloped) == 3 && ChildCount(Child(pEnveloped, 1)) == 1, kBad, kStep);
  const NodeEx* pRecipient = Child(Child(pEnveloped, 1), 0);
  // Recipient children are version, rid, key algorithm and encrypted key; versions and tags are
  // not compared here.
  CHECK_RESULT(ChildCount(pRecipient) == 4, kBad, kStep);
  const NodeEx* pRid = Child(pRecipient, 1);
  const NodeEx* pKeyAlg = Child(pRecipient, 2);
  const NodeEx* pEncryptedKey = Child(pRecipient, 3);
  CHECK_RESULT(ChildCount(pRid) == 0, kBad, kStep);
  // The algorithm's 0x30 is parsed as constructed, so its OID and parameters appear as two
  // children; the OID must be primitive.
  CHECK_RESULT(ChildCount(pKeyAlg) == 2 && ChildCount(Child(pKeyAlg, 0)) == 0, kBad, kStep);
  CHECK_RESULT(ChildCount(pEncryptedKey) == 0, kBad, kStep);
  const NodeEx* pContentInfo = Child(pEnveloped, 2);
  CHECK_RESULT(ChildCount(pContentInfo) == 3, kBad, kStep);
  const NodeEx* pContentAlg = Child(pContentInfo, 1);
  // Content algorithm: a primitive OID and a primitive parameters element such as 04 10 + IV.
  CHECK_RESULT(
      ChildCount(pContentAlg) == 2 && ChildCount(Child(pContentAlg, 0)) == 0 && ChildCount(Child(pContentAlg, 1)) == 0,
      kBad, kStep);
  const NodeEx* pContent = Child(pContentInfo, 2);
  // A constructed [0] holding one OCTET STRING carries the ciphertext in it.
  if (ChildCount(pContent) == 1) pContent = Child(pContent, 0);

  ByteArray keyId, encryptedKey, content, parameters;
  std::unique_ptr<char[]> keyOid, contentOid;
  DWORD cbKeyId = 0, cbEncryptedKey = 0, cbContent = 0, cbParameters = 0, cchKeyOid = 0, cchContentOid = 0;
  CHECK_RESULT(CopyValue(pRid, 0, &keyId, &cbKeyId) == 0, -1, "Copy subject key identifier");
  CHECK_RESULT(OidNodeToText(Child(pKeyAlg, 0), &keyOid, &cchKeyOid) == 0, -1, "keyEncryptionAlgorithm OID");
  CHECK_RESULT(CopyValue(pEncryptedKey, 0, &encryptedKey, &cbEncryptedKey) == 0, -1, "Copy encryptedKey");
  CHECK_RESULT(OidNodeToText(Child(pContentAlg, 0), &contentOid, &cchContentOid) == 0, -1,
               "contentEncryptionAlgorithm OID");
  // An empty parameter leaves parameters null and cbParameters 0, which is what the caller then
  // receives.
  if (Child(pContentAlg, 1)->nValueLength > 0) {
    CHECK_RESULT(CopyValue(Child(pContentAlg, 1), 0, &parameters, &cbParameters) == 0, -1, "Copy parameters");
  }
  CHECK_RESULT(CopyValue(pContent, 1, &content, &cbContent) == 0, -1, "Copy encryptedContent");

  // Outputs are assigned only after every copy succeeded, so any earlier failure leaves the
  // caller's pointers untouched.
  HandOut(keyId, cbKeyId, ppbSubjectKeyId, pcbSubjectKeyId);
  HandOut(encryptedKey, cbEncryptedKey, ppbEncryptedKey, pcbEncryptedKey);
  HandOut(content, cbContent, ppbEncryptedContent, pcbEncryptedContent);
  HandOut(keyOid, cchKeyOid, ppszKeyEncryptionOID, pcchKeyEncryptionOID);
  HandOut(contentOid, cchContentOid, ppszContentEncryptionOID, pcchContentEncryptionOID);
  if (ppbContentEncryptionParameters) {
    *ppbContentEncryptionParameters = parameters.release();
    if (pcbContentEncryptionParameters) *pcbContentEncryptionParameters = cbParameters;
  }
  return hResult;
}
