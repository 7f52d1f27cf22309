#include "login/PinEntry.h"

namespace p11 {
namespace {

// No display to ask on: the prompt is cancelled and messages go nowhere.
class CHeadlessPinEntry final : public IPinEntry {
 public:
  int PromptPin(SecureBytes& pin) override {
    pin.clear();
    return RESULT_CANCEL;
  }
  void ShowError(const std::string&) override {}
};

std::unique_ptr<IPinEntry>& Slot() {
  static std::unique_ptr<IPinEntry> entry = std::make_unique<CHeadlessPinEntry>();
  return entry;
}

}  // namespace

IPinEntry& PinEntry() { return *Slot(); }

void SetPinEntry(std::unique_ptr<IPinEntry> entry) {
  Slot() = entry ? std::move(entry) : std::make_unique<CHeadlessPinEntry>();
}

}  // namespace p11
