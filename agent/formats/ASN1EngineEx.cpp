/*
 * Parses DER or BER octets into NodeEx trees and encodes trees back into octets. ParseASN1Tree
 * reads the root header, then ParseNode reads children recursively and turns indefinite lengths
 * into definite ones; one ParseContext per parse bounds the depth and the number of elements.
 * Parsed nodes point into the caller's source buffer unless they own a value, as NodeValue shows,
 * so that buffer must outlive the tree. Built trees grow their parents' lengths through
 * AddChildNode. EncodeASN1ToMemory then sizes one zeroed buffer from the root, and EncodeNode
 * writes the nodes depth-first inside their parents' recorded lengths.
 */
#include "ASN1EngineEx.h"

#include <cstring>
#include <new>

#include "paxlet/DerHeader.h"
#include "paxlet/Trace.h"

namespace {

// Buffers past this size are refused: every length and offset then fits
// the 32-bit fields of NodeEx.
constexpr uint64_t kMaxSourceSize = 0x7FFFFF00;

// Reads the header of the element at nOffset into pNode by the loose rules
// (paxlet/DerHeader.h). The tag and the first length octet must lie before
// nHeadEnd; further length octets and a definite value before nElementEnd.
int ReadHeader(const BYTE* pbData, uint64_t nOffset, uint64_t nHeadEnd, uint64_t nElementEnd, NodeEx* pNode) {
  using paxlet::der::HeaderStatus;
  HRESULT hResult = ORVA_OK;
  paxlet::der::Header header;
  // Both limits become counts from nOffset. They are clamped to zero when the offset lies at or
  // past a limit, which yields a truncated status rather than an unsigned wraparound.
  const HeaderStatus status = paxlet::der::ReadHeader(pbData + nOffset, nHeadEnd > nOffset ? nHeadEnd - nOffset : 0,
                                                      nElementEnd > nOffset ? nElementEnd - nOffset : 0,
                                                      paxlet::der::HeaderRules::kLoose, header);
  // Each failing status is logged on its own line, but every one returns -1.
  CHECK_RESULT(status != HeaderStatus::kTruncated, -1, "ParseASN1TLV: tag and length octet");
  CHECK_RESULT(status != HeaderStatus::kLengthTruncated, -1, "GetASN1ValueLength: long-form length octets");
  CHECK_RESULT(status == HeaderStatus::kOk, -1, "Check element lies inside its enclosing data");
  pNode->byTag = header.tag;
  pNode->nLengthOctetsSize = static_cast<int32_t>(header.cbLengthOctets);
  pNode->bIndefinite = header.bIndefinite ? 1 : 0;
  // Example: at offset 10, a tag followed by 82 01 00 puts the value at 14, with nValueLength 256
  // and nEncodedSize 260.
  pNode->nValueOffset = nOffset + header.HeaderSize();
  // Sources are at most kMaxSourceSize octets, so every size fits.
  pNode->nValueLength = header.bIndefinite ? -1 : static_cast<int32_t>(header.cbValue);
  pNode->nEncodedSize = header.bIndefinite ? -1 : static_cast<int32_t>(header.HeaderSize() + header.cbValue);
  return hResult;
}

// One context is shared by every ParseNode call of a single parse. nDepth rises on entry to a node
// and falls when the node succeeds.
struct ParseContext {
  const BYTE* pbData;
  uint64_t nSize;
  const ASN1DecodeRules& rules;
  void (*pfnVisit)(const NodeEx*);
  int nDepth;
  // Elements still allowed. Elements that do not overlap each start at their
  // own octet, so a tree of more elements than input octets re-reads the same
  // octets through overlapping children (the lenient rules allow a child to run
  // past its parent); such trees grow exponentially with their depth.
  uint64_t nNodesLeft;
};

int ParseNode(NodeEx* pNode, ParseContext& ctx) {
  HRESULT hResult = ORVA_OK;
  // The root is level 1, so with nMaxDepth 255 a tree may nest 254 levels.
  CHECK_RESULT(++ctx.nDepth < ctx.rules.nMaxDepth, -1, "ParseNode: nesting depth");
  // A primitive node with a definite length needs no further work.
  if (!IsConstructedTag(pNode->byTag)) {
    if (pNode->bIndefinite) {
      // GetInfiniteLength: the value runs up to and including the first
      // pair of zero octets; the scan never leaves the buffer.
      uint64_t i = pNode->nValueOffset;
      while (i + 1 < ctx.nSize && !(ctx.pbData[i] == 0 && ctx.pbData[i + 1] == 0)) ++i;
      CHECK_RESULT(i + 1 < ctx.nSize, -1, "GetInfiniteLength: end-of-contents");
      // Example: a value at offset 2 holding 41 42 00 00 stops the scan at 4, so nCount is 4 + 2 -
      // 2 = 4 and the zero pair counts as value. Its encoded size is 6.
      const uint64_t nCount = i + 2 - pNode->nValueOffset;
      pNode->nValueLength = static_cast<int32_t>(nCount);
      pNode->nEncodedSize = static_cast<int32_t>(2 + nCount);
      pNode->bIndefinite = 0;
    }
  } else if (pNode->bIndefinite || pNode->nValueLength != 0) {
    const uint64_t nValueEnd = pNode->bIndefinite ? ctx.nSize : pNode->nValueOffset + pNode->nValueLength;
    uint64_t nTotal = 0;
    for (;;) {
      // The budget starts at cbData, and the root is not charged against it.
      CHECK_RESULT(ctx.nNodesLeft > 0, -1, "ParseNode: more elements than input octets");
      --ctx.nNodesLeft;
      NodeExPtr child(new (std::nothrow) NodeEx);
      CHECK_RESULT(child, -1, "New child node");
      // Children share the parent's source pointer, so NodeValue reads their values from the same
      // buffer.
      child->pbySource = pNode->pbySource;
      child->nSourceLastIndex = pNode->nSourceLastIndex;
      child->pParent = pNode;
      // The tag and first length octet must always lie before nValueEnd. With lenient rules or an
      // indefinite parent, the rest of the child may reach the end of the buffer.
      const uint64_t nElementEnd = (ctx.rules.bLenientChildren || pNode->bIndefinite) ? ctx.nSize : nValueEnd;
      CHECK_RESULT(ReadHeader(ctx.pbData, pNode->nValueOffset + nTotal, nValueEnd, nElementEnd, child.get()) == 0, -1,
                   "Read child header");
      // The visitor sees each child after its header is read and before its own children.
      if (ctx.pfnVisit) ctx.pfnVisit(child.get());
      CHECK_RESULT(ParseNode(child.get(), ctx) == 0, -1, "Parse child");
      // nEncodedSize is definite at this point, because ParseNode has already resolved any
      // indefinite length.
      nTotal += static_cast<uint64_t>(child->nEncodedSize);
      pNode->vChildren.push_back(std::move(child));
      if (!pNode->bIndefinite) {
        // Example: with a parent length of 10 and children of 6 and 8, lenient rules stop at 14
        // without error, while strict rules reject 14 > 10.
        if (ctx.rules.bLenientChildren && nTotal >= static_cast<uint64_t>(pNode->nValueLength)) break;
        CHECK_RESULT(nTotal <= static_cast<uint64_t>(pNode->nValueLength), -1, "Children exceed the value");
        if (nTotal == static_cast<uint64_t>(pNode->nValueLength)) break;
      } else {
        const uint64_t nAt = pNode->nValueOffset + nTotal;
        // After each child of an indefinite parent, two zero octets end the list; anything else
        // starts another child.
        CHECK_RESULT(nAt + 2 <= ctx.nSize, -1, "End-of-contents inside the buffer");
        if (ctx.pbData[nAt] == 0 && ctx.pbData[nAt + 1] == 0) {
          // The value keeps the end-of-contents pair, and the encoded size assumes a one-octet
          // tag.
          pNode->nValueLength = static_cast<int32_t>(nTotal + 2);
          pNode->nEncodedSize = 1 + pNode->nLengthOctetsSize + pNode->nValueLength;
          pNode->bIndefinite = 0;
          break;
        }
      }
    }
  }
  // Reached only on success; a failure leaves nDepth raised, but the whole parse stops anyway.
  --ctx.nDepth;
  return hResult;
}

// Writes one node at *pnPosition, never past nCapacity.
HRESULT EncodeNode(const NodeEx* pNode, BYTE* pbBuffer, uint64_t nCapacity, DWORD* pnPosition, int* pnDepth) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pNode, -1, "EncodeASN1Memory: check node");
  CHECK_RESULT(++*pnDepth <= MAX_RECURSIVE_DEEP_LEVEL, ORVA_E_RECURSION_TOO_DEEP, "Check recursion depth");
  // An indefinite length (-1) cannot be encoded; parsing turns the ones it reads into definite
  // lengths.
  CHECK_RESULT(pNode->nValueLength >= 0, -1, "Check definite length");
  const DWORD dwLength = static_cast<DWORD>(pNode->nValueLength);
  BYTE abyLength[5] = {};
  const int nLengthOctets = EncodeASN1Length(dwLength, nullptr);
  // nCapacity is the end of the parent's value, or of the buffer for the root, so a node
  // overrunning its parent is refused before any write. The sum is 64-bit.
  CHECK_RESULT(*pnPosition + 1 + static_cast<uint64_t>(nLengthOctets) + dwLength <= nCapacity, -1,
               "Check the node fits its enclosing length");
  if (nLengthOctets == 1) {
    abyLength[0] = static_cast<BYTE>(dwLength);
  } else {
    // Long form is 0x80 | count of following octets; for example, 300 becomes 82 01 2C.
    abyLength[0] = static_cast<BYTE>(0x80 | (nLengthOctets - 1));
    for (int i = 1; i < nLengthOctets; ++i) abyLength[i] = static_cast<BYTE>(dwLength >> (8 * (nLengthOctets - 1 - i)));
  }
  pbBuffer[(*pnPosition)++] = pNode->byTag;
  std::memcpy(pbBuffer + *pnPosition, abyLength, nLengthOctets);
  *pnPosition += nLengthOctets;
  if (!pNode->vChildren.empty()) {
    const DWORD nStart = *pnPosition;
    for (const auto& child : pNode->vChildren) {
      // Each child's limit is the end of this node's value, not the end of the buffer.
      hResult = EncodeNode(child.get(), pbBuffer, nStart + uint64_t{dwLength}, pnPosition, pnDepth);
      if (hResult != ORVA_OK) return hResult;
    }
    // Children must fill the recorded length exactly; a shorter sum is refused rather than leaving
    // a gap.
    CHECK_RESULT(*pnPosition - nStart == dwLength, -1, "Check children fill the recorded length");
  } else {
    const BYTE* pbValue = NodeValue(pNode);
    if (pbValue && dwLength) std::memcpy(pbBuffer + *pnPosition, pbValue, dwLength);
    *pnPosition += dwLength;  // a node without octets keeps the zero fill
  }
  // Decremented only on success; EncodeASN1ToMemory restores the depth after a failure.
  --*pnDepth;
  return hResult;
}

}  // namespace

