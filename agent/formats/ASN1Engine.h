// The one-shot DER encoder used by SM2 signing and the lenient tree decoder
// that recognises the type of a PKCS#7 blob. Trees are NodeEx trees
// (ASN1EngineEx.h); buffers are allocated with new[] by the callee.
#pragma once

#include "ASN1EngineEx.h"
#include "paxlet/Result.h"

// "ASN1 decode failed.": the outermost header of a blob could not be read.
constexpr HRESULT ASN1_E_DECODE_HEADER = MakeCode(0x20001041);

// Tag, length octets and value in a new buffer (delete[]). Only INTEGER,
// OCTET STRING, OBJECT IDENTIFIER, UTF8String, PrintableString, IA5String,
// BMPString, SEQUENCE, SET, [0] primitive and [0] constructed are accepted,
// and never an empty value: 0, E_FAIL or E_OUTOFMEMORY.
HRESULT ASN1Encode(BYTE byTag, const BYTE* pbValue, DWORD cbValue, BYTE** ppbOut, DWORD* pcbOut);
// The length octets of dwLength in a new buffer (delete[]); E_FAIL for 0.
HRESULT CalculateASNValueLength(DWORD dwLength, BYTE** ppbOctets, DWORD* pdwCount);
// Builds the tree of the blob (255 nesting levels); a child may run past
// its parent's value as long as it stays inside the buffer. 0, -1, or
// ASN1_E_DECODE_HEADER when no tree could be started. When a nested element
// fails, *ppRoot is already set and the caller destroys it.
HRESULT DecodeASN1Memory(NodeEx** ppRoot, const BYTE* pbData, size_t cbData);
// One verbose trace line: tag, value length, value offset.
void PrintNode(const NodeEx* pNode);
