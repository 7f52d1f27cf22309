/*
 * Holds the typed PIN in a fixed array that is zeroed on every shrink, clear and destruction, and
 * edits it by entry positions and selections. Key presses are first turned into a KeyResult by
 * MapPinKey, and the caller then applies Insert, Backspace or Delete to a CPinBuffer with the
 * entry's current selection and takes back the new caret. The soft keyboard's character for each
 * of its 36 slots comes from SoftKeyChar, and ShuffleSoftKeys gives the slot order, drawing every
 * swap from getrandom.
 */
#include "PinKeys.h"

#include <gdk/gdkkeysyms.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <numeric>

namespace p11 {

// The capacity is clamped to the 128-byte array, so a request of 200 still allows at most 128
// characters.
CPinBuffer::CPinBuffer(size_t nCapacity) : m_nCapacity(nCapacity < sizeof(m_sz) ? nCapacity : sizeof(m_sz)) {
  explicit_bzero(m_sz, sizeof(m_sz));
}

CPinBuffer::~CPinBuffer() { Clear(); }

void CPinBuffer::Clear() {
  explicit_bzero(m_sz, sizeof(m_sz));
  m_nSize = 0;
}

void CPinBuffer::Erase(size_t nStart, size_t nEnd) {
  if (nEnd > m_nSize) nEnd = m_nSize;
  if (nStart >= nEnd) return;
  // Shifts the tail left over the removed range. For example "abcdef" with Erase(1, 3) becomes
  // "adef", size 4, and the bytes from index 4 on are zeroed so no removed character stays in
  // memory.
  std::memmove(m_sz + nStart, m_sz + nEnd, m_nSize - nEnd);
  m_nSize -= nEnd - nStart;
  explicit_bzero(m_sz + m_nSize, sizeof(m_sz) - m_nSize);
}

size_t CPinBuffer::Insert(size_t nStart, size_t nEnd, char c) {
  if (nStart > m_nSize) nStart = m_nSize;
  // The selection goes first, so a full buffer still loses it. With 16 of 16 stored and [2, 5)
  // selected, the size drops to 13, c lands at 2 and the caret returns as 3.
  Erase(nStart, nEnd);
  // A full buffer with an empty selection changes nothing and leaves the caret where it was.
  if (m_nSize >= m_nCapacity) return nStart;
  std::memmove(m_sz + nStart + 1, m_sz + nStart, m_nSize - nStart);
  m_sz[nStart] = c;
  ++m_nSize;
  return nStart + 1;
}

size_t CPinBuffer::Backspace(size_t nStart, size_t nEnd) {
  if (nStart > m_nSize) nStart = m_nSize;
  if (nEnd > nStart) {
    Erase(nStart, nEnd);
    return nStart;
  }
  // At the start of the entry with nothing selected there is nothing to remove.
  if (nStart == 0) return 0;
  Erase(nStart - 1, nStart);
  return nStart - 1;
}

size_t CPinBuffer::Delete(size_t nStart, size_t nEnd) {
  if (nStart > m_nSize) nStart = m_nSize;
  // With no selection the character at the caret goes. At the end of the text, Erase clamps nEnd
  // to the size, which leaves an empty range and changes nothing.
  Erase(nStart, nEnd > nStart ? nEnd : nStart + 1);
  return nStart;
}

size_t CPinBuffer::CopyPin(uint8_t* pbOut, size_t nMax) const {
  // No terminator is written; the caller gets the length back.
  size_t n = m_nSize < nMax ? m_nSize : nMax;
  std::memcpy(pbOut, m_sz, n);
  return n;
}

KeyResult MapPinKey(unsigned int uKeyval, const KeyModifiers& m) {
  // Any key held with Ctrl is dropped, so shortcuts such as paste never reach the entry.
  if (m.bCtrl) return {KeyAction::Swallow, 0};
  switch (uKeyval) {
    case GDK_KEY_BackSpace: return {KeyAction::Backspace, 0};
    case GDK_KEY_Delete: return {KeyAction::Delete, 0};
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
    case GDK_KEY_Alt_L:
    case GDK_KEY_Alt_R:
    case GDK_KEY_Meta_L:
    case GDK_KEY_Meta_R:
    case GDK_KEY_Left:
    case GDK_KEY_Right:
    case GDK_KEY_Up:
    case GDK_KEY_Down:
    case GDK_KEY_Home:
    case GDK_KEY_End:
    case GDK_KEY_Page_Up:
    case GDK_KEY_Page_Down:
    case GDK_KEY_Begin:
    case GDK_KEY_KP_Left:
    case GDK_KEY_KP_Right:
    case GDK_KEY_KP_Up:
    case GDK_KEY_KP_Down:
    case GDK_KEY_KP_Home:
    case GDK_KEY_KP_End:
    case GDK_KEY_KP_Page_Up:
    case GDK_KEY_KP_Page_Down:
    case GDK_KEY_KP_Begin:
    case GDK_KEY_KP_Insert:
    case GDK_KEY_Print:
    case GDK_KEY_Super_L:
    case GDK_KEY_Super_R:
    case GDK_KEY_Menu: return {KeyAction::Swallow, 0};
    case GDK_KEY_space: return {KeyAction::Insert, ' '};
    default: break;
  }
  if (uKeyval >= GDK_KEY_0 && uKeyval <= GDK_KEY_9) {
    static const char kShifted[] = ")!@#$%^&*(";
    int n = static_cast<int>(uKeyval - GDK_KEY_0);
    // Shift gives the US symbol on the same key. GDK_KEY_1 gives '!' and GDK_KEY_0 gives ')'.
    return {KeyAction::Insert, m.bShift ? kShifted[n] : static_cast<char>('0' + n)};
  }
  if (uKeyval >= GDK_KEY_a && uKeyval <= GDK_KEY_z) {
    char c = static_cast<char>('a' + (uKeyval - GDK_KEY_a));
    // Shift and Caps Lock cancel each other: with both on, 'a' stays lower case.
    return {KeyAction::Insert, m.bShift != m.bCapsLock ? static_cast<char>(c - 'a' + 'A') : c};
  }
  char cPad = 0;
  if (uKeyval >= GDK_KEY_KP_0 && uKeyval <= GDK_KEY_KP_9) cPad = static_cast<char>('0' + (uKeyval - GDK_KEY_KP_0));
  if (uKeyval == GDK_KEY_KP_Multiply) cPad = '*';
  if (uKeyval == GDK_KEY_KP_Add) cPad = '+';
  if (uKeyval == GDK_KEY_KP_Subtract) cPad = '-';
  if (uKeyval == GDK_KEY_KP_Decimal) cPad = '.';
  if (uKeyval == GDK_KEY_KP_Divide) cPad = '/';
  // With Num Lock on, the keypad's '.' is inserted here before the Delete rule below can apply.
  if (cPad != 0 && m.bNumLock) return {KeyAction::Insert, cPad};
  // Without Num Lock the digit keys are the keypad's caret keys (arrows,
  // Home, End, Page Up/Down, Begin, Insert): the caret must stay at the end
  // of what was typed, so they do nothing. Its "." key is then Delete.
  if (uKeyval >= GDK_KEY_KP_0 && uKeyval <= GDK_KEY_KP_9) return {KeyAction::Swallow, 0};
  if (uKeyval == GDK_KEY_KP_Decimal || uKeyval == GDK_KEY_KP_Delete) return {KeyAction::Delete, 0};
  // Keypad operators without Num Lock go on to the entry or the dialog.
  if (cPad != 0) return {KeyAction::Pass, 0};
  static const struct {
    unsigned int uKeyval;
    char cPlain;
    char cShifted;
  } kPunctuation[] = {
      {GDK_KEY_semicolon, ';', ':'},    {GDK_KEY_equal, '=', '+'},       {GDK_KEY_comma, ',', '<'},
      {GDK_KEY_minus, '-', '_'},        {GDK_KEY_period, '.', '>'},      {GDK_KEY_slash, '/', '?'},
      {GDK_KEY_grave, '`', '~'},        {GDK_KEY_bracketleft, '[', '{'}, {GDK_KEY_backslash, '\\', '|'},
      {GDK_KEY_bracketright, ']', '}'}, {GDK_KEY_apostrophe, '\'', '"'},
  };
  for (const auto& p : kPunctuation) {
    if (p.uKeyval == uKeyval) return {KeyAction::Insert, m.bShift ? p.cShifted : p.cPlain};
  }
  return {KeyAction::Pass, 0};
}

// Index 9 is '0' and index 10 is 'a', or 'A' with Shift. Digits ignore Shift, and an index outside
// 0..35 yields 0.
char SoftKeyChar(int nIndex, bool bShift) {
  static const char kAlphabet[] = "1234567890abcdefghijklmnopqrstuvwxyz";
  if (nIndex < 0 || nIndex >= static_cast<int>(kSoftKeyCount)) return 0;
  char c = kAlphabet[nIndex];
  return (bShift && c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

namespace {

bool RandomBytes(uint8_t* pb, size_t n) {
  while (n > 0) {
    // getrandom may return fewer bytes than asked, so the loop advances and asks again for the
    // rest. An interrupted call is retried, and any other error fails the whole request.
    ssize_t got = getrandom(pb, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    pb += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// A uniform value in [0, nBound) by rejection, so no position is favoured.
bool UniformBelow(uint32_t nBound, uint32_t& nOut) {
  // For nBound 36, UINT32_MAX % 36 is 3, so nLimit is 4294967292, a multiple of 36. Only draws of
  // 4294967292 and above are thrown away and drawn again.
  const uint32_t nLimit = UINT32_MAX - UINT32_MAX % nBound;
  for (;;) {
    uint32_t v = 0;
    if (!RandomBytes(reinterpret_cast<uint8_t*>(&v), sizeof v)) return false;
    if (v < nLimit) {
      nOut = v % nBound;
      return true;
    }
  }
}

}  // namespace

bool ShuffleSoftKeys(std::array<int, kSoftKeyCount>& permutation) {
  std::iota(permutation.begin(), permutation.end(), 0);
  // Fisher-Yates over the kernel's random source: a layout an observer
  // cannot predict from the time the prompt opened.
  for (size_t i = kSoftKeyCount - 1; i > 0; --i) {
    uint32_t j = 0;
    // j lies in [0, i], so slot i may keep its own value. A failed draw abandons the shuffle and
    // leaves the array partly permuted.
    if (!UniformBelow(static_cast<uint32_t>(i + 1), j)) return false;
    std::swap(permutation[i], permutation[j]);
  }
  return true;
}

}  // namespace p11
