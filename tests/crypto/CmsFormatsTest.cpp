// SM2Cipher and SM2 envelope: byte layout, shapes refused, round trips.
#include <gtest/gtest.h>

#include <algorithm>

#include "CMSEnvelopeOperations.h"
#include "TestHelpers.h"

namespace {

// Fills octet i with i+1 so every position differs, then sets the first octet of each 32-octet
// coordinate at offsets 0 and 32. The total length is 96 plus c2Size. With c2Size 1, the tests
// read raw[64] as the one-octet OCTET STRING and raw[65..96] as the 32-octet one.
ByteVec RawCipher(uint8_t xFirst, uint8_t yFirst, size_t c2Size) {
  ByteVec raw(96 + c2Size);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i + 1);
  raw[0] = xFirst;
  raw[32] = yFirst;
  return raw;
}

// Takes pb and cb into der whatever hr is, so on failure the caller sees exactly what the encoder
// left there.
HRESULT EncodeSm2(const ByteVec& raw, ByteVec* der) {
  BYTE* pb = nullptr;
  DWORD cb = 0;
  HRESULT hr = Encode_SM2Cipher(raw.data(), static_cast<DWORD>(raw.size()), &pb, &cb);
  *der = Take(pb, cb);
  return hr;
}

// Same pattern as EncodeSm2 for the decoder; a refused input is expected to leave raw empty.
HRESULT DecodeSm2(const ByteVec& der, ByteVec* raw) {
  BYTE* pb = nullptr;
  DWORD cb = 0;
  HRESULT hr = Decode_SM2Cipher(&pb, &cb, der.data(), static_cast<DWORD>(der.size()));
  *raw = Take(pb, cb);
  return hr;
}

