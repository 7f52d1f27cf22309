#include "login/PinEntry.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <initializer_list>
#include <mutex>

#include "login/PinTexts.h"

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

// The desktop prompt lives in libORVA_UKEY_P11_PinUI.so beside the module.
// It is loaded on the first prompt (so that applications which never need
// one never load GTK) and stays for the life of the process: GTK cannot be
// unloaded once started.
class CDesktopPinEntry final : public IPinEntry {
 public:
  using PromptFn = int (*)(unsigned char*, size_t, size_t*);
  using ShowErrorFn = void (*)(const char*);

  int PromptPin(SecureBytes& pin) override {
    pin.clear();
    if (!Load()) return RESULT_CANCEL;
    SecureBytes typed(32, 0);
    size_t nLen = 0;
    int nResult = m_pfnPrompt(typed.data(), typed.size(), &nLen);
    if (nResult == RESULT_OK) pin.assign(typed.begin(), typed.begin() + (nLen > typed.size() ? typed.size() : nLen));
    // A prompt that could not be shown answers like a cancelled one.
    return nResult < 0 ? RESULT_CANCEL : nResult;
  }
  void ShowError(const std::string& text) override {
    if (Load()) m_pfnShowError(text.c_str());
  }

 private:
  static bool HasDisplay() {
    for (const char* pszName : {"DISPLAY", "WAYLAND_DISPLAY"}) {
      const char* psz = std::getenv(pszName);
      if (psz != nullptr && psz[0] != '\0') return true;
    }
    return false;
  }
  static std::string LibraryPath() {
    const char kName[] = "libORVA_UKEY_P11_PinUI.so";
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&PinEntry), &info) == 0 || info.dli_fname == nullptr) return kName;
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/" + kName;
  }
  bool Load() {
    if (!HasDisplay()) return false;
    std::call_once(m_once, [this] {
      void* hLib = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
      if (hLib == nullptr) return;
      m_pfnPrompt = reinterpret_cast<PromptFn>(dlsym(hLib, "OrvaPinUiPrompt"));
      m_pfnShowError = reinterpret_cast<ShowErrorFn>(dlsym(hLib, "OrvaPinUiShowError"));
      if (m_pfnPrompt == nullptr || m_pfnShowError == nullptr) {
        m_pfnPrompt = nullptr;
        m_pfnShowError = nullptr;
      }
    });
    return m_pfnPrompt != nullptr;
  }

  std::once_flag m_once;
  PromptFn m_pfnPrompt = nullptr;
  ShowErrorFn m_pfnShowError = nullptr;
};

// Kept for the life of the process, as the module is: a login may still come
// from an application's exit handler.
std::unique_ptr<IPinEntry>& Slot() {
  static auto* const pEntry = new std::unique_ptr<IPinEntry>(std::make_unique<CDesktopPinEntry>());
  return *pEntry;
}

}  // namespace

IPinEntry& PinEntry() { return *Slot(); }

void SetPinEntry(std::unique_ptr<IPinEntry> entry) {
  Slot() = entry ? std::move(entry) : std::make_unique<CHeadlessPinEntry>();
}

}  // namespace p11
