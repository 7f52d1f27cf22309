/*
 * Turns the agent's selection options and a list of candidate certificates into the one
 * certificate the user picks. CustomCryptUIDlgSelectCertificate returns a sole candidate directly
 * unless the options force the dialog. Otherwise it copies the candidates into a memory store and
 * passes that store to CustomCryptUIDlgSelectCertificateFromStore. That function unpacks the
 * options layout, picks an owner window, and runs either an installed chooser or the dialog
 * library's dialog. The chooser is one process-wide pointer swapped by SetCertificateChooser, and
 * errors come back through the thread's last error.
 */
#include "CertificateDialogs.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "DialogLibrary.h"
#include "Misc.h"
#include "paxlet/LastError.h"
#include "paxlet/Messages.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"

namespace {

// Null means the dialog library's dialog is used; SetCertificateChooser replaces it.
ICertificateChooser* g_pCertificateChooser = nullptr;

// True only when the variable exists and is not empty, so a variable set to an empty value counts
// as unset.
bool EnvironmentSet(const char* pszName) {
  const char* pszValue = std::getenv(pszName);
  return pszValue && *pszValue;
}

// Kind 0 with every other field zero: no always-show and no given owner, so one candidate is
// returned without a dialog and the owner is the active window.
CertificateSelectionOptions DefaultOptions() {
  CertificateSelectionOptions options{};
  options.dwKind = 0;
  return options;
}

}  // namespace

ICertificateChooser* SetCertificateChooser(ICertificateChooser* pChooser) {
  // Nothing here deletes either the old or the new chooser.
  return std::exchange(g_pCertificateChooser, pChooser);
}

HWND GetActiveWindow() {
  const PaxletDialogEntry* pEntry = LoadedDialogLibrary();
  // Where GTK runs already, its active window (the browser's, for the
  // plug-in) owns the dialog, as it would if we linked GTK ourselves.
  if (!pEntry && ProcessRunsGtk()) pEntry = LoadDialogLibrary();
  return pEntry ? pEntry->pfnGetActiveWindow() : nullptr;
}

int RunSelectCertificateDialog(const SelectCertificateDialogParams* pParams, PCCERT_CONTEXT* ppCertContext,
                               HRESULT* pnErrorCode) {
  // The outputs are cleared before any check, so each -1 path below reports a null certificate and
  // only the code set there.
  TraceHelper trace(__func__);
  *ppCertContext = nullptr;
  *pnErrorCode = 0;
  // Without a display there is nothing to load GTK for.
  if (!EnvironmentSet("DISPLAY") && !EnvironmentSet("WAYLAND_DISPLAY")) {
    *pnErrorCode = ERROR_DIALOG_NOT_CREATED;
    TRACE_FAIL("Open the display", NormalizeResultCode(ERROR_DIALOG_NOT_CREATED), "no DISPLAY or WAYLAND_DISPLAY");
    return -1;
  }
  // The load happens on the first call only; later calls return the same table, or the same null.
  const PaxletDialogEntry* pEntry = LoadDialogLibrary();
  if (!pEntry) {
    *pnErrorCode = ERROR_MOD_NOT_FOUND;
    TRACE_FAIL("Load the dialog library", NormalizeResultCode(ERROR_MOD_NOT_FOUND), "LoadDialogLibrary() == NULL");
    return -1;
  }
  // The dialog fills both outputs, and its return value is passed on unchanged.
  return pEntry->pfnSelectCertificate(pParams, ppCertContext, pnErrorCode);
}