// An owned value comes first, then the source buffer at nValueOffset, otherwise null.
const BYTE* NodeValue(const NodeEx* pNode) {
  if (!pNode) return nullptr;
  if (pNode->pValue) return pNode->pValue.get();
  if (pNode->pbySource) return pNode->pbySource + pNode->nValueOffset;
  return nullptr;
}

int ParseASN1Tree(const BYTE* pbData, size_t cbData, const ASN1DecodeRules& rules, NodeEx** ppRoot,
                  void (*pfnVisit)(const NodeEx*)) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppRoot, -1, "Check parameters");
  *ppRoot = nullptr;
  // The size cap keeps every offset and length within NodeEx's 32-bit fields.
  CHECK_RESULT(pbData && cbData > 0 && cbData <= kMaxSourceSize, -1, "Check parameters");
  NodeExPtr root(new (std::nothrow) NodeEx);
  CHECK_RESULT(root, -1, "New root node");
  root->pbySource = pbData;
  root->nSourceLastIndex = static_cast<uint32_t>(cbData - 1);
  CHECK_RESULT(ReadHeader(pbData, 0, cbData, cbData, root.get()) == 0, -1, "ParseASN1TLV");
  if (pfnVisit) pfnVisit(root.get());
  *ppRoot = root.release();
  ParseContext ctx{pbData, cbData, rules, pfnVisit, 0, cbData};
  CHECK_RESULT(ParseNode(*ppRoot, ctx) == 0, -1, "ParseNode");
  return hResult;
}

