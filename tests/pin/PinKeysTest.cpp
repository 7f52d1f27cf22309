// The PIN prompt's pieces that need no display: the hidden buffer, the key
// table, the soft keyboard's shuffle and the choice of language.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "PinKeys.h"
#include "login/PinTexts.h"

namespace p11 {
namespace {

// The buffer holds at most kPinMaxBytes. CopyPin returns how many bytes it wrote, and the string
// is built from exactly that count, so no terminator is needed.
std::string Contents(const CPinBuffer& buffer) {
  uint8_t ab[kPinMaxBytes] = {};
  size_t n = buffer.CopyPin(ab, sizeof(ab));
  return std::string(reinterpret_cast<char*>(ab), n);
}

// Types keys at the caret, as the entry does when nothing is selected.
size_t Type(CPinBuffer& buffer, size_t nCaret, const std::string& str) {
  for (char c : str) nCaret = buffer.Insert(nCaret, nCaret, c);
  return nCaret;
}

// ch is 0 for every action other than Insert.
struct KeyCase {
  const char* pszName;
  unsigned int uKeyval;
  KeyModifiers modifiers;
  KeyAction action;
  char ch;
};

// By these constants' names, the four flags are Shift, Caps Lock, Num Lock and Ctrl, in that
// order.
constexpr KeyModifiers kNone{false, false, false, false};
constexpr KeyModifiers kShift{true, false, false, false};
constexpr KeyModifiers kCaps{false, true, false, false};
constexpr KeyModifiers kShiftCaps{true, true, false, false};
constexpr KeyModifiers kNum{false, false, true, false};
constexpr KeyModifiers kCtrl{false, false, false, true};

TEST(PinKeyTable, MapsKeysAsTheUsLayoutWithItsLocks) {
  const KeyCase cases[] = {
      {"digit", GDK_KEY_7, kNone, KeyAction::Insert, '7'},
      {"Shift+2 is @", GDK_KEY_2, kShift, KeyAction::Insert, '@'},
      {"Shift+0 is )", GDK_KEY_0, kShift, KeyAction::Insert, ')'},
      {"Shift+9 is (", GDK_KEY_9, kShift, KeyAction::Insert, '('},
      {"Caps Lock does not shift digits", GDK_KEY_1, kCaps, KeyAction::Insert, '1'},
      {"letter", GDK_KEY_q, kNone, KeyAction::Insert, 'q'},
      {"Shift makes upper case", GDK_KEY_q, kShift, KeyAction::Insert, 'Q'},
      {"Caps Lock makes upper case", GDK_KEY_q, kCaps, KeyAction::Insert, 'Q'},
      {"Caps Lock with Shift is lower case", GDK_KEY_a, kShiftCaps, KeyAction::Insert, 'a'},
      {"space", GDK_KEY_space, kNone, KeyAction::Insert, ' '},
      {"keypad 5 with Num Lock", GDK_KEY_KP_5, kNum, KeyAction::Insert, '5'},
      {"keypad 5 without Num Lock (Begin) does nothing", GDK_KEY_KP_5, kNone, KeyAction::Swallow, 0},
      {"keypad 4 without Num Lock (Left) does nothing", GDK_KEY_KP_4, kNone, KeyAction::Swallow, 0},
      {"keypad 0 without Num Lock (Insert) does nothing", GDK_KEY_KP_0, kNone, KeyAction::Swallow, 0},
      {"keypad . without Num Lock deletes", GDK_KEY_KP_Decimal, kNone, KeyAction::Delete, 0},
      {"KP_Left", GDK_KEY_KP_Left, kNone, KeyAction::Swallow, 0},
      {"KP_Home", GDK_KEY_KP_Home, kNone, KeyAction::Swallow, 0},
      {"KP_End", GDK_KEY_KP_End, kNone, KeyAction::Swallow, 0},
      {"KP_Page_Up", GDK_KEY_KP_Page_Up, kNone, KeyAction::Swallow, 0},
      {"KP_Begin", GDK_KEY_KP_Begin, kNone, KeyAction::Swallow, 0},
      {"KP_Delete", GDK_KEY_KP_Delete, kNone, KeyAction::Delete, 0},
      {"Home", GDK_KEY_Home, kNone, KeyAction::Swallow, 0},
      {"End", GDK_KEY_End, kNone, KeyAction::Swallow, 0},
      {"Page Down", GDK_KEY_Page_Down, kNone, KeyAction::Swallow, 0},
      {"keypad * without Num Lock stores nothing", GDK_KEY_KP_Multiply, kShift, KeyAction::Pass, 0},
      {"keypad / with Num Lock", GDK_KEY_KP_Divide, kNum, KeyAction::Insert, '/'},
      {"keypad . with Num Lock", GDK_KEY_KP_Decimal, kNum, KeyAction::Insert, '.'},
      {"semicolon", GDK_KEY_semicolon, kNone, KeyAction::Insert, ';'},
      {"Shift+semicolon", GDK_KEY_semicolon, kShift, KeyAction::Insert, ':'},
      {"Shift+grave", GDK_KEY_grave, kShift, KeyAction::Insert, '~'},
      {"Shift+apostrophe", GDK_KEY_apostrophe, kShift, KeyAction::Insert, '"'},
      {"Shift+backslash", GDK_KEY_backslash, kShift, KeyAction::Insert, '|'},
      {"Ctrl+V", GDK_KEY_v, kCtrl, KeyAction::Swallow, 0},
      {"Ctrl+Backspace", GDK_KEY_BackSpace, kCtrl, KeyAction::Swallow, 0},
      {"Tab", GDK_KEY_Tab, kNone, KeyAction::Swallow, 0},
      {"Shift+Tab", GDK_KEY_ISO_Left_Tab, kShift, KeyAction::Swallow, 0},
      {"arrow", GDK_KEY_Left, kNone, KeyAction::Swallow, 0},
      {"Print Screen", GDK_KEY_Print, kNone, KeyAction::Swallow, 0},
      {"Windows key", GDK_KEY_Super_L, kNone, KeyAction::Swallow, 0},
      {"Applications key", GDK_KEY_Menu, kNone, KeyAction::Swallow, 0},
      {"Backspace", GDK_KEY_BackSpace, kNone, KeyAction::Backspace, 0},
      {"Delete", GDK_KEY_Delete, kNone, KeyAction::Delete, 0},
      {"Return goes to the dialog", GDK_KEY_Return, kNone, KeyAction::Pass, 0},
      {"Escape goes to the dialog", GDK_KEY_Escape, kNone, KeyAction::Pass, 0},
  };
  for (const KeyCase& c : cases) {
    const KeyResult r = MapPinKey(c.uKeyval, c.modifiers);
    // The enum values are cast to int so that a mismatch prints as numbers.
    EXPECT_EQ(static_cast<int>(c.action), static_cast<int>(r.action)) << c.pszName;
    EXPECT_EQ(c.ch, r.ch) << c.pszName;
  }
}

// Six characters is the first count that enables OK. After "abcdef", thirteen more are typed but
// only ten fit, so "XYZ" is dropped and the caret stops at 16.
TEST(PinBuffer, OkFromTheSixthCharacterAndSixteenAtMost) {
  CPinBuffer buffer;
  size_t nCaret = Type(buffer, 0, "abcde");
  EXPECT_FALSE(buffer.OkEnabled());
  nCaret = Type(buffer, nCaret, "f");
  EXPECT_TRUE(buffer.OkEnabled());
  nCaret = Type(buffer, nCaret, "0123456789XYZ");
  EXPECT_EQ(16u, buffer.Size());
  EXPECT_EQ("abcdef0123456789", Contents(buffer));
  EXPECT_EQ(16u, nCaret);
  // Backspace to five characters disables OK again.
  for (int i = 0; i < 11; ++i) nCaret = buffer.Backspace(nCaret, nCaret);
  EXPECT_EQ("abcde", Contents(buffer));
  EXPECT_FALSE(buffer.OkEnabled());
}

// Each case starts from "abcdef". With a selection, any operation first removes the selected range
// and leaves the caret at its start. For example, backspace over 2..5 removes "cde", giving "abf"
// with the caret at 2. Inserting over 1..4 replaces "bcd" with X and puts the caret after it at 2.
TEST(PinBuffer, EditsAtTheCaretAndOverTheSelection) {
  struct {
    const char* pszName;
    size_t nStart, nEnd;
    int nOp;  // 0 insert 'X', 1 backspace, 2 delete
    const char* pszAfter;
    size_t nCaret;
  } cases[] = {
      {"insert in the middle", 2, 2, 0, "abXcdef", 3},
      {"insert over a selection", 1, 4, 0, "aXef", 2},
      {"backspace before the caret", 3, 3, 1, "abdef", 2},
      {"backspace at the start does nothing", 0, 0, 1, "abcdef", 0},
      {"backspace removes the selection", 2, 5, 1, "abf", 2},
      {"delete at the caret", 3, 3, 2, "abcef", 3},
      {"delete at the end does nothing", 6, 6, 2, "abcdef", 6},
      {"delete removes the selection", 0, 6, 2, "", 0},
  };
  for (const auto& c : cases) {
    CPinBuffer buffer;
    Type(buffer, 0, "abcdef");
    size_t nCaret = c.nOp == 0   ? buffer.Insert(c.nStart, c.nEnd, 'X')
                    : c.nOp == 1 ? buffer.Backspace(c.nStart, c.nEnd)
                                 : buffer.Delete(c.nStart, c.nEnd);
    EXPECT_EQ(c.pszAfter, Contents(buffer)) << c.pszName;
    EXPECT_EQ(c.nCaret, nCaret) << c.pszName;
  }
  // A full buffer drops a typed character; over a selection it replaces it.
  CPinBuffer full;
  Type(full, 0, "0123456789abcdef");
  EXPECT_EQ(2u, full.Insert(2, 2, 'X'));
  EXPECT_EQ("0123456789abcdef", Contents(full));
  // Removing the selected "23" frees room, so X goes in and the length drops from 16 to 15, with
  // the caret after X at 3.
  EXPECT_EQ(3u, full.Insert(2, 4, 'X'));
  EXPECT_EQ("01X456789abcdef", Contents(full));
}

// CopyPin is expected to stop at the destination size, here 4 of the 8 bytes.
TEST(PinBuffer, HandsBackAtMostTheAskedBytesAndClearsToNothing) {
  CPinBuffer buffer;
  Type(buffer, 0, "12345678");
  uint8_t ab[4] = {};
  EXPECT_EQ(4u, buffer.CopyPin(ab, sizeof(ab)));
  EXPECT_EQ(0, std::memcmp(ab, "1234", 4));
  buffer.Clear();
  EXPECT_EQ(0u, buffer.Size());
  EXPECT_FALSE(buffer.OkEnabled());
}

// kSoftKeyCount is 36 (the ten digits and 26 letters shown by the Shift test), so about 2000 / 36
// = 55 hits per character are expected on key 0.
TEST(SoftKeyboard, EveryShuffleIsAPermutationAndPromptsDiffer) {
  std::set<std::array<int, kSoftKeyCount>> seen;
  std::array<int, kSoftKeyCount> counts{};  // how often key 0 shows each character
  const int kRounds = 2000;
  for (int n = 0; n < kRounds; ++n) {
    std::array<int, kSoftKeyCount> permutation{};
    ASSERT_TRUE(ShuffleSoftKeys(permutation));
    std::array<int, kSoftKeyCount> sorted = permutation;
    std::sort(sorted.begin(), sorted.end());
    // After sorting, the permutation must equal 0 to kSoftKeyCount - 1, which proves each index
    // appears exactly once.
    for (size_t i = 0; i < kSoftKeyCount; ++i) ASSERT_EQ(static_cast<int>(i), sorted[i]);
    seen.insert(permutation);
    ++counts[static_cast<size_t>(permutation[0])];
  }
  // Two prompts in a row (even within the same clock tick) get different layouts.
  EXPECT_EQ(static_cast<size_t>(kRounds), seen.size());
  // Every character lands on the first key now and then (expected about 55
  // times each; below 15 would mean a biased or stuck source).
  for (size_t i = 0; i < kSoftKeyCount; ++i) EXPECT_GT(counts[i], 15) << "character " << i;
}

// Indices 0 to 9 are the digits and 10 to 35 the letters. Shift is expected to change only the
// letter indices.
TEST(SoftKeyboard, ShiftChangesOnlyTheLetters) {
  std::string strPlain, strShifted;
  for (int i = 0; i < static_cast<int>(kSoftKeyCount); ++i) {
    strPlain += SoftKeyChar(i, false);
    strShifted += SoftKeyChar(i, true);
  }
  EXPECT_EQ("1234567890abcdefghijklmnopqrstuvwxyz", strPlain);
  EXPECT_EQ("1234567890ABCDEFGHIJKLMNOPQRSTUVWXYZ", strShifted);
}

// Only zh_CN and zh_TW are expected to pick a Chinese table, whether followed by a codeset, an @
// modifier or nothing. "zh_CNX" shows the territory must end there. Null and empty locales fall
// back to English.
TEST(PinLanguage, ChosenFromTheLocale) {
  const struct {
    const char* pszLocale;
    PinLanguage language;
  } cases[] = {
      {"zh_CN.UTF-8", PinLanguage::SimplifiedChinese},
      {"zh_CN", PinLanguage::SimplifiedChinese},
      {"zh_CN.GB18030", PinLanguage::SimplifiedChinese},
      {"zh_TW.UTF-8", PinLanguage::TraditionalChinese},
      {"zh_TW@stroke", PinLanguage::TraditionalChinese},
      {"zh_HK.UTF-8", PinLanguage::English},  // Hong Kong has no table of its own
      {"zh_SG.UTF-8", PinLanguage::English},
      {"zh_CNX", PinLanguage::English},
      {"en_US.UTF-8", PinLanguage::English},
      {"de_DE.UTF-8", PinLanguage::English},
      {"C", PinLanguage::English},
      {"", PinLanguage::English},
      {nullptr, PinLanguage::English},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.language), static_cast<int>(PinLanguageOfLocale(c.pszLocale)))
        << (c.pszLocale ? c.pszLocale : "(null)");
  }
  EXPECT_STREQ("Verify UKey PIN", PinText(TEXT_PIN_TITLE, PinLanguage::English));
  EXPECT_STREQ("验证UKey用户口令", PinText(TEXT_PIN_TITLE, PinLanguage::SimplifiedChinese));
  EXPECT_STREQ("驗證UKey用戶口令", PinText(TEXT_PIN_TITLE, PinLanguage::TraditionalChinese));
  EXPECT_STREQ("UKey錯誤", PinText(TEXT_ERROR_CAPTION, PinLanguage::TraditionalChinese));
  char sz[200];
  // The wrong-PIN text is a printf format taking an int retry count; 3 is substituted here.
  std::snprintf(sz, sizeof(sz), PinText(TEXT_WRONG_PIN, PinLanguage::SimplifiedChinese), 3);
  EXPECT_STREQ("口令错误，还剩3次重试机会，请重新输入。", sz);
}

}  // namespace
}  // namespace p11
