// The NodeEx decoders and encoders: shapes, limits and codes.
#include <gtest/gtest.h>

#include <functional>

#include "ASN1Engine.h"
#include "ASN1EngineEx.h"
#include "TestHelpers.h"
#include "pkitest/Pki.h"

namespace {

struct Decoded {
  int code;
  NodeExPtr root;
};

Decoded DecodeEx(const ByteVec& der) {
  NodeEx* p = nullptr;
  int code = DecodeASN1MemoryEx(der.data(), der.size(), &p);
  return {code, NodeExPtr(p)};
}

Decoded DecodeLenient(const ByteVec& der) {
  NodeEx* p = nullptr;
  int code = DecodeASN1Memory(&p, der.data(), der.size());
  return {code, NodeExPtr(p)};
}

// n SEQUENCEs inside each other around an INTEGER, definite lengths.
ByteVec Nested(int levels) {
  ByteVec der = {0x02, 0x01, 0x05};
  for (int i = 1; i < levels; ++i) {
    ByteVec outer = {0x30};
    ByteVec len;
    if (der.size() < 128) {
      len = {static_cast<uint8_t>(der.size())};
    } else {
      len = {0x82, static_cast<uint8_t>(der.size() >> 8), static_cast<uint8_t>(der.size())};
    }
    outer.insert(outer.end(), len.begin(), len.end());
    outer.insert(outer.end(), der.begin(), der.end());
    der.swap(outer);
  }
  return der;
}

NodeExPtr BuiltNesting(int levels) {
  NodeExPtr node = NewLeafNode(0x02, reinterpret_cast<const BYTE*>("\x05"), 1);
  for (int i = 1; i < levels; ++i) {
    NodeExPtr outer = NewConstructedNode(0x30);
    AddChildNode(outer.get(), std::move(node));
    node = std::move(outer);
  }
  return node;
}

struct DecodeCase {
  const char* name;
  const char* hex;
  int exCode;                                // DecodeASN1MemoryEx
  int lenientCode;                           // DecodeASN1Memory
  std::function<void(const NodeEx&)> check;  // on the Ex tree when it decoded
};

TEST(DerDecode, TableOfShapes) {
  const DecodeCase cases[] = {
      {"empty SEQUENCE with a trailing octet", "30 00 ff", 0, 0,
       [](const NodeEx& n) { EXPECT_TRUE(n.vChildren.empty()); }},
      {"empty SEQUENCE alone decodes", "30 00", 0, 0, nullptr},
      {"30 00 inside a parent: constructed, no children", "30 02 30 00", 0, 0,
       [](const NodeEx& n) {
         ASSERT_EQ(n.vChildren.size(), 1u);
         EXPECT_TRUE(n.vChildren[0]->vChildren.empty());
       }},
      {"constructed OCTET STRING", "24 03 04 01 41", 0, 0, [](const NodeEx& n) { EXPECT_EQ(n.vChildren.size(), 1u); }},
      {"0x90 is constructed", "90 03 04 01 41", 0, 0, [](const NodeEx& n) { EXPECT_EQ(n.vChildren.size(), 1u); }},
      {"0x81 is primitive", "81 03 04 01 41", 0, 0, [](const NodeEx& n) { EXPECT_TRUE(n.vChildren.empty()); }},
      {"indefinite SEQUENCE", "30 80 02 01 05 00 00", 0, 0,
       [](const NodeEx& n) {
         EXPECT_EQ(n.vChildren.size(), 1u);
         EXPECT_EQ(n.nValueLength, 5);
         EXPECT_EQ(n.nEncodedSize, 7);
         EXPECT_EQ(n.bIndefinite, 0);
       }},
      {"nested indefinite lengths resolve inner first", "30 80 30 80 02 01 05 00 00 00 00", 0, 0,
       [](const NodeEx& n) {
         EXPECT_EQ(n.nValueLength, 9);
         EXPECT_EQ(n.nEncodedSize, 11);
         EXPECT_EQ(n.vChildren[0]->nValueLength, 5);
         EXPECT_EQ(n.vChildren[0]->nEncodedSize, 7);
       }},
      {"indefinite primitive counts its end octets", "04 80 41 42 00 00", 0, 0,
       [](const NodeEx& n) {
         EXPECT_EQ(n.nValueLength, 4);
         EXPECT_EQ(n.nEncodedSize, 6);
       }},
      {"indefinite SEQUENCE without end", "30 80 02 01 05", -1, -1, nullptr},
      {"indefinite primitive without end", "04 80 41 42 00", -1, -1, nullptr},
      {"short length past the buffer", "30 05 02 01", -1, ASN1_E_DECODE_HEADER, nullptr},
      {"child length past its parent", "30 03 02 05 01 02 03 04 05", -1, 0, nullptr},
      {"OCTET STRING runs past its SEQUENCE, not the buffer", "30 03 04 03 41 42 43", -1, 0, [](const NodeEx&) {}},
      {"five length octets keep the last four", "04 85 01 00 00 00 02 41 42", 0, 0,
       [](const NodeEx& n) {
         EXPECT_EQ(n.nValueLength, 2);
         EXPECT_EQ(n.nLengthOctetsSize, 6);
       }},
      {"long-form length octets past the buffer", "04 84 00 00", -1, ASN1_E_DECODE_HEADER, nullptr},
      {"0xFF length octet count", "04 ff 00", -1, ASN1_E_DECODE_HEADER, nullptr},
      {"octets after the outermost element", "02 01 05 ff ff", 0, 0, nullptr},
      {"second child header outside the value", "30 04 02 01 05 02 01 06", -1, -1, nullptr},
      {"a lone tag octet", "30", -1, ASN1_E_DECODE_HEADER, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded ex = DecodeEx(FromHex(c.hex));
    EXPECT_EQ(ex.code, c.exCode);
    if (ex.code == 0 && c.check) c.check(*ex.root);
    EXPECT_EQ(DecodeLenient(FromHex(c.hex)).code, c.lenientCode);
  }
}

TEST(DerDecode, LenientTreeKeepsTheOverrunningChild) {
  Decoded d = DecodeLenient(FromHex("30 03 04 03 41 42 43"));
  ASSERT_EQ(d.code, 0);
  ASSERT_EQ(d.root->vChildren.size(), 1u);
  EXPECT_EQ(d.root->vChildren[0]->nValueLength, 3);
}

// Under the lenient rules a child may run past its parent, so a parent's
// sibling and its overrunning child read the same octets. Here each unit
// "30 02 30 LL" is a two-octet element holding only the header of a child that
// runs to the end: both that child and the next unit start on the same octet,
// and each unit doubles the tree (2^24 elements for 98 octets). Every element
// that does not overlap another starts on an octet of its own, so the decoder
// stops once it has made as many elements as the input has octets.
TEST(DerDecode, OverlappingChildrenCannotMultiplyTheTree) {
  constexpr size_t kUnits = 24;
  const size_t cb = 2 + 4 * kUnits;
  ByteVec der = {0x30, static_cast<uint8_t>(cb - 2)};
  for (size_t k = 0; k < kUnits; ++k) {
    const size_t nEnd = der.size() + 4;
    der.insert(der.end(), {0x30, 0x02, 0x30, static_cast<uint8_t>(cb - nEnd)});
  }
  ASSERT_EQ(der.size(), cb);
  static size_t s_visits;
  s_visits = 0;
  NodeEx* p = nullptr;
  const int code =
      ParseASN1Tree(der.data(), der.size(), {MAX_DECODE_DEEP_LEVEL, true}, &p, [](const NodeEx*) { ++s_visits; });
  NodeExPtr root(p);
  EXPECT_EQ(code, -1);
  EXPECT_LE(s_visits, cb + 1);
  // The same input through the page's decoder is refused as data, not parsed.
  EXPECT_EQ(DecodeLenient(der).code, -1);
  // A well-formed tree as large as its input allows still decodes: 48 empty
  // SEQUENCEs side by side in one, 49 elements in 98 octets.
  ByteVec flat = {0x30, static_cast<uint8_t>(cb - 2)};
  for (size_t k = 0; k < kUnits * 2; ++k) flat.insert(flat.end(), {0x30, 0x00});
  Decoded d = DecodeLenient(flat);
  ASSERT_EQ(d.code, 0);
  EXPECT_EQ(d.root->vChildren.size(), kUnits * 2);
}

TEST(DerDecode, NestingLimits) {
  EXPECT_EQ(DecodeEx(Nested(127)).code, 0);
  Decoded deep = DecodeEx(Nested(128));
  EXPECT_EQ(deep.code, -1);
  EXPECT_NE(deep.root, nullptr);  // the caller owns what was built
  EXPECT_EQ(DecodeLenient(Nested(255)).code, 0);
  EXPECT_EQ(DecodeLenient(Nested(256)).code, -1);
}

TEST(DerDecode, ReencodingAParsedCertificateGivesItsBytes) {
  pkitest::CertSpec certSpec;
  certSpec.alg = pkitest::KeyAlg::Sm2;
  const ByteVec der = pkitest::IssueSelfSigned(certSpec).Der();
  Decoded d = DecodeEx(der);
  ASSERT_EQ(d.code, 0);
  EXPECT_EQ(ToHex(Encode(d.root.get())), ToHex(der));
}

TEST(DerEncode, LengthOctets) {
  const std::pair<DWORD, const char*> cases[] = {{0, "00"},
                                                 {127, "7f"},
                                                 {128, "8180"},
                                                 {255, "81ff"},
                                                 {256, "820100"},
                                                 {65536, "83010000"},
                                                 {0xFFFFFFFF, "84ffffffff"}};
  for (const auto& [length, hex] : cases) {
    BYTE* pb = nullptr;
    const int n = EncodeASN1Length(length, &pb);
    EXPECT_EQ(ToHex(Take(pb, n)), hex) << length;
    EXPECT_EQ(EncodeASN1Length(length, nullptr), n);
  }
}

TEST(DerEncode, OneShotEncoders) {
  BYTE* pb = nullptr;
  DWORD cb = 0;
  ASSERT_EQ(ASN1Encode(&pb, &cb, 0x05, nullptr, 0), 0);
  EXPECT_EQ(ToHex(Take(pb, cb)), "0500");
  const BYTE value[] = {0x41};
  EXPECT_EQ(ASN1Encode(0x05, value, 1, &pb, &cb), E_FAIL);
  EXPECT_EQ(ASN1Encode(0x04, value, 0, &pb, &cb), E_FAIL);
  ASSERT_EQ(ASN1Encode(0xA0, value, 1, &pb, &cb), 0);
  EXPECT_EQ(ToHex(Take(pb, cb)), "a00141");
  EXPECT_EQ(CalculateASNValueLength(0, &pb, &cb), E_FAIL);
  ASSERT_EQ(CalculateASNValueLength(256, &pb, &cb), 0);
  EXPECT_EQ(ToHex(Take(pb, cb)), "820100");
}

TEST(DerEncode, DepthAndSizeLimits) {
  NodeExPtr ok = BuiltNesting(128);
  EXPECT_FALSE(Encode(ok.get()).empty());
  NodeExPtr deep = BuiltNesting(129);
  BYTE* pb = nullptr;
  DWORD n = 0;
  int depth = 0;
  EXPECT_EQ(EncodeASN1ToMemory(deep.get(), &pb, &n, &depth), ORVA_E_RECURSION_TOO_DEEP);
  EXPECT_EQ(pb, nullptr);

  // A leaf that claims its octets without holding them: only sizes matter.
  NodeEx big;
  big.byTag = 0x04;
  big.nValueLength = 52428801 - 6;  // 1 tag + 5 length octets
  EXPECT_EQ(EncodeASN1ToMemory(&big, &pb, &n, &depth), ORVA_E_DATA_TOO_LONG);
  big.nValueLength -= 1;  // exactly 0x3200000 octets is allowed
  ASSERT_EQ(EncodeASN1ToMemory(&big, &pb, &n, &depth), 0);
  EXPECT_EQ(n, 0x3200000u);
  delete[] pb;
}

TEST(DerEncode, TreeWhoseLengthsLieIsRefusedNotOverrun) {
  NodeExPtr parent = NewConstructedNode(0x30);
  AddChildNode(parent.get(), NewLeafNode(0x04, reinterpret_cast<const BYTE*>("abc"), 3));
  parent->nValueLength = 2;  // shorter than its child
  BYTE* pb = nullptr;
  DWORD n = 0;
  int depth = 0;
  EXPECT_EQ(EncodeASN1ToMemory(parent.get(), &pb, &n, &depth), -1);
  parent->nValueLength = 9;  // longer than its child
  EXPECT_EQ(EncodeASN1ToMemory(parent.get(), &pb, &n, &depth), -1);
  EXPECT_EQ(pb, nullptr);
}

}  // namespace