int DecodeASN1MemoryEx(const BYTE* pbData, size_t cbData, NodeEx** ppRoot) {
  TraceHelper trace(__func__);
  // Strict rules: children must stay inside their parent's value.
  static const ASN1DecodeRules kRules{MAX_DECODE_DEEP_LEVEL_EX, false};
  return ParseASN1Tree(pbData, cbData, kRules, ppRoot, nullptr);
}

void AddChildNode(NodeEx* pParent, NodeExPtr pChild) {
  // With a null parent, the child is destroyed when pChild goes out of scope.
  if (!pParent || !pChild) return;
  // The parent grows by the child's whole encoding; for example, a 3-octet INTEGER adds 1 + 1 + 3
  // = 5. Only nValueLength changes, and the encoder derives the length octets from it.
  const int64_t nGrown = int64_t{pParent->nValueLength} + GetEncodedNodeSize(pChild.get());
  // Past INT32_MAX nothing can be encoded anyway; the encoder refuses it.
  pParent->nValueLength = nGrown > INT32_MAX ? INT32_MAX : static_cast<int32_t>(nGrown);
  pChild->pParent = pParent;
  pParent->vChildren.push_back(std::move(pChild));
}

int64_t GetEncodedNodeSize(const NodeEx* pNode) {
  if (!pNode) return 0;
  // A negative length, meaning indefinite, counts as zero.
  const DWORD dwLength = pNode->nValueLength < 0 ? 0 : static_cast<DWORD>(pNode->nValueLength);
  return 1 + EncodeASN1Length(dwLength, nullptr) + int64_t{dwLength};
}

