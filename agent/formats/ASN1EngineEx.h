// The NodeEx tree: a small DER toolkit for the SM2 structures that OpenSSL
// does not build for us (the SM2 envelope, SM2Cipher, SM2 signatures).
// Identifiers are one octet; indefinite lengths are accepted on input and
// output is always definite-length. Every routine works on whole buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "paxlet/WinTypes.h"

constexpr int MAX_RECURSIVE_DEEP_LEVEL = 128;             // EncodeASN1ToMemory
constexpr int64_t MAX_ASN1_DATA_MEMORY_SIZE = 0x3200000;  // one EncodeASN1ToMemory result
constexpr int MAX_DECODE_DEEP_LEVEL_EX = 128;             // entering this level fails
constexpr int MAX_DECODE_DEEP_LEVEL = 256;                // DecodeASN1Memory

// One element (tag, length, value) of a tree. A node owns its value buffer
// and its children; deleting the root frees the whole tree. A parsed tree
// borrows the caller's buffer, which must outlive it.
struct NodeEx {
  const BYTE* pbySource = nullptr;  // buffer a parsed node was read from
  uint64_t nValueOffset = 0;        // first value octet within pbySource
  BYTE byTag = 0;                   // the identifier octet as found
  int32_t nLengthOctetsSize = 0;    // 1, or 1 + n for the long form
  int32_t nValueLength = 0;         // -1 while an indefinite length is open
  std::unique_ptr<BYTE[]> pValue;   // value of a built leaf, else null
  int32_t nEncodedSize = 0;         // 1 + nLengthOctetsSize + nValueLength
  uint32_t nSourceLastIndex = 0;    // size of the source buffer - 1
  uint16_t bIndefinite = 0;         // 1 while the end is not found yet
  NodeEx* pParent = nullptr;
  std::vector<std::unique_ptr<NodeEx>> vChildren;
};
using NodeExPtr = std::unique_ptr<NodeEx>;

// Tags 0x00-0x1F and 0x80-0x8F hold octets; every other tag holds elements.
inline bool IsConstructedTag(BYTE byTag) { return !(byTag <= 0x1F || (byTag >= 0x80 && byTag <= 0x8F)); }

// The value octets of a parsed or built leaf (null when there are none).
const BYTE* NodeValue(const NodeEx* pNode);

// Parses the element at offset 0 and everything inside it. When the
// outermost header cannot be read no tree is made; when a nested element
// fails, *ppRoot is already set and the caller destroys it (NodeExPtr).
// 0 or -1. Octets after the outermost element are ignored.
int DecodeASN1MemoryEx(const BYTE* pbData, size_t cbData, NodeEx** ppRoot);

// Appends a complete child and grows the parent's length by its encoded
// size. A null child is ignored; the parent takes ownership.
void AddChildNode(NodeEx* pParent, NodeExPtr pChild);
// 1 + length octets + value length.
int64_t GetEncodedNodeSize(const NodeEx* pNode);
// Number of length octets for dwLength; with ppbOctets a new buffer
// (delete[]) holding them; -1 when it cannot be allocated.
int EncodeASN1Length(DWORD dwLength, BYTE** ppbOctets);
// Tag, length octets and value in a new buffer (delete[]); any tag, any
// size including 0. 0 or -1.
int ASN1Encode(BYTE** ppbOut, DWORD* pcbOut, BYTE byTag, const BYTE* pbValue, DWORD cbValue);
// DER of a tree. Start with *ppbBuffer null, *pnPosition 0 and *pnDepth 0;
// on success the buffer (delete[]) holds *pnPosition octets. Codes: 0, -1,
// ORVA_E_DATA_TOO_LONG, ORVA_E_RECURSION_TOO_DEEP. A tree whose recorded
// lengths disagree with its contents is refused with -1, never written.
HRESULT EncodeASN1ToMemory(const NodeEx* pNode, BYTE** ppbBuffer, DWORD* pnPosition, int* pnDepth);

// Building blocks for trees made in code.
NodeExPtr NewLeafNode(BYTE byTag, const BYTE* pbValue, DWORD cbValue);
NodeExPtr NewConstructedNode(BYTE byTag);

// The decoder both modules share; the lenient form is DecodeASN1Memory's:
// a child needs only its tag and first length octet inside its parent's
// value, and children end once their sizes reach the parent's length.
struct ASN1DecodeRules {
  int nMaxDepth;
  bool bLenientChildren;
};
int ParseASN1Tree(const BYTE* pbData, size_t cbData, const ASN1DecodeRules& rules, NodeEx** ppRoot,
                  void (*pfnVisit)(const NodeEx*));
