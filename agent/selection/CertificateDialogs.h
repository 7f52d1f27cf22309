// The selection entry points: from a list of candidate certificates (or a
// store) to the one the user picks in the certificate selection dialog.
#pragma once

#include "CertificateOperations.h"
#include "DialogInterface.h"  // the dialog's parameters and answers
#include "paxlet/Module.h"

// What the agent passes to the selection entry. dwKind chooses the layout.
struct CertificateSelectionOptions {
  DWORD dwKind;  // 0 or 1; anything else is refused with error 87
  union {
    struct {
      HMODULE hModule;
      DWORD dwAlwaysShow;  // non-zero: show the dialog even for one candidate
      DWORD dwOwnerGiven;  // 1: hwndOwner is the owner
      HWND hwndOwner;
    } stKind0;
    struct {
      HMODULE hModule;
      LPCWSTR pwszTitle;  // may be null; non-null also forces the dialog
      LPCWSTR pwszOKText;
      LPCWSTR pwszCancelText;
      DWORD dwOwnerGiven;
      HWND hwndOwner;
    } stKind1;
  };
};

// Who shows the choice. The GTK dialog by default; tests put a fake here.
class ICertificateChooser {
 public:
  virtual ~ICertificateChooser() = default;
  // Same contract as RunSelectCertificateDialog.
  virtual int Run(const SelectCertificateDialogParams* pParams, PCCERT_CONTEXT* ppCertContext,
                  HRESULT* pnErrorCode) = 0;
};
// Installs a chooser (null: the dialog again); returns the previous one.
ICertificateChooser* SetCertificateChooser(ICertificateChooser* pChooser);

// 0 and a new duplicate (the caller frees it) in *ppCertContext; otherwise a
// failure code and *ppCertContext untouched. The caller keeps the candidates.
HRESULT CustomCryptUIDlgSelectCertificate(const CertificateSelectionOptions* pOptions,
                                          const CertContextList& vecCandidates, PCCERT_CONTEXT* ppCertContext);
// The chosen certificate (the caller frees it) or null; the thread's last
// error holds the dialog's error code (87 for an unknown options kind).
PCCERT_CONTEXT CustomCryptUIDlgSelectCertificateFromStore(const CertificateSelectionOptions* pOptions,
                                                          HCERTSTORE hCertStore);
// Runs the dialog of the dialog library (DialogLibrary.h): 1 after OK, 2
// after Cancel, -1 when it could not be created (error 1406 without a
// display, ERROR_MOD_NOT_FOUND when the library is missing or refuses us,
// unless the dialog recorded another).
int RunSelectCertificateDialog(const SelectCertificateDialogParams* pParams, PCCERT_CONTEXT* ppCertContext,
                               HRESULT* pnErrorCode);

// The active top-level window of this process, or null. The dialog library
// is asked once it is loaded, or when the process runs GTK already; a
// process that never showed a dialog and has no GTK has no window, and is
// answered null without loading anything.
HWND GetActiveWindow();