int EncodeASN1Length(DWORD dwLength, BYTE** ppbOctets) {
  int nCount = 1;
  // Short form below 0x80; otherwise one octet per significant byte plus one. So 0x80 gives 2,
  // 0x1234 gives 3, and 0x01000000 gives 5.
  if (dwLength >= 0x80) {
    for (DWORD v = dwLength; v; v >>= 8) ++nCount;
  }
  // A null ppbOctets only counts; -1 means allocation failed.
  if (!ppbOctets) return nCount;
  BYTE* pb = new (std::nothrow) BYTE[nCount];
  if (!pb) return -1;
  if (nCount == 1) {
    pb[0] = static_cast<BYTE>(dwLength);
  } else {
    pb[0] = static_cast<BYTE>(0x80 | (nCount - 1));
    for (int i = 1; i < nCount; ++i) pb[i] = static_cast<BYTE>(dwLength >> (8 * (nCount - 1 - i)));
  }
  *ppbOctets = pb;
  return nCount;
}

int ASN1Encode(BYTE** ppbOut, DWORD* pcbOut, BYTE byTag, const BYTE* pbValue, DWORD cbValue) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppbOut && pcbOut && (pbValue || cbValue == 0), -1, "Check parameters");
  BYTE* pbLength = nullptr;
  const int nLengthOctets = EncodeASN1Length(cbValue, &pbLength);
  CHECK_RESULT(nLengthOctets > 0, -1, "EncodeASN1Length");
  std::unique_ptr<BYTE[]> length(pbLength);
  // Computed in 64 bits so the total cannot wrap before the UINT32_MAX check.
  const uint64_t nTotal = 1 + uint64_t(nLengthOctets) + cbValue;
  CHECK_RESULT(nTotal <= UINT32_MAX, -1, "Check encoded size");
  BYTE* pb = new (std::nothrow) BYTE[nTotal];
  CHECK_RESULT(pb, -1, "New memory");
  pb[0] = byTag;
  std::memcpy(pb + 1, pbLength, nLengthOctets);
  if (cbValue) std::memcpy(pb + 1 + nLengthOctets, pbValue, cbValue);
  *ppbOut = pb;
  *pcbOut = static_cast<DWORD>(nTotal);
  return hResult;
}

HRESULT EncodeASN1ToMemory(const NodeEx* pNode, BYTE** ppbBuffer, DWORD* pnPosition, int* pnDepth) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pNode && ppbBuffer && pnPosition && pnDepth, -1, "Check parameters");
  // Only whole trees are encoded: the buffer is sized here, once.
  CHECK_RESULT(*ppbBuffer == nullptr && *pnPosition == 0, -1, "Check a fresh output");
  CHECK_RESULT(*pnDepth + 1 <= MAX_RECURSIVE_DEEP_LEVEL, ORVA_E_RECURSION_TOO_DEEP, "Check recursion depth");
  const int64_t nSize = GetEncodedNodeSize(pNode);
  CHECK_RESULT(nSize <= MAX_ASN1_DATA_MEMORY_SIZE, ORVA_E_DATA_TOO_LONG, "Check encoded size");
  // The zero fill stands in for leaves that carry no value octets.
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[nSize]());
  CHECK_RESULT(buffer, -1, "New memory");
  const int nDepth = *pnDepth;
  DWORD nPosition = 0;
  // The caller's depth counter is used, and it is restored if encoding fails.
  hResult = EncodeNode(pNode, buffer.get(), static_cast<uint64_t>(nSize), &nPosition, pnDepth);
  if (hResult != ORVA_OK) {
    *pnDepth = nDepth;
    return hResult;
  }
  // The root's recorded length must match what was actually written.
  CHECK_RESULT(nPosition == static_cast<uint64_t>(nSize), -1, "Check encoded size");
  *ppbBuffer = buffer.release();
  *pnPosition = nPosition;
  return hResult;
}

NodeExPtr NewLeafNode(BYTE byTag, const BYTE* pbValue, DWORD cbValue) {
  NodeExPtr node(new (std::nothrow) NodeEx);
  // On any failure the NodeExPtr frees the node and null is returned.
  if (!node || cbValue > INT32_MAX) return nullptr;
  node->byTag = byTag;
  if (cbValue) {
    node->pValue.reset(new (std::nothrow) BYTE[cbValue]);
    if (!node->pValue) return nullptr;
    if (pbValue) std::memcpy(node->pValue.get(), pbValue, cbValue);
  }
  node->nValueLength = static_cast<int32_t>(cbValue);
  node->nLengthOctetsSize = EncodeASN1Length(cbValue, nullptr);
  node->nEncodedSize = static_cast<int32_t>(GetEncodedNodeSize(node.get()));
  return node;
}

// Starts at length zero; AddChildNode grows it as children are added.
NodeExPtr NewConstructedNode(BYTE byTag) { return NewLeafNode(byTag, nullptr, 0); }
