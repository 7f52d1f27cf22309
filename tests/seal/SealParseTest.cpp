// The seal record parser against a table of crafted records.
#include <gtest/gtest.h>

#include <string>

#include "SealDataOperation.h"
#include "SealRecordBuilder.h"

namespace {

using sealtest::BuildRecord;
using sealtest::Bytes;
using sealtest::GifPicture;
using sealtest::OleDates;
using sealtest::PngPicture;

// GBK bytes of 中文, 张三 and 公司.
const std::string kGbkChinese = "\xD6\xD0\xCE\xC4";
const std::string kGbkZhangSan = "\xD5\xC5\xC8\xFD";
const std::string kGbkCompany = "\xB9\xAB\xCB\xBE";

// Takes the first vector by value, so the caller's bytes stay as they were and the returned copy
// carries b appended. The cases use it both to glue a size field onto picture bytes and to add
// trailing bytes after a complete record.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A record whose picture size field says n, followed by the bytes given.
Bytes ClaimedPicture(uint32_t n, const Bytes& rest) {
  // The claimed n need not match rest: ClaimedPicture(9, GifPicture(8)) claims one byte more than
  // is present.
  Bytes record;
  sealtest::PutU32(record, n);
  return Concat(record, rest);
}

// A GIF-form record cut right after the user length field, which says n.
Bytes UserLengthClaims(uint32_t n) {
  // Layout: a 4-byte size field, an 8-byte picture that size claims exactly, a 4-byte user length,
  // then 8 text bytes, 24 bytes in all. With n = 0xFFFFFFF8, adding n to the offset 16 in 32 bits
  // wraps to 8, which lies inside the record. So the refusal shows the length is checked against
  // what remains rather than by a wrapped sum.
  Bytes record = ClaimedPicture(8, GifPicture(8));
  sealtest::PutU32(record, n);
  record.insert(record.end(), {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
  return record;
}

// Fields after code have defaults, so failing rows give only name, record and code. Succeeding
// rows are compared field by field. validFrom and validTo stay 0 for GIF rows, whose 4-byte
// trailer carries no dates; PNG rows end in 16 date bytes from OleDates.
struct ParseCase {
  const char* name;
  Bytes record;
  HRESULT code;
  // Expected on success.
  DWORD version = 0;
  size_t pictureSize = 0;
  std::string user{}, organisation{}, description{}, subjectDn{};
  double validFrom = 0, validTo = 0;
};

// The first eight rows parse and the rest are refused. PictureSizeWrapsAround and
// PictureSizeWrapsToStart claim sizes that, added to the 4-byte size field in 32 bits, give 3 and
// 0. The last four rows show the trailer lengths: GIF needs 4 bytes and refuses 0 or 3, PNG needs
// 16 and refuses 8 or 15.
const ParseCase kCases[] = {
    {"PngEveryTextEmpty", BuildRecord({PngPicture(16), "", "", "", "", OleDates(1.5, 2.5)}), ORVA_OK,
     SEAL_RECORD_VERSION_PNG, 16, "", "", "", "", 1.5, 2.5},
    {"PngTextsKeptAsStored",
     BuildRecord({PngPicture(20), kGbkChinese, u8"公司", "d", "CN=A,O=B", OleDates(45000.25, 45365.75)}), ORVA_OK,
     SEAL_RECORD_VERSION_PNG, 20, kGbkChinese, u8"公司", "d", "CN=A,O=B", 45000.25, 45365.75},
    {"GifTextsFromGbkAndCommaRule",
     BuildRecord({GifPicture(30), kGbkZhangSan, kGbkCompany, kGbkChinese,
                  "CN=" + kGbkZhangSan + ",O=" + kGbkCompany + ", C=CN", Bytes(4, 0xEE)}),
     ORVA_OK, SEAL_RECORD_VERSION_GIF, 30, u8"张三", u8"公司", u8"中文", u8"CN=张三, O=公司,  C=CN"},
    {"GifInvalidGbkByteBecomesReplacement",
     BuildRecord({GifPicture(8),
                  "a\x80\xFF"
                  "b",
                  "", "", "", Bytes(4, 0)}),
     ORVA_OK, SEAL_RECORD_VERSION_GIF, 8, u8"a\u20AC\uFFFDb", "", "", ""},
    {"TextEndsAtFirstZero", BuildRecord({PngPicture(8), std::string("ab\0cd", 5), "", "", "", OleDates(0, 0)}), ORVA_OK,
     SEAL_RECORD_VERSION_PNG, 8, "ab", "", "", ""},
    {"TrailingBytesIgnored", Concat(BuildRecord({PngPicture(8), "u", "", "", "", OleDates(3, 4)}), Bytes(9, 0x55)),
     ORVA_OK, SEAL_RECORD_VERSION_PNG, 8, "u", "", "", "", 3, 4},
    // Only bytes 1-3 decide PNG, and the three bytes "GIF" are a whole GIF.
    {"PngByBytesOneToThree", BuildRecord({Bytes{'x', 'P', 'N', 'G'}, "", "", "", "", OleDates(0, 0)}), ORVA_OK,
     SEAL_RECORD_VERSION_PNG, 4, "", "", "", ""},
    {"ThreeByteGif", BuildRecord({Bytes{'G', 'I', 'F'}, "", "", "", "", Bytes(4, 0)}), ORVA_OK, SEAL_RECORD_VERSION_GIF,
     3, "", "", "", ""},

    {"EmptyRecord", Bytes{}, E_INVALIDARG},
    {"ShorterThanSizeField", Bytes{1, 0, 0}, HRESULT_BAD_FORMAT},
    {"PictureLargerThanRecord", ClaimedPicture(9, GifPicture(8)), HRESULT_BAD_FORMAT},
    {"PictureSizeWrapsAround", ClaimedPicture(0xFFFFFFFFu, GifPicture(8)), HRESULT_BAD_FORMAT},
    {"PictureSizeWrapsToStart", ClaimedPicture(0xFFFFFFFCu, GifPicture(8)), HRESULT_BAD_FORMAT},
    {"JpegPicture", BuildRecord({Bytes{0xFF, 0xD8, 0xFF, 0xE0, 'J', 'F', 'I', 'F'}, "", "", "", "", Bytes(16, 0)}),
     HRESULT_UNSUPPORTED_TYPE},
    {"TwoBytesAreNoGif", BuildRecord({Bytes{'G', 'I'}, "", "", "", "", Bytes(4, 0)}), HRESULT_UNSUPPORTED_TYPE},
    {"NoUserLength", ClaimedPicture(8, GifPicture(8)), HRESULT_BAD_FORMAT},
    {"UserLongerThanRest", UserLengthClaims(9), HRESULT_BAD_FORMAT},
    {"UserLengthWrapsAround", UserLengthClaims(0xFFFFFFF8u), HRESULT_BAD_FORMAT},
    {"GifEndsAfterSubjectDn", BuildRecord({GifPicture(8), "u", "o", "d", "CN=x", Bytes{}}), HRESULT_BAD_FORMAT},
    {"GifTrailerOfThreeBytes", BuildRecord({GifPicture(8), "u", "o", "d", "CN=x", Bytes(3, 0)}), HRESULT_BAD_FORMAT},
    {"PngWithEightDateBytes", BuildRecord({PngPicture(8), "u", "o", "d", "CN=x", Bytes(8, 0)}), HRESULT_BAD_FORMAT},
    {"PngWithFifteenDateBytes", BuildRecord({PngPicture(8), "u", "o", "d", "CN=x", Bytes(15, 0)}), HRESULT_BAD_FORMAT},
};

// Test names show the case's name rather than the bytes of the record.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class SealParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SealParseTest, ParsesOrRefuses) {
  const ParseCase& c = GetParam();
  SealInfo info;
  // An empty vector's data() may or may not be null, so nullptr is passed explicitly to make
  // EmptyRecord reach the null-data refusal, E_INVALIDARG, on every standard library.
  const HRESULT hr =
      ParseSealData(&info, c.record.empty() ? nullptr : c.record.data(), static_cast<DWORD>(c.record.size()));
  ASSERT_EQ(hr, c.code);
  // A refused parse must leave a fresh SealInfo as it was: no picture and version 0.
  if (FAILED(hr)) {
    EXPECT_EQ(info.pbImageData, nullptr);
    EXPECT_EQ(info.dwVersion, 0u);
    return;
  }
  EXPECT_EQ(info.dwVersion, c.version);
  ASSERT_EQ(info.dwImageDataSize, c.pictureSize);
  // The picture is the bytes right after the four-byte size field.
  EXPECT_EQ(0, std::memcmp(info.pbImageData.get(), c.record.data() + 4, c.pictureSize));
  EXPECT_STREQ(info.pszUser.get(), c.user.c_str());
  EXPECT_STREQ(info.pszOrganization.get(), c.organisation.c_str());
  EXPECT_STREQ(info.pszDescription.get(), c.description.c_str());
  EXPECT_STREQ(info.pszCertSubjectDN.get(), c.subjectDn.c_str());
  // Exact double comparison holds because the expected dates are halves and quarters, which binary
  // doubles represent exactly.
  EXPECT_EQ(info.dValidFrom, c.validFrom);
  EXPECT_EQ(info.dValidTo, c.validTo);
}

INSTANTIATE_TEST_SUITE_P(Records, SealParseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every proper prefix of a good record is refused, in both forms, and a
// refused record leaves what the caller held untouched.
TEST(SealParse, EveryTruncationRefusedAndKeepsOldInfo) {
  for (const Bytes& record : {sealtest::GifRecord(40, kGbkChinese, "CN=a,O=b"), sealtest::PngRecord(40)}) {
    SealInfo info;
    ASSERT_EQ(ParseSealData(&info, record.data(), static_cast<DWORD>(record.size())), ORVA_OK);
    const std::string user = info.pszUser.get();
    // Length 0 is left out because a zero size is E_INVALIDARG, not a format error (see
    // NullArgumentsRefused). Each length from 1 to one short of the whole must be
    // HRESULT_BAD_FORMAT.
    for (size_t n = 1; n < record.size(); ++n) {
      EXPECT_EQ(ParseSealData(&info, record.data(), static_cast<DWORD>(n)), HRESULT_BAD_FORMAT) << n;
    }
    // After all the refusals, info still holds the first parse's 40-byte picture and the same user
    // text. This shows a refused parse writes nothing into it.
    EXPECT_EQ(info.dwImageDataSize, 40u);
    EXPECT_EQ(info.pszUser.get(), user);
    // Cleanup frees what the parse allocated and clears the pointers and the version, as the next
    // three checks confirm.
    CleanupSealInfo(&info);
    EXPECT_EQ(info.pbImageData, nullptr);
    EXPECT_EQ(info.pszCertSubjectDN, nullptr);
    EXPECT_EQ(info.dwVersion, 0u);
    CleanupSealInfo(&info);  // a cleared record may be cleaned again
    CleanupSealInfo(nullptr);
  }
}

TEST(SealParse, NullArgumentsRefused) {
  const Bytes record = sealtest::PngRecord(8);
  SealInfo info;
  EXPECT_EQ(ParseSealData(nullptr, record.data(), static_cast<DWORD>(record.size())), E_INVALIDARG);
  EXPECT_EQ(ParseSealData(&info, nullptr, 10), E_INVALIDARG);
  EXPECT_EQ(ParseSealData(&info, record.data(), 0), E_INVALIDARG);
}

TEST(SealParse, CommaRuleAndLocalCharSet) {
  struct {
    std::string in, out;
  } commas[] = {{"CN=a,O=b", "CN=a, O=b"}, {"CN=a, O=b", "CN=a,  O=b"}, {",", ", "}, {"", ""}, {"a,,b", "a, , b"}};
  for (auto& c : commas) {
    std::string text = c.in;
    AddWhileSpaceDelimiter(text);
    EXPECT_EQ(text, c.out) << c.in;
  }
  // The same string is reused, so each successful call must overwrite it rather than append.
  std::string utf8;
  EXPECT_EQ(LocalCharSetToUTF8((kGbkZhangSan + "-" + kGbkCompany).c_str(), &utf8), ORVA_OK);
  EXPECT_EQ(utf8, u8"张三-公司");
  // A lead byte cut off at the end of the text.
  EXPECT_EQ(LocalCharSetToUTF8("ab\xD6", &utf8), ORVA_OK);
  EXPECT_EQ(utf8, u8"ab\uFFFD");
  // A null input is refused with E_POINTER, unlike the parser's E_INVALIDARG for null arguments.
  EXPECT_EQ(LocalCharSetToUTF8(nullptr, &utf8), E_POINTER);
}

}  // namespace
