// The secret holders wipe their memory before it goes back to the heap.
//
// This program replaces the global operator new and delete (allowed for a
// whole program; it is its own test binary for that reason): when a block
// under watch is released, the replacement copies what it holds at that
// moment, before free(). A holder that forgot to wipe, or kept a short secret
// in an inline buffer that never reaches the heap, fails here.
#include "paxlet/Secret.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

struct ReleaseProbe {
  const void* watched = nullptr;
  bool released = false;
  bool allZero = false;
  std::size_t bytesSeen = 0;
};
ReleaseProbe g_probe;

void Inspect(void* p, std::size_t n) {
  if (p == nullptr || p != g_probe.watched) return;
  const auto* pb = static_cast<const unsigned char*>(p);
  g_probe.released = true;
  g_probe.bytesSeen = n;
  g_probe.allZero = true;
  for (std::size_t i = 0; i < n; ++i)
    if (pb[i] != 0) g_probe.allZero = false;
}

// Blocks carry their size in front so an unsized delete can be inspected too.
constexpr std::size_t kHeader = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, &n, sizeof n);
  return p + kHeader;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - kHeader;
  std::size_t n = 0;
  std::memcpy(&n, block, sizeof n);
  Inspect(p, n);
  std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

void Watch(const void* p) { g_probe = ReleaseProbe{p}; }

const char kShort[] = "1234";  // fits any inline string buffer
const std::string kLong(100, 'p');

class SecretRelease : public ::testing::TestWithParam<std::string> {};

TEST_P(SecretRelease, StringWipesOnDestruction) {
  const std::string pin = GetParam();
  {
    paxlet::SecretString s(pin.data(), pin.size());
    ASSERT_EQ(std::string(s.c_str(), s.size()), pin);
    Watch(s.data());
  }
  EXPECT_TRUE(g_probe.released) << "the text never reached the heap";
  EXPECT_TRUE(g_probe.allZero);
  EXPECT_GE(g_probe.bytesSeen, pin.size() + 1);
}

TEST_P(SecretRelease, StringWipesOnClearAndOnLongerAssignment) {
  const std::string pin = GetParam();
  paxlet::SecretString s(pin.data(), pin.size());
  Watch(s.data());
  s.clear();
  EXPECT_TRUE(g_probe.released);
  EXPECT_TRUE(g_probe.allZero);
  EXPECT_TRUE(s.empty());
  EXPECT_STREQ(s.c_str(), "");

  s.assign(pin.data(), pin.size());
  Watch(s.data());
  const std::string longer = pin + pin + "x";
  s.assign(longer.data(), longer.size());  // needs a larger block
  EXPECT_TRUE(g_probe.released);
  EXPECT_TRUE(g_probe.allZero);
  EXPECT_EQ(std::string(s.c_str()), longer);
}

TEST_P(SecretRelease, StringMoveLeavesOneOwner) {
  const std::string pin = GetParam();
  paxlet::SecretString a(pin.data(), pin.size());
  const char* block = a.data();
  paxlet::SecretString b(std::move(a));
  EXPECT_EQ(b.data(), block);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  Watch(block);
  paxlet::SecretString c;
  c = std::move(b);
  EXPECT_FALSE(g_probe.released);
  c = paxlet::SecretString("other", 5);  // the moved block is released now
  EXPECT_TRUE(g_probe.released);
  EXPECT_TRUE(g_probe.allZero);
}

TEST_P(SecretRelease, Utf16StringWipesOnDestruction) {
  const std::string pin = GetParam();
  std::u16string wide(pin.begin(), pin.end());
  {
    paxlet::SecretU16String s(wide.data(), wide.size());
    ASSERT_EQ(std::u16string(s.c_str()), wide);
    Watch(s.data());
  }
  EXPECT_TRUE(g_probe.released);
  EXPECT_TRUE(g_probe.allZero);
  EXPECT_GE(g_probe.bytesSeen, 2 * (wide.size() + 1));
}

TEST_P(SecretRelease, BytesWipeOnDestructionAndGrowth) {
  const std::string pin = GetParam();
  {
    paxlet::SecretBytes b = paxlet::MakeSecretBytes(pin.data(), pin.size());
    Watch(b.data());
    b.resize(b.capacity() + 1000, 'g');  // grows into a new block
    EXPECT_TRUE(g_probe.released);
    EXPECT_TRUE(g_probe.allZero);
    Watch(b.data());
  }
  EXPECT_TRUE(g_probe.released);
  EXPECT_TRUE(g_probe.allZero);
}

INSTANTIATE_TEST_SUITE_P(ShortAndLong, SecretRelease, ::testing::Values(std::string(kShort), kLong));

// The probe itself sees a block that was not wiped: without this the tests
// above could pass on a probe that always answers "zero".
TEST(SecretProbe, SeesUnwipedMemory) {
  auto* plain = new std::vector<unsigned char>(kLong.begin(), kLong.end());
  Watch(plain->data());
  delete plain;
  EXPECT_TRUE(g_probe.released);
  EXPECT_FALSE(g_probe.allZero);
}

TEST(Secret, WipeAndClearZeroesTheWholeCapacity) {
  paxlet::SecretBytes b = paxlet::MakeSecretBytes(kLong.data(), kLong.size());
  b.resize(10);  // the tail beyond size() still holds the secret
  const unsigned char* p = b.data();
  const std::size_t capacity = b.capacity();
  paxlet::WipeAndClear(b);
  EXPECT_TRUE(b.empty());
  ASSERT_EQ(b.data(), p);
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(p[i], 0) << i;
}

TEST(Secret, AssignInPlaceLeavesNoTail) {
  const std::string longer = "12345678";
  paxlet::SecretString s(longer.data(), longer.size());
  const char* p = s.c_str();
  s.assign("ab", 2);  // fits the same block
  ASSERT_EQ(s.c_str(), p);
  EXPECT_STREQ(s.c_str(), "ab");
  for (std::size_t i = 2; i <= longer.size(); ++i) EXPECT_EQ(p[i], 0) << i;
  EXPECT_TRUE(paxlet::SecretString("ab", 2) == s);
  EXPECT_TRUE(paxlet::SecretString("abc", 3) != s);
  s.assign(nullptr, 5);
  EXPECT_TRUE(s.empty());
}

}  // namespace
