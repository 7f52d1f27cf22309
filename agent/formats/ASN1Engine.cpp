/*
 * Wraps the low-level encoder and tree parser of ASN1EngineEx in HRESULT results. ASN1Encode
 * filters the tag and refuses empty values before it calls the global encoder.
 * CalculateASNValueLength hands out the length octets from EncodeASN1Length. DecodeASN1Memory
 * parses with lenient child rules, and PrintNode traces each node as soon as its header is read.
 */
#include "ASN1Engine.h"

#include <cstdio>
#include <memory>

#include "paxlet/Trace.h"

HRESULT ASN1Encode(BYTE byTag, const BYTE* pbValue, DWORD cbValue, BYTE** ppbOut, DWORD* pcbOut) {
  HRESULT hResult = ORVA_OK;
  static constexpr BYTE kAccepted[] = {0x02, 0x04, 0x06, 0x0C, 0x13, 0x16, 0x1E, 0x30, 0x31, 0x80, 0xA0};
  bool bAccepted = false;
  // A linear scan over the accepted tags. Any other tag returns E_FAIL before anything is
  // allocated.
  for (BYTE by : kAccepted) bAccepted = bAccepted || by == byTag;
  CHECK_RESULT(bAccepted, E_FAIL, "Check tag");
  CHECK_RESULT(pbValue && cbValue != 0 && ppbOut && pcbOut, E_FAIL, "Check parameters");
  // Any nonzero result of the global encoder is reported as E_OUTOFMEMORY.
  CHECK_RESULT(::ASN1Encode(ppbOut, pcbOut, byTag, pbValue, cbValue) == 0, E_OUTOFMEMORY, "Encode element");
  return hResult;
}

HRESULT CalculateASNValueLength(DWORD dwLength, BYTE** ppbOctets, DWORD* pdwCount) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(dwLength != 0 && ppbOctets && pdwCount, E_FAIL, "Check parameters");
  const int nCount = EncodeASN1Length(dwLength, ppbOctets);
  CHECK_RESULT(nCount > 0, E_OUTOFMEMORY, "New memory");
  *pdwCount = static_cast<DWORD>(nCount);
  return hResult;
}

void PrintNode(const NodeEx* pNode) {
  // Returns before formatting when verbose tracing is off.
  if (!pNode || !paxlet::trace::Enabled(paxlet::trace::kInformation)) return;
  char szLine[96];
  std::snprintf(szLine, sizeof szLine, "tag 0x%02X, value length %d, value offset %llu", pNode->byTag,
                pNode->nValueLength, static_cast<unsigned long long>(pNode->nValueOffset));
  paxlet::trace::WideSuccess("PrintNode", szLine);
}

HRESULT DecodeASN1Memory(NodeEx** ppRoot, const BYTE* pbData, size_t cbData) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppRoot, E_INVALIDARG, "Check parameters");
  static const ASN1DecodeRules kRules{MAX_DECODE_DEEP_LEVEL, true};
  const int nResult = ParseASN1Tree(pbData, cbData, kRules, ppRoot, PrintNode);
  // ParseASN1Tree sets *ppRoot only once the root header is read. A null root with a failure means
  // the header failed; a set root means a nested element failed, and the caller owns the partial
  // tree.
  CHECK_RESULT(nResult == 0 || *ppRoot != nullptr, ASN1_E_DECODE_HEADER, "Read the outermost header");
  CHECK_RESULT(nResult == 0, -1, "Parse the tree");
  return hResult;
}
