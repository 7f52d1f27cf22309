// The pieces of the PIN prompt that need no display: the hidden buffer that
// holds the typed characters, the mapping from keys to characters, and the
// soft keyboard's shuffled layout.
#ifndef P11_PIN_UI_PINKEYS_H
#define P11_PIN_UI_PINKEYS_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace p11 {

constexpr size_t kPinMaxChars = 16;  // the entry's limit
constexpr size_t kPinMaxBytes = 32;  // what the login accepts
constexpr size_t kPinMinChars = 6;   // OK is enabled from here
constexpr size_t kSoftKeyCount = 36;

// The real characters behind the masked entry. Positions are those of the
// entry (one mask character per stored character); a selection is
// [nStart, nEnd). The memory is wiped when the buffer is cleared or dies.
class CPinBuffer {
 public:
  explicit CPinBuffer(size_t nCapacity = kPinMaxChars);
  ~CPinBuffer();
  CPinBuffer(const CPinBuffer&) = delete;
  CPinBuffer& operator=(const CPinBuffer&) = delete;

  // Replaces the selection with c; a full buffer only loses the selection.
  // Returns the caret after the edit.
  size_t Insert(size_t nStart, size_t nEnd, char c);
  // Backspace: the selection, else the character before the caret.
  size_t Backspace(size_t nStart, size_t nEnd);
  // Delete: the selection, else the character at the caret.
  size_t Delete(size_t nStart, size_t nEnd);
  size_t Size() const { return m_nSize; }
  bool OkEnabled() const { return m_nSize >= kPinMinChars; }
  // Copies at most nMax bytes of the PIN out; returns how many.
  size_t CopyPin(uint8_t* pbOut, size_t nMax) const;
  void Clear();

 private:
  void Erase(size_t nStart, size_t nEnd);
  char m_sz[128];
  size_t m_nCapacity;
  size_t m_nSize = 0;
};

// What a key press does to the entry.
enum class KeyAction {
  Pass,     // the entry or the dialog handles it (Return, Escape, Shift, ...)
  Swallow,  // nobody sees it
  Insert,   // the character goes into the hidden buffer
  Backspace,
  Delete
};
struct KeyResult {
  KeyAction action;
  char ch;
};

struct KeyModifiers {
  bool bShift;
  bool bCapsLock;
  bool bNumLock;
  bool bCtrl;
};

// Maps a key, named by the keysym its key carries without Shift (keypad
// keys by their digit or operator keysym, letters in lower case), to what
// the entry does with it. Characters come from the US layout's positions,
// so the PIN does not depend on the keyboard layout the desktop has.
KeyResult MapPinKey(unsigned int uKeyval, const KeyModifiers& modifiers);

// The 36 soft keys: digits 1-9, 0, then a-z.
char SoftKeyChar(int nIndex, bool bShift);
// A fresh permutation of 0..35 from the system's random source. False when
// the source fails (the caller then does not show the keyboard).
bool ShuffleSoftKeys(std::array<int, kSoftKeyCount>& permutation);

}  // namespace p11

#endif