PCCERT_CONTEXT CustomCryptUIDlgSelectCertificateFromStore(const CertificateSelectionOptions* pOptions,
                                                          HCERTSTORE hCertStore) {
  TraceHelper trace(__func__);
  SelectCertificateDialogParams stParams{};
  stParams.hCertStore = hCertStore;
  DWORD dwOwnerGiven = 0;
  HWND hwndOwner = nullptr;
  // The two kinds keep hModule and the owner fields at different offsets in the union, so each
  // kind is read through its own struct; only kind 1 carries the title and button texts.
  if (pOptions && pOptions->dwKind == 0) {
    stParams.hModule = pOptions->stKind0.hModule;
    dwOwnerGiven = pOptions->stKind0.dwOwnerGiven;
    hwndOwner = pOptions->stKind0.hwndOwner;
  } else if (pOptions && pOptions->dwKind == 1) {
    stParams.hModule = pOptions->stKind1.hModule;
    stParams.pwszTitle = pOptions->stKind1.pwszTitle;
    stParams.pwszOKText = pOptions->stKind1.pwszOKText;
    stParams.pwszCancelText = pOptions->stKind1.pwszCancelText;
    dwOwnerGiven = pOptions->stKind1.dwOwnerGiven;
    hwndOwner = pOptions->stKind1.hwndOwner;
  } else {
    // Null options also end here with error 87, the same as an unknown kind.
    TRACE_FAIL("Check the options kind", NormalizeResultCode(ERROR_INVALID_PARAMETER), "dwKind > 1");
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // dwOwnerGiven must be exactly 1; any other value, 2 for example, falls back to the active
  // window.
  stParams.hwndOwner = dwOwnerGiven == 1 ? hwndOwner : GetActiveWindow();

  PCCERT_CONTEXT pstSelectedCert = nullptr;
  HRESULT nErrorCode = 0;
  if (g_pCertificateChooser) {
    // The return values are ignored: only the certificate pointer and nErrorCode matter, so Cancel
    // yields null with the code the chooser left, or 0 if it set none.
    g_pCertificateChooser->Run(&stParams, &pstSelectedCert, &nErrorCode);
  } else {
    RunSelectCertificateDialog(&stParams, &pstSelectedCert, &nErrorCode);
  }
  // This is set on success too, so a success leaves the last error at the chooser's code, usually
  // 0.
  SetLastError(static_cast<DWORD>(nErrorCode));
  return pstSelectedCert;
}

HRESULT CustomCryptUIDlgSelectCertificate(const CertificateSelectionOptions* pOptions,
                                          const CertContextList& vecCandidates, PCCERT_CONTEXT* ppCertContext) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppCertContext != nullptr, E_INVALIDARG, "Check parameters");
  const CertificateSelectionOptions stDefault = DefaultOptions();
  // Null options behave as DefaultOptions: kind 0 with no forced dialog.
  if (!pOptions) pOptions = &stDefault;
  // An unknown layout is refused before anything else, one candidate or many.
  CHECK_RESULT(pOptions->dwKind <= 1, NormalizeResultCode(ERROR_INVALID_PARAMETER), "Check the options kind");
  // Kind 0 forces the dialog with its always-show word, kind 1 with a title.
  const bool bForce = (pOptions->dwKind == 0 && pOptions->stKind0.dwAlwaysShow != 0) ||
                      (pOptions->dwKind == 1 && pOptions->stKind1.pwszTitle != nullptr);
  // With one candidate and no force, the result is returned at once. An empty list still reaches
  // the dialog, with an empty store.
  if (!bForce && vecCandidates.size() == 1) {
    // A duplicate is returned so the caller frees its own reference while the list keeps its own.
    PCCERT_CONTEXT pCopy = CertDuplicateCertificateContext(vecCandidates[0].Get());
    CHECK_RESULT(pCopy != nullptr, NormalizeResultCode(GetLastError()), "CertDuplicateCertificateContext");
    *ppCertContext = pCopy;
    return hResult;
  }

  // The candidates go into a temporary memory store because the dialog selects from a store, not
  // from a list.
  paxlet::CertStoreRef hCacheCertStore(
      CertOpenStore(CERT_STORE_PROV_MEMORY, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, nullptr));
  CHECK_RESULT(hCacheCertStore, NormalizeResultCode(GetLastError()), "CertOpenStore");
  for (const paxlet::CertContextRef& candidate : vecCandidates) {
    const BOOL bRetCode =
        CertAddCertificateContextToStore(hCacheCertStore.Get(), candidate.Get(), CERT_STORE_ADD_USE_EXISTING, nullptr);
    CHECK_RESULT(bRetCode != FALSE, NormalizeResultCode(GetLastError()), "CertAddCertificateContextToStore");
  }
  PCCERT_CONTEXT pstSelectedCert = CustomCryptUIDlgSelectCertificateFromStore(pOptions, hCacheCertStore.Get());
  // No certificate is never a success, even from a chooser that forgot to
  // say why.
  const HRESULT hSelection = NormalizeResultCode(GetLastError());
  CHECK_RESULT(pstSelectedCert != NULL, FAILED(hSelection) ? hSelection : E_UNEXPECTED,
               "CustomCryptUIDlgSelectCertificateFromStore");
  *ppCertContext = pstSelectedCert;
  return hResult;
}
