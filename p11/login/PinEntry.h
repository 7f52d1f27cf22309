// The user interface a protected login talks to: the PIN prompt and the
// message box for wrong or locked PINs. By default the desktop prompt of
// libORVA_UKEY_P11_PinUI.so (loaded on first use); without a display, or
// without that library, a prompt answers as a cancelled dialog does.
#ifndef P11_LOGIN_PINENTRY_H
#define P11_LOGIN_PINENTRY_H

#include <memory>
#include <string>

#include "common/SecureBuffer.h"

namespace p11 {

class IPinEntry {
 public:
  enum : int { RESULT_OK = 1, RESULT_CANCEL = 2 };
  virtual ~IPinEntry() = default;
  // Shows the prompt; RESULT_OK with the PIN (at most 32 bytes) or another result.
  virtual int PromptPin(SecureBytes& pin) = 0;
  // A modal message with the caption "UKey Error" (in the user's language).
  virtual void ShowError(const std::string& text) = 0;
};

// The prompt in use (never null: the desktop one by default).
IPinEntry& PinEntry();
// Installs a prompt; null goes back to the headless one.
void SetPinEntry(std::unique_ptr<IPinEntry> entry);

}  // namespace p11

#endif
