// The element header reader: the same octets under the strict and the loose
// rules, where the two part ways and where they must agree.
#include "paxlet/DerHeader.h"

#include <gtest/gtest.h>

#include <utility>

#include "TestHelpers.h"

namespace {

using paxlet::der::Header;
using paxlet::der::HeaderRules;
using paxlet::der::HeaderStatus;

struct Expect {
  HeaderStatus status;
  size_t cbLengthOctets = 0;  // the rest is checked when kOk
  bool bIndefinite = false;
  size_t cbValue = 0;
};

struct Case {
  const char* name;
  const char* hex;
  size_t cbPadding;  // zero octets appended, so a long value really is there
  Expect strict;
  Expect loose;
};

constexpr HeaderStatus kOk = HeaderStatus::kOk;
constexpr HeaderStatus kRefused = HeaderStatus::kRefused;

TEST(DerHeader, StrictAndLooseRulesOnTheSameOctets) {
  const Case cases[] = {
      // Both rule sets read plain DER the same way.
      {"short form", "04 02 41 42", 0, {kOk, 1, false, 2}, {kOk, 1, false, 2}},
      {"short form, largest", "04 7f", 127, {kOk, 1, false, 127}, {kOk, 1, false, 127}},
      {"long form, one octet", "04 81 80", 128, {kOk, 2, false, 128}, {kOk, 2, false, 128}},
      {"long form, two octets", "30 82 01 00", 256, {kOk, 3, false, 256}, {kOk, 3, false, 256}},
      {"empty value", "05 00", 0, {kOk, 1, false, 0}, {kOk, 1, false, 0}},
      // Forms only the loose rules take.
      {"long form where the short one is due", "04 81 05", 5, {kRefused}, {kOk, 2, false, 5}},
      {"long form with a leading zero", "04 82 00 80", 128, {kRefused}, {kOk, 3, false, 128}},
      {"indefinite length", "30 80 02 01 05 00 00", 0, {kRefused}, {kOk, 1, true, 0}},
      {"five length octets: the last four count", "04 85 01 00 00 00 02 41 42", 0, {kRefused}, {kOk, 6, false, 2}},
      {"low five tag bits set", "1f 01 05", 0, {kRefused}, {kOk, 1, false, 1}},
      // Octets that are not there are refused by both.
      {"nothing at all", "", 0, {HeaderStatus::kTruncated}, {HeaderStatus::kTruncated}},
      {"a lone tag octet", "30", 0, {HeaderStatus::kTruncated}, {HeaderStatus::kTruncated}},
      {"long-form length octets past the buffer",
       "04 84 01 00",
       0,
       {HeaderStatus::kLengthTruncated},
       {HeaderStatus::kLengthTruncated}},
      {"127 length octets announced", "04 ff 00", 0, {kRefused}, {HeaderStatus::kLengthTruncated}},
      {"short length past the buffer", "30 05 02 01", 0, {HeaderStatus::kValueOutside}, {HeaderStatus::kValueOutside}},
      {"long length one past the buffer",
       "04 81 81",
       128,
       {HeaderStatus::kValueOutside},
       {HeaderStatus::kValueOutside}},
      {"folded length past the buffer", "04 85 ff 00 00 00 03 41 42", 0, {kRefused}, {HeaderStatus::kValueOutside}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteVec bytes = FromHex(c.hex);
    bytes.resize(bytes.size() + c.cbPadding, 0);
    for (const auto& [rules, want] :
         {std::pair{HeaderRules::kStrict, c.strict}, std::pair{HeaderRules::kLoose, c.loose}}) {
      SCOPED_TRACE(rules == HeaderRules::kStrict ? "strict" : "loose");
      Header header;
      header.tag = 0xEE;  // must stay as it is unless the header is read
      const HeaderStatus status = paxlet::der::ReadHeader(bytes.data(), bytes.size(), bytes.size(), rules, header);
      EXPECT_EQ(static_cast<int>(status), static_cast<int>(want.status));
      if (status != kOk) EXPECT_EQ(header.tag, 0xEE);
      if (status != kOk || want.status != kOk) continue;
      EXPECT_EQ(header.tag, bytes[0]);
      EXPECT_EQ(header.cbLengthOctets, want.cbLengthOctets);
      EXPECT_EQ(header.bIndefinite, want.bIndefinite);
      EXPECT_EQ(header.cbValue, want.cbValue);
    }
  }
}

// A loose child may run past its parent's value as long as its own tag and
// first length octet lie inside it; everything else must lie in the buffer.
TEST(DerHeader, HeadAndElementRoomAreSeparate) {
  const ByteVec bytes = FromHex("04 82 00 03 41 42 43");
  Header header;
  EXPECT_EQ(paxlet::der::ReadHeader(bytes.data(), 2, bytes.size(), HeaderRules::kLoose, header), kOk);
  EXPECT_EQ(header.cbValue, 3u);
  EXPECT_EQ(paxlet::der::ReadHeader(bytes.data(), 1, bytes.size(), HeaderRules::kLoose, header),
            HeaderStatus::kTruncated);
  EXPECT_EQ(paxlet::der::ReadHeader(bytes.data(), 2, 3, HeaderRules::kLoose, header), HeaderStatus::kLengthTruncated);
  EXPECT_EQ(paxlet::der::ReadHeader(bytes.data(), 2, bytes.size() - 1, HeaderRules::kLoose, header),
            HeaderStatus::kValueOutside);
}

}  // namespace
