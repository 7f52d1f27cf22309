// The dialog library's entry: starts GTK on first use and runs the selection
// dialog for the agent (DialogInterface.h).
#include <gtk/gtk.h>

#include <cstdlib>

#include "DialogInterface.h"
#include "DialogServices.h"
#include "Misc.h"
#include "SelectCertificateDlg.h"
#include "paxlet/Trace.h"

namespace {

bool EnvironmentSet(const char* pszName) {
  const char* pszValue = std::getenv(pszName);
  return pszValue && *pszValue;
}

// True when a display can be opened (DISPLAY or WAYLAND_DISPLAY is set and
// GTK starts on it). GTK is started once, keeping the process's C locale.
bool InitializeWindowing() {
  static int nState = -1;  // -1 not tried, 0 failed, 1 ready
  if (nState == 1) return true;
  if (!EnvironmentSet("DISPLAY") && !EnvironmentSet("WAYLAND_DISPLAY")) return false;
  if (nState == -1) {
    // The agent formats and parses numbers in the C locale; GTK must not
    // switch the process to the user's.
    gtk_disable_setlocale();
    nState = gtk_init_check(nullptr, nullptr) ? 1 : 0;
  }
  return nState == 1;
}

HWND ActiveWindow() {
  if (!gdk_display_get_default()) return nullptr;  // windowing not started: no window at all
  HWND hwndActive = nullptr;
  GList* pList = gtk_window_list_toplevels();
  for (GList* p = pList; p && !hwndActive; p = p->next) {
    if (gtk_window_is_active(GTK_WINDOW(p->data))) hwndActive = GTK_WINDOW(p->data);
  }
  g_list_free(pList);
  return hwndActive;
}

int ShowSelectCertificateDialog(const SelectCertificateDialogParams* pParams, PCCERT_CONTEXT* ppCertContext,
                                HRESULT* pnErrorCode) {
  TraceHelper trace(__func__);
  *ppCertContext = nullptr;
  *pnErrorCode = 0;
  if (!InitializeWindowing()) {
    *pnErrorCode = ERROR_DIALOG_NOT_CREATED;
    TRACE_FAIL("Open the display", NormalizeResultCode(ERROR_DIALOG_NOT_CREATED), "InitializeWindowing() == false");
    return -1;
  }
  CSelectCertificateDlg dlg;
  const int nResult = dlg.DoModal(pParams ? pParams->hwndOwner : nullptr, pParams);
  *ppCertContext = dlg.GetSelectedCertificate();
  *pnErrorCode = dlg.GetErrorCode();
  if (nResult == -1 && *pnErrorCode == 0) *pnErrorCode = ERROR_DIALOG_NOT_CREATED;
  return nResult;
}

const PaxletDialogEntry kEntry = {sizeof(PaxletDialogEntry), kDialogInterfaceVersion, &ShowSelectCertificateDialog,
                                  &ActiveWindow};

}  // namespace

extern "C" __attribute__((visibility("default"))) const PaxletDialogEntry* PaxletDialogsOpen(
    const PaxletDialogServices* pServices) {
  if (!pServices || pServices->cbSize != sizeof(PaxletDialogServices) ||
      pServices->dwVersion != kDialogInterfaceVersion)
    return nullptr;
  SetDialogServices(pServices);
  return &kEntry;
}
