// The SignedData pieces one level below the operations: the SM2
// encryptedDigest, GetPKCS7Type, and the SM2 signature readers on
// malformed input.
#include "PKCS7SignedDataOperations.h"
#include "SigningFixture.h"

using signtest::Tlv;

namespace {

// Runs SM2EncodeRawSignature and hands back its output as a string, passing the HRESULT out
// through phr. A null buffer yields an empty string whatever cb holds, so failing rows compare
// against "". The buffer is released with delete[].
std::string Encode(const std::string& raw, HRESULT* phr) {
  BYTE* pb = nullptr;
  DWORD cb = 0;
  *phr = SM2EncodeRawSignature(&pb, &cb, reinterpret_cast<const BYTE*>(raw.data()), static_cast<DWORD>(raw.size()));
  std::string out(reinterpret_cast<char*>(pb), pb ? cb : 0);
  delete[] pb;
  return out;
}

// A 64-octet r || s becomes an OCTET STRING holding a SEQUENCE of two minimal INTEGERs. Leading
// zero octets are dropped, and one zero is put back where the top bit is set. For example, r =
// 0x80 followed by 31 × 0x01 gets a zero prepended (33 octets), while s = 0x00 followed by 31 ×
// 0x02 loses its zero (31 octets). An all-zero s keeps a single zero octet. Any input other than
// 64 octets fails with 0x8007000D.
TEST(SignedDataFormats, SM2EncryptedDigestHoldsMinimalIntegersThatReadBack) {
  // r80 has its top bit set, zero is the octet that gets stripped or prepended, and plain has its
  // top bit clear.
  const std::string r80(1, '\x80'), zero(1, '\x00'), plain(1, '\x12');
  struct Row {
    const char* pszCase;
    std::string raw;
    HRESULT hExpected;
    std::string expected;
  } rows[] = {
      {"r high bit set, s leading zero", r80 + std::string(31, '\x01') + zero + std::string(31, '\x02'), ORVA_OK,
       Tlv(0x04, Tlv(0x30, Tlv(0x02, zero + r80 + std::string(31, '\x01')) + Tlv(0x02, std::string(31, '\x02'))))},
      {"both plain", plain + std::string(63, '\x7F'), ORVA_OK,
       Tlv(0x04, Tlv(0x30, Tlv(0x02, plain + std::string(31, '\x7F')) + Tlv(0x02, std::string(32, '\x7F'))))},
      // A zero octet stays where the next octet's top bit is set.
      {"r leading zero before a high octet", zero + r80 + std::string(30, '\x03') + plain + std::string(31, '\x04'),
       ORVA_OK,
       Tlv(0x04,
           Tlv(0x30, Tlv(0x02, zero + r80 + std::string(30, '\x03')) + Tlv(0x02, plain + std::string(31, '\x04'))))},
      {"r three leading zeros, s high bit after one zero",
       std::string(3, '\0') + std::string(29, '\x05') + zero + std::string(31, '\x90'), ORVA_OK,
       Tlv(0x04, Tlv(0x30, Tlv(0x02, std::string(29, '\x05')) + Tlv(0x02, zero + std::string(31, '\x90'))))},
      {"both short", zero + std::string(31, '\x06') + std::string(2, '\0') + std::string(30, '\x07'), ORVA_OK,
       Tlv(0x04, Tlv(0x30, Tlv(0x02, std::string(31, '\x06')) + Tlv(0x02, std::string(30, '\x07'))))},
      {"r one, s zero", std::string(31, '\0') + "\x01" + std::string(32, '\0'), ORVA_OK,
       Tlv(0x04, Tlv(0x30, Tlv(0x02, "\x01") + Tlv(0x02, zero)))},
      {"63 octets", std::string(63, '\x01'), MakeCode(0x8007000D), ""},
      {"65 octets", std::string(65, '\x01'), MakeCode(0x8007000D), ""},
  };
  for (const Row& row : rows) {
    HRESULT hr = 0;
    const std::string encoded = Encode(row.raw, &hr);
    EXPECT_EQ(row.expected, encoded) << row.pszCase;
    EXPECT_EQ(row.hExpected, hr) << row.pszCase;
    // The SEQUENCE inside the OCTET STRING reads back to the same r || s
    // (within the sizes the reader takes).
    if (hr != ORVA_OK || encoded.size() < 2 + 66) continue;
    // Drops the OCTET STRING tag and its one-octet length. That length form holds because the
    // content never exceeds 72 octets here.
    const std::string q1 = encoded.substr(2);
    BYTE* pb = nullptr;
    DWORD cb = 0;
    ASSERT_EQ(ORVA_OK, Decode_SM2Q1(reinterpret_cast<const BYTE*>(q1.data()), static_cast<DWORD>(q1.size()), &pb, &cb))
        << row.pszCase;
    // The reader pads each half back to 32 octets. So "r three leading zeros" regains its three
    // zero octets and the round trip is exact.
    EXPECT_EQ(row.raw, std::string(reinterpret_cast<char*>(pb), cb)) << row.pszCase;
    delete[] pb;
  }
}

// GetPKCS7Type reads Base64 text of a two-element SEQUENCE, an OID plus a [0]. The whole OID must
// match one of the two prefixes followed by exactly one final octet, 02 or 03. Anything else,
// including a 01 final octet, an extra octet, a third element or an empty OID, is refused.
TEST(SignedDataFormats, GetPKCS7TypeByExactOuterOid) {
  auto typed = [](const std::string& oidContent) {
    return Tlv(0x30, Tlv(0x06, oidContent) + Tlv(0xA0, Tlv(0x30, "")));
  };
  // The prefixes are used as given; each row appends one or more final octets to them.
  const std::string pkcs7 = "\x2A\x86\x48\x86\xF7\x0D\x01\x07";
  const std::string sm2 = "\x2A\x81\x1C\xCF\x55\x06\x01\x04\x02";
  struct Row {
    const char* pszCase;
    std::string text;
    HRESULT hExpected;
    DWORD dwType;
  } rows[] = {
      {"RSA signedData", signtest::Base64(typed(pkcs7 + "\x02")), ORVA_OK, RSA_SIGNED_DATA},
      {"SM2 signedData", signtest::Base64(typed(sm2 + "\x02")), ORVA_OK, SM2_SIGNED_DATA},
      {"RSA envelopedData", signtest::Base64(typed(pkcs7 + "\x03")), ORVA_OK, RSA_ENVELOPED_DATA},
      {"SM2 envelopedData", signtest::Base64(typed(sm2 + "\x03")), ORVA_OK, SM2_ENVELOPED_DATA},
      {"data", signtest::Base64(typed(pkcs7 + "\x01")), MakeCode(0x8007000D), 0},
      {"OID with one more octet", signtest::Base64(typed(pkcs7 + "\x02\x01")), MakeCode(0x8007000D), 0},
      {"three elements", signtest::Base64(Tlv(0x30, Tlv(0x06, pkcs7 + "\x02") + Tlv(0xA0, "") + Tlv(0x05, ""))),
       MakeCode(0x8007000D), 0},
      {"empty first element", signtest::Base64(Tlv(0x30, Tlv(0x06, "") + Tlv(0xA0, Tlv(0x30, "")))),
       MakeCode(0x8007000D), 0},
      {"not DER", "////", MakeCode(0x8007000D), 0},
      {"empty", "", E_INVALIDARG, 0},
  };
  for (const Row& row : rows) {
    // Seeded with 99 so that failing rows, which expect 0, show the function overwrites the output
    // even on failure.
    DWORD dwType = 99;
    EXPECT_EQ(row.hExpected, GetPKCS7Type(row.text.c_str(), row.text.size(), &dwType)) << row.pszCase;
    EXPECT_EQ(row.dwType, dwType) << row.pszCase;
  }
}

// Decode_SM2Q1 accepts a SEQUENCE of exactly two INTEGERs totalling 66 to 72 octets. The rows give
// 70 and 66 (accepted) and 65 and 73 (refused). A third element, or a length running past the
// buffer (0x50 = 80 against 68 octets present), also gives -1.
TEST(SignedDataFormats, SM2ReadersRefuseMalformedInput) {
  const std::string half(32, '\x11');
  struct Row {
    const char* pszCase;
    std::string der;
    HRESULT hExpected;
  } q1[] = {
      {"two INTEGERs of 32", Tlv(0x30, Tlv(0x02, half) + Tlv(0x02, half)), ORVA_OK},
      {"65 octets", Tlv(0x30, Tlv(0x02, half) + Tlv(0x02, half.substr(5))), -1},
      {"73 octets", Tlv(0x30, Tlv(0x02, half + "\x01") + Tlv(0x02, half + "\x01\x02")), -1},
      {"66 octets, short s", Tlv(0x30, Tlv(0x02, half) + Tlv(0x02, half.substr(4))), ORVA_OK},
      {"three elements", Tlv(0x30, Tlv(0x02, half) + Tlv(0x02, half.substr(4)) + Tlv(0x02, "")), -1},
      {"length past the buffer", std::string("\x30\x50", 2) + Tlv(0x02, half) + Tlv(0x02, half), -1},
  };
  for (const Row& row : q1) {
    BYTE* pb = nullptr;
    DWORD cb = 0;
    EXPECT_EQ(row.hExpected,
              Decode_SM2Q1(reinterpret_cast<const BYTE*>(row.der.data()), static_cast<DWORD>(row.der.size()), &pb, &cb))
        << row.pszCase;
    // A shorter value is right-aligned behind zeros.
    if (row.hExpected == ORVA_OK) {
      // Only r is compared; the short-s row is checked just for success.
      EXPECT_EQ(half, std::string(reinterpret_cast<char*>(pb), 32)) << row.pszCase;
    }
    delete[] pb;
  }

  // The same OID the previous test maps to SM2_SIGNED_DATA.
  const std::string oid = Tlv(0x06, "\x2A\x81\x1C\xCF\x55\x06\x01\x04\x02\x02");
  // A SignerInfo of five elements: version 1, three empty SEQUENCEs, and a signature held directly
  // as a SEQUENCE of two 32-octet INTEGERs.
  const std::string signer = Tlv(0x30, std::string("\x02\x01\x01", 3) + Tlv(0x30, "") + Tlv(0x30, "") + Tlv(0x30, "") +
                                           Tlv(0x30, Tlv(0x02, half) + Tlv(0x02, half)));
  // Wraps the parts as ContentInfo [0] SignedData. The SEQUENCE holds version, an empty
  // digestAlgorithms SET, the content info, certificates and signerInfos, five elements in all.
  auto signedData = [&](const std::string& contentInfo, const std::string& certs, const std::string& signerInfos) {
    return Tlv(0x30, oid + Tlv(0xA0, Tlv(0x30, std::string("\x02\x01\x01", 3) + Tlv(0x31, "") + contentInfo + certs +
                                                   signerInfos)));
  };
  // A content info with only an OID and no [0] content, i.e. a detached signature.
  const std::string detached = Tlv(0x30, Tlv(0x06, "\x2A"));
  const std::string certs = Tlv(0xA0, Tlv(0x30, std::string("\x05\x00", 2)));
  const std::string signerInfos = Tlv(0x31, signer);
  // Structural faults give this code, while bytes that do not parse as DER give -1 ("not DER"
  // claims 5 octets but has 1).
  const HRESULT kFormat = ORVA_E_INVALID_PKCS7_FORMAT;
  Row rows[] = {
      {"well formed", signedData(detached, certs, signerInfos), ORVA_OK},
      {"one root element", Tlv(0x30, oid), kFormat},
      {"empty content [0]", Tlv(0x30, oid + Tlv(0xA0, "")), kFormat},
      {"four signedData elements",
       Tlv(0x30, oid + Tlv(0xA0, Tlv(0x30, std::string("\x02\x01\x01", 3) + detached + certs + signerInfos))), kFormat},
      {"certificates not [0]", signedData(detached, Tlv(0x31, ""), signerInfos), kFormat},
      {"signerInfos not a SET", signedData(detached, certs, Tlv(0x30, signer)), kFormat},
      {"empty signerInfos", signedData(detached, certs, Tlv(0x31, "")), kFormat},
      {"SignerInfo of four",
       signedData(detached, certs, Tlv(0x31, Tlv(0x30, std::string("\x05\x00\x05\x00\x05\x00\x05\x00", 8)))), kFormat},
      {"attached [0] without elements", signedData(Tlv(0x30, Tlv(0x06, "\x2A") + Tlv(0x80, "x")), certs, signerInfos),
       kFormat},
      {"not DER", std::string("\x30\x05\x02", 3), -1},
  };
  for (const Row& row : rows) {
    BYTE* pbRaw = nullptr;
    DWORD cbRaw = 0;
    // Seeded non-null so the detached case proves the parser writes nullptr. It is never freed.
    BYTE* pbContent = reinterpret_cast<BYTE*>(1);
    EXPECT_EQ(row.hExpected,
              ParsePKCS7Signature(reinterpret_cast<const BYTE*>(row.der.data()), static_cast<DWORD>(row.der.size()),
                                  nullptr, nullptr, &pbRaw, &cbRaw, &pbContent, nullptr))
        << row.pszCase;
    if (row.hExpected == ORVA_OK) {
      // The raw signature is r || s taken from the two INTEGERs, 64 octets.
      EXPECT_EQ(half + half, std::string(reinterpret_cast<char*>(pbRaw), cbRaw));
      EXPECT_EQ(nullptr, pbContent);  // detached
    }
    delete[] pbRaw;
  }
}

}  // namespace
