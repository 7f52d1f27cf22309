/*
 * Loads the dialog library once per process and hands it a table of the agent's own crypto,
 * string, error and trace functions. In return it receives the library's entry table. That table
 * is published through an atomic only after its size and version match, so readers see either null
 * or a checked table. ProcessRunsGtk probes for GTK without loading it.
 */
#include "DialogLibrary.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

#include "CertificateOperations.h"
#include "Misc.h"
#include "paxlet/LastError.h"
#include "paxlet/Messages.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"

namespace {

// The agent's functions the dialog calls (DialogInterface.h); the casts pick
// one overload where a name has several.
const PaxletDialogServices kServices = {
    sizeof(PaxletDialogServices),
    kDialogInterfaceVersion,
    &CertOpenStore,
    &CertCloseStore,
    &CertAddCertificateContextToStore,
    &CertDuplicateCertificateContext,
    &CertFreeCertificateContext,
    &CertGetCertificateContextProperty,
    &paxlet::CertContextFields,
    &ExtractCertificatesFromStore,
    &GetCertSubject,
    &GetCertIssuer,
    &GetCertSerialNumber,
    &GetCertFromDate,
    &GetCertToDate,
    &CryptAcquireCertificatePrivateKey,
    &CryptGetProvParam,
    &CryptReleaseContext,
    static_cast<HRESULT (*)(WCHAR**, DWORD, const BYTE*, BOOL)>(&ConvertBinaryDataToString),
    &paxlet::UserInterfaceLanguage,
    static_cast<std::u16string (*)(uint16_t, uint16_t)>(&paxlet::LoadStringResource),
    &paxlet::Utf8ToUtf16,
    &paxlet::Utf16ToUtf8,
    &wcslen16,
    &GetLastError,
    &SetLastError,
    &paxlet::trace::EnterFunction,
    &paxlet::trace::LeaveFunction,
    &paxlet::trace::WideSuccess,
    &paxlet::trace::WideFailure,
};

// Load runs at most once even when it fails: a failed load is never retried, and every later call
// returns null.
std::once_flag g_once;
std::atomic<const PaxletDialogEntry*> g_pEntry{nullptr};

// Builds the path in the folder of the module that holds LoadDialogLibrary, for example
// "/opt/x/libagent.so" gives "/opt/x/" plus the name. It returns the bare name, leaving the search
// to the loader, when dladdr fails, and "./" plus the name when the module path has no slash.
std::string LibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&LoadDialogLibrary), &info) == 0 || info.dli_fname == nullptr)
    return kDialogLibraryName;
  const std::string strModule = info.dli_fname;
  const size_t nSlash = strModule.rfind('/');
  return (nSlash == std::string::npos ? std::string(".") : strModule.substr(0, nSlash)) + "/" + kDialogLibraryName;
}

void Load() {
  TraceHelper trace("LoadDialogLibrary");
  const std::string strPath = LibraryPath();
  // RTLD_NODELETE: GTK keeps threads and callbacks that must outlive any
  // dlclose; the library is never closed anyway.
  void* hLibrary = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!hLibrary) {
    const char* pszReason = dlerror();
    TRACE_FAIL("dlopen", NormalizeResultCode(ERROR_MOD_NOT_FOUND), pszReason ? pszReason : strPath.c_str());
    return;
  }
  // The library exports one entry; everything else comes from the table that entry returns.
  auto pfnOpen = reinterpret_cast<PaxletDialogsOpenFn>(dlsym(hLibrary, kDialogLibraryEntryName));
  if (!pfnOpen) {
    TRACE_FAIL("dlsym", NormalizeResultCode(ERROR_MOD_NOT_FOUND), kDialogLibraryEntryName);
    return;
  }
  // kServices has static storage, so the pointer handed over stays valid for the life of the
  // process.
  const PaxletDialogEntry* pEntry = pfnOpen(&kServices);
  // Both cbSize and the version must match exactly, so a larger table from a newer library is
  // refused as well.
  if (!pEntry || pEntry->cbSize != sizeof(PaxletDialogEntry) || pEntry->dwVersion != kDialogInterfaceVersion) {
    TRACE_FAIL("PaxletDialogsOpen", NormalizeResultCode(ERROR_MOD_NOT_FOUND), "another interface version");
    return;
  }
  // This release store pairs with the acquire loads below, so a thread that sees the pointer also
  // sees what Load wrote before it.
  g_pEntry.store(pEntry, std::memory_order_release);
}

}  // namespace

const PaxletDialogEntry* LoadDialogLibrary() {
  std::call_once(g_once, Load);
  return g_pEntry.load(std::memory_order_acquire);
}

const PaxletDialogEntry* LoadedDialogLibrary() {
  // A thread that races a first load sees null and answers "no window", as
  // it would have a moment earlier.
  return g_pEntry.load(std::memory_order_acquire);
}

bool ProcessRunsGtk() {
  // RTLD_NOLOAD returns a handle only if GTK 3 is already mapped into the process; it never loads
  // GTK.
  void* hGtk = dlopen("libgtk-3.so.0", RTLD_LAZY | RTLD_NOLOAD);
  if (!hGtk) return false;
  dlclose(hGtk);  // only the reference RTLD_NOLOAD added
  return true;
}