TEST(SM2Cipher, EncodingLayout) {
  ByteVec der;
  // With c2Size 0 the raw input is exactly 96 octets, and the encoder must answer 87 instead of 0.
  EXPECT_EQ(EncodeSm2(RawCipher(1, 1, 0), &der), 87);
  // Each coordinate is a minimal DER INTEGER: leading zero octets go, a zero
  // octet stays (or comes) in front of a first octet with its top bit set.
  struct Case {
    const char* name;
    ByteVec x, y;                    // the first octets of the coordinate; the rest as RawCipher fills it
    std::string xInteger, yInteger;  // the expected INTEGERs, "..." standing for the rest
  } cases[] = {
      {"x high bit, y one leading zero", {0x80}, {0x00}, "0221 00 80...", "021f ..."},
      {"x zero before a high octet, y plain", {0x00, 0x80}, {0x7f}, "0220 00 80...", "0220 7f..."},
      {"x three zeros, y zero then high", {0x00, 0x00, 0x00}, {0x00, 0xff}, "021d ...", "0220 00 ff..."},
      {"x all but the last octet zero, y zero", ByteVec(31, 0), ByteVec(32, 0), "0201 ...", "0201 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One ciphertext octet makes raw 97 octets. The case's leading octets then overwrite the start
    // of x at offset 0 and of y at offset 32, and RawCipher's counting pattern remains after them.
    ByteVec raw = RawCipher(0x01, 0x01, 1);
    std::copy(c.x.begin(), c.x.end(), raw.begin());
    std::copy(c.y.begin(), c.y.end(), raw.begin() + 32);
    // "..." is the coordinate's octets after the ones the case gives.
    auto expand = [&](std::string pattern, size_t offset, size_t given) {
      pattern.erase(std::remove(pattern.begin(), pattern.end(), ' '), pattern.end());
      const size_t dots = pattern.find("...");
      if (dots == std::string::npos) return pattern;
      return pattern.substr(0, dots) + ToHex(raw.data() + offset + given, 32 - given);
    };
    // Worked: in case one, x is 0x80 followed by 31 octets, so it needs a zero sign octet and
    // length 0x21. In the last case, x is 31 zeros then raw[31] (0x20), which shrinks to 0201 20.
    const std::string x = expand(c.xInteger, 0, c.x.size()), y = expand(c.yInteger, 32, c.y.size());
    // The content counts both INTEGERs, plus 34 for the 32-octet OCTET STRING with its header and
    // 3 for the one-octet one. The largest case is 35 + 35 + 37 = 107, so one short-form length
    // octet suffices.
    const size_t content = (x.size() + y.size()) / 2 + 34 + 3;
    // In the DER, the 32-octet OCTET STRING comes before the one-octet one, although raw holds the
    // one-octet part first, at offset 64.
    const std::string expected = "30" + ToHex(ByteVec{static_cast<uint8_t>(content)}) + x + y + "0420" +
                                 ToHex(raw.data() + 65, 32) + "0401" + ToHex(raw.data() + 64, 1);
    ASSERT_EQ(EncodeSm2(raw, &der), 0);
    EXPECT_EQ(ToHex(der), expected);
    ByteVec back;
    ASSERT_EQ(DecodeSm2(der, &back), 0);
    EXPECT_EQ(back, raw);
    // The form written before, leading zeros kept (32 octets, 33 with a
    // sign octet), still reads to the same raw ciphertext.
    auto padded = [&](size_t offset) {
      // Old form: a fixed 32-octet INTEGER, with 00 prepended and length 0x21 when the top bit is
      // set, whatever its leading zeros.
      return std::string(raw[offset] & 0x80 ? "022100" : "0220") + ToHex(raw.data() + offset, 32);
    };
    const std::string oldBody =
        padded(0) + padded(32) + "0420" + ToHex(raw.data() + 65, 32) + "0401" + ToHex(raw.data() + 64, 1);
    // oldBody is hex, so its octet count is half its length; it is at most 107 octets, so it again
    // needs one length octet.
    const ByteVec oldDer = FromHex("30" + ToHex(ByteVec{static_cast<uint8_t>(oldBody.size() / 2)}) + oldBody);
    ASSERT_EQ(DecodeSm2(oldDer, &back), 0);
    EXPECT_EQ(back, raw);
  }
}

// SEQUENCE of elements with the given value sizes (filled with 0x11).
ByteVec Sm2CipherOfSizes(std::initializer_list<size_t> sizes) {
  // Every element is tagged INTEGER, even the two the encoder writes as OCTET STRINGs, so only the
  // element sizes vary between cases.
  NodeExPtr root = NewConstructedNode(0x30);
  for (size_t n : sizes) {
    ByteVec v(n, 0x11);
    AddChildNode(root.get(), NewLeafNode(0x02, v.data(), static_cast<DWORD>(n)));
  }
  return Encode(root.get());
}

TEST(SM2Cipher, DecodingSizesAndShapes) {
  struct Case {
    const char* name;
    ByteVec der;
    HRESULT code;
  } cases[] = {
      {"31-octet coordinates", Sm2CipherOfSizes({31, 31, 32, 5}), 0},
      {"33-octet coordinates", Sm2CipherOfSizes({33, 33, 32, 5}), 0},
      {"34-octet x", Sm2CipherOfSizes({34, 32, 32, 5}), ORVA_E_ASN1_DECODE},
      {"31-octet hash", Sm2CipherOfSizes({32, 32, 31, 5}), ORVA_E_ASN1_DECODE},
      {"five elements", Sm2CipherOfSizes({32, 32, 32, 5, 1}), ORVA_E_ASN1_DECODE},
      {"a bare OCTET STRING", FromHex("04 02 41 42"), ORVA_E_ASN1_DECODE},
      {"undecodable", FromHex("30 05 02"), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteVec raw;
    // Undecodable DER gives -1, while DER that parses but has the wrong sizes or shape gives
    // ORVA_E_ASN1_DECODE.
    EXPECT_EQ(DecodeSm2(c.der, &raw), c.code);
    if (c.code == 0) {
      ASSERT_EQ(raw.size(), 96u + 5);
      // right-aligned 32-octet coordinates
      EXPECT_EQ(raw[0], c.der[3] == 31 ? 0x00 : 0x11);
      EXPECT_EQ(raw[31], 0x11);
    } else {
      EXPECT_TRUE(raw.empty());
    }
  }
}

// The OCTET STRING header 0410 followed by 16 octets of 0x11; the decoder returns these 16 octets
// without the header.
const ByteVec kParams = FromHex("0410 11111111111111111111111111111111");

ByteVec MakeEnvelope() {
  const ByteVec key = FromHex("aabb"), skid = FromHex("0102"), content = FromHex("ccddee");
  BYTE* pb = nullptr;
  DWORD cb = 0;
  // EXPECT_EQ inside a helper still records a failure against the calling test, and the buffer is
  // taken either way.
  EXPECT_EQ(Encode_CMSEnvelope(kParams.data(), static_cast<DWORD>(kParams.size()), key.data(), 2, skid.data(), 2,
                               content.data(), 3, &pb, &cb),
            0);
  return Take(pb, cb);
}

TEST(SM2Envelope, ByteExactLayout) {
  // The lengths nest exactly: 0x61 = 97 is the 12-octet OID, plus the a0 header (2), plus 0x53 =
  // 83; in turn 0x53 is 2 + 0x51. The recipient carries version 2, key id [0] 0102, an algorithm
  // with NULL parameters and the key aabb. The content ccddee sits in a primitive [0].
  const std::string expected =
      "3061"
      "060a2a811ccf550601040203"  // envelopedData
      "a053"
      "3051"
      "020102"
      "311c"
      "301a"
      "020102"
      "80020102"
      "300d"
      "06092a811ccf5501822d03"
      "0500"
      "0402aabb"
      "302e"
      "060a2a811ccf550601040201"
      "301b"
      "06072a811ccf550168"
      "0410"
      "11111111111111111111111111111111"
      "8003ccddee";
  EXPECT_EQ(ToHex(MakeEnvelope()), expected);
}

// Holds the result code plus each decoder output, copied into values the test owns.
struct DecodedEnvelope {
  HRESULT code;
  ByteVec skid, key, content, params;
  std::string keyOid, contentOid;
};

DecodedEnvelope DecodeEnvelope(const ByteVec& der) {
  BYTE *pSkid = nullptr, *pKey = nullptr, *pContent = nullptr, *pParams = nullptr;
  DWORD cSkid = 0, cKey = 0, cContent = 0, cParams = 0, cKeyOid = 0, cContentOid = 0;
  char *pKeyOid = nullptr, *pContentOid = nullptr;
  DecodedEnvelope d;
  d.code = Decode_CMSEnvelopeData(&pSkid, &cSkid, der.data(), static_cast<DWORD>(der.size()), &pKey, &cKey, &pContent,
                                  &cContent, &pKeyOid, &cKeyOid, &pContentOid, &cContentOid, &pParams, &cParams);
  if (pContent) {
    // The decoder is expected to leave a zero octet right after the cContent content octets.
    EXPECT_EQ(pContent[cContent], 0);  // the spare zero octet
  }
  d.skid = Take(pSkid, cSkid);
  d.key = Take(pKey, cKey);
  d.content = Take(pContent, cContent);
  d.params = Take(pParams, cParams);
  d.keyOid = pKeyOid ? std::string(pKeyOid, cKeyOid) : "";
  d.contentOid = pContentOid ? std::string(pContentOid, cContentOid) : "";
  // The OID strings are released here with delete[]; every other output buffer goes through Take.
  delete[] pKeyOid;
  delete[] pContentOid;
  return d;
}

TEST(SM2Envelope, DecodesWhatItEncodes) {
  DecodedEnvelope d = DecodeEnvelope(MakeEnvelope());
  ASSERT_EQ(d.code, 0);
  EXPECT_EQ(ToHex(d.skid), "0102");
  EXPECT_EQ(ToHex(d.key), "aabb");
  EXPECT_EQ(ToHex(d.content), "ccddee");
  // The 32 hex characters of '1' are kParams' 16 parameter octets without their header.
  EXPECT_EQ(ToHex(d.params), std::string(32, '1'));
  EXPECT_EQ(d.keyOid, "1.2.156.10197.1.301.3");
  EXPECT_EQ(d.contentOid, "1.2.156.10197.1.104");
}

// An envelope assembled from parts, so single parts can be bent.
struct EnvelopeParts {
  // Each entry is one complete encoded recipient; Assemble concatenates them into the SET.
  std::vector<ByteVec> recipients;
  // By default, a primitive [0] holding ccddee.
  ByteVec content = FromHex("8003ccddee");
};

// The SET and the encrypted-content SEQUENCE are built by hand with one length octet each, so the
// recipients body and the content must each stay under 128 octets.
ByteVec Assemble(const EnvelopeParts& parts) {
  ByteVec recipients = {0x31};
  ByteVec body;
  for (const auto& r : parts.recipients) body.insert(body.end(), r.begin(), r.end());
  recipients.push_back(static_cast<uint8_t>(body.size()));
  recipients.insert(recipients.end(), body.begin(), body.end());
  ByteVec eci = FromHex("060a2a811ccf550601040201 301b 06072a811ccf550168 0410 11111111111111111111111111111111");
  eci.insert(eci.end(), parts.content.begin(), parts.content.end());
  ByteVec eciSeq = {0x30, static_cast<uint8_t>(eci.size())};
  eciSeq.insert(eciSeq.end(), eci.begin(), eci.end());
  NodeExPtr enveloped = NewConstructedNode(0x30);
  AddChildNode(enveloped.get(), NewLeafNode(0x02, FromHex("02").data(), 1));
  // Leaf nodes with constructed tags hold the prebuilt bodies verbatim, skipping their two header
  // octets, so a bent part reaches the decoder as written.
  AddChildNode(enveloped.get(), NewLeafNode(0x31, recipients.data() + 2, recipients[1]));
  AddChildNode(enveloped.get(), NewLeafNode(0x30, eciSeq.data() + 2, eciSeq[1]));
  NodeExPtr content = NewConstructedNode(0xA0);
  AddChildNode(content.get(), std::move(enveloped));
  NodeExPtr root = NewConstructedNode(0x30);
  AddChildNode(root.get(), NewLeafNode(0x06, FromHex("2a811ccf550601040203").data(), 10));
  AddChildNode(root.get(), std::move(content));
  return Encode(root.get());
}

// Identical to the recipient that Encode_CMSEnvelope writes in the byte-exact layout.
const ByteVec kRecipient = FromHex("301a 020102 80020102 300d 06092a811ccf5501822d03 0500 0402aabb");

TEST(SM2Envelope, ShapesRefused) {
  // Refused shapes: two recipients; a version-0 recipient with an issuer-and-serial SEQUENCE in
  // place of the [0] key id; and an algorithm missing its NULL. A [0] constructed wrapper around
  // an OCTET STRING is accepted.
  struct Case {
    const char* name;
    EnvelopeParts parts;
    HRESULT code;
  } cases[] = {
      {"the reference shape", {{kRecipient}}, 0},
      {"two recipients", {{kRecipient, kRecipient}}, ORVA_E_INVALID_CMS_ENVELOPE},
      {"issuer-and-serial recipient",
       {{FromHex("301f 020100 3007 3000 02030080a1 300d 06092a811ccf5501822d03 0500 0402aabb")}},
       ORVA_E_INVALID_CMS_ENVELOPE},
      {"key algorithm without parameters",
       {{FromHex("3018 020102 80020102 300b 06092a811ccf5501822d03 0402aabb")}},
       ORVA_E_INVALID_CMS_ENVELOPE},
      {"content wrapped in [0] constructed", {{kRecipient}, FromHex("a005 0403ccddee")}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedEnvelope d = DecodeEnvelope(Assemble(c.parts));
    EXPECT_EQ(d.code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(ToHex(d.content), "ccddee");
    } else {
      // A refused envelope leaves no key id, key or content behind.
      EXPECT_TRUE(d.skid.empty() && d.key.empty() && d.content.empty());
    }
  }
  // A truncated outer SEQUENCE fails while parsing, with -1 rather than the envelope-shape code.
  EXPECT_EQ(DecodeEnvelope(FromHex("3003 0201")).code, -1);
}

}  // namespace
