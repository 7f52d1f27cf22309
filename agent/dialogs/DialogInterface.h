// The seam between the agent and its dialogs.
//
// The certificate selection dialog, its list and our certificate viewer are
// built into a library of their own, libpaxlet_dialogs.so, which the agent
// loads from its own folder the first time a dialog is to be shown. GTK and
// the seventy-odd libraries it brings are needed by that library only, so a
// front end whose pages never see a dialog never loads them (a native-
// messaging host is started afresh for every page).
//
// The library exports one C function, PaxletDialogsOpen. The agent hands it
// a table of the agent's own functions that the dialog uses (certificate
// facts, stores, providers, string tables, the last error and the trace) and
// receives the dialog's entry table. Going through the agent's functions
// keeps one copy of every piece of state in the process: one trace sink, one
// thread's last error, one provider registry, the front end's string table.
// Both tables start with their size and the interface version, and both
// sides are built from the same tree; a library of another version is
// refused rather than called.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "CertificateOperations.h"
#include "paxlet/Module.h"
#include "paxlet/WinCrypt.h"

struct _GtkWindow;
// A top-level window; null stands for "no owner".
using HWND = struct _GtkWindow*;

// The dialog cannot be created (no display).
constexpr DWORD ERROR_DIALOG_NOT_CREATED = 1406;

// The dialog's answer after Cancel, in its positive form; NormalizeResultCode
// turns it into ORVA_E_USER_CANCELED.
constexpr HRESULT SELECTION_E_USER_CANCELED_POSITIVE = 0x20001002;

// Handed to the dialog when it is created. Null texts keep the template's.
struct SelectCertificateDialogParams {
  HMODULE hModule;  // null: the program's own
  HCERTSTORE hCertStore;
  HWND hwndOwner;
  LPCWSTR pwszTitle;
  LPCWSTR pwszHeader;  // null or empty: string 203
  LPCWSTR pwszOKText;
  LPCWSTR pwszCancelText;
};

// The file name, looked for in the folder of the module that holds the agent.
constexpr char kDialogLibraryName[] = "libpaxlet_dialogs.so";
constexpr char kDialogLibraryEntryName[] = "PaxletDialogsOpen";
constexpr uint32_t kDialogInterfaceVersion = 1;

// What the dialog library takes from the agent: exactly the functions the
// dialog's code calls, with their own signatures.
struct PaxletDialogServices {
  uint32_t cbSize;
  uint32_t dwVersion;
  // Certificates and stores.
  HCERTSTORE (*pfnCertOpenStore)(CertStoreProvider, DWORD, HCRYPTPROV_LEGACY, DWORD, const void*);
  BOOL (*pfnCertCloseStore)(HCERTSTORE, DWORD);
  BOOL (*pfnCertAddCertificateContextToStore)(HCERTSTORE, PCCERT_CONTEXT, DWORD, PCCERT_CONTEXT*);
  PCCERT_CONTEXT (*pfnCertDuplicateCertificateContext)(PCCERT_CONTEXT);
  BOOL (*pfnCertFreeCertificateContext)(PCCERT_CONTEXT);
  BOOL (*pfnCertGetCertificateContextProperty)(PCCERT_CONTEXT, DWORD, void*, DWORD*);
  const paxlet::CertFields* (*pfnCertContextFields)(PCCERT_CONTEXT);
  HRESULT (*pfnExtractCertificatesFromStore)(HCERTSTORE, CertContextList&);
  HRESULT (*pfnGetCertSubject)(PCCERT_CONTEXT, WCHAR**, DWORD*, DWORD);
  HRESULT (*pfnGetCertIssuer)(PCCERT_CONTEXT, WCHAR**, DWORD*);
  HRESULT (*pfnGetCertSerialNumber)(BYTE**, PCCERT_CONTEXT, DWORD*);
  HRESULT (*pfnGetCertFromDate)(PCCERT_CONTEXT, SYSTEMTIME*, DWORD*);
  HRESULT (*pfnGetCertToDate)(PCCERT_CONTEXT, SYSTEMTIME*, DWORD*);
  // Providers: whether a key lives on a hardware or removable provider.
  BOOL (*pfnCryptAcquireCertificatePrivateKey)(PCCERT_CONTEXT, DWORD, void*, HCRYPTPROV*, DWORD*, BOOL*);
  BOOL (*pfnCryptGetProvParam)(HCRYPTPROV, DWORD, BYTE*, DWORD*, DWORD);
  BOOL (*pfnCryptReleaseContext)(HCRYPTPROV, DWORD);
  // Texts.
  HRESULT (*pfnConvertBinaryDataToString)(WCHAR**, DWORD, const BYTE*, BOOL);
  uint16_t (*pfnUserInterfaceLanguage)();
  std::u16string (*pfnLoadStringResource)(uint16_t, uint16_t);
  std::u16string (*pfnUtf8ToUtf16)(std::string_view);
  std::string (*pfnUtf16ToUtf8)(std::u16string_view);
  size_t (*pfnWcslen16)(LPCWSTR);
  // The thread's last error and the trace.
  DWORD (*pfnGetLastError)();
  void (*pfnSetLastError)(DWORD);
  void (*pfnTraceEnter)(const char*);
  void (*pfnTraceLeave)(const char*);
  void (*pfnTraceSuccess)(const char*, const char*);
  void (*pfnTraceFailure)(const char*, int, const char*, const char*, HRESULT, const char*);
};

// What the dialog library offers.
struct PaxletDialogEntry {
  uint32_t cbSize;
  uint32_t dwVersion;
  // Runs the selection dialog: 1 after OK, 2 after Cancel, -1 when it could
  // not be created (error 1406 unless another was recorded in *pnErrorCode).
  // After OK, *ppCertContext is a new reference the caller frees.
  int (*pfnSelectCertificate)(const SelectCertificateDialogParams* pParams, PCCERT_CONTEXT* ppCertContext,
                              HRESULT* pnErrorCode);
  // The active top-level window of this process, or null.
  HWND (*pfnGetActiveWindow)();
};

// The library's one export. Null when the services are of another version or
// size; the services must outlive the process's use of the library.
extern "C" {
using PaxletDialogsOpenFn = const PaxletDialogEntry* (*)(const PaxletDialogServices* pServices);
}
