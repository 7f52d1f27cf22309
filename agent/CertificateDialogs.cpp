/*
 * Builds the GTK certificate viewer and the certificate selection path.
 * CustomCryptUIDlgSelectCertificate reads the options and returns a lone candidate directly unless
 * the options force a dialog. Otherwise it copies the candidates into an in-memory store and
 * passes that store to CustomCryptUIDlgSelectCertificateFromStore. That function unpacks the kind
 * 0 or kind 1 option layout, picks the owner window, and runs either the chooser installed through
 * SetCertificateChooser or RunSelectCertificateDialog, reporting the outcome through SetLastError.
 * RunSelectCertificateDialog needs InitializeWindowing to succeed first, and every selection
 * shares the file-level chooser pointer.
 */
#include "CertificateDialogs.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Misc.h"
#include "SelectCertificateDlg.h"
#include "paxlet/LastError.h"
#include "paxlet/Messages.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"

namespace {

// Whenever this is non-null it replaces the GTK dialog in
// CustomCryptUIDlgSelectCertificateFromStore; it changes only through SetCertificateChooser.
ICertificateChooser* g_pCertificateChooser = nullptr;

// True only when the variable exists and is non-empty, so a variable set to an empty value counts
// as unset.
bool EnvironmentSet(const char* pszName) {
  const char* pszValue = std::getenv(pszName);
  return pszValue && *pszValue;
}

// Takes ownership of the wide buffer and frees it with delete[] on every path; a null buffer
// yields an empty string.
std::string FieldText(WCHAR* pwszText) {
  std::unique_ptr<WCHAR[]> owned(pwszText);
  return pwszText ? paxlet::Utf16ToUtf8(pwszText) : std::string();
}

// Zero-padded numeric fields followed by a fixed UTC suffix fit well inside the 40-byte buffer.
std::string DateText(const SYSTEMTIME& st) {
  char szText[40];
  std::snprintf(szText, sizeof szText, "%04u-%02u-%02u %02u:%02u:%02u UTC", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond);
  return szText;
}

// A failed conversion gives an empty string, so the row still appears but with an empty value;
// bReverse is passed through as the conversion's reverse flag, which only the serial number sets.
std::string HexText(const BYTE* pb, DWORD cb, bool bReverse) {
  WCHAR* pwszText = nullptr;
  if (FAILED(ConvertBinaryDataToString(&pwszText, cb, pb, bReverse ? TRUE : FALSE))) return {};
  return FieldText(pwszText);
}

// The fields the viewer shows, as (label, value) pairs.
std::vector<std::pair<std::string, std::string>> CertificateFields(PCCERT_CONTEXT pCert) {
  // Simplified Chinese gets the Chinese labels and every other interface language the English
  // ones. A row is added only when its getter succeeds, so a certificate lacking a field shows
  // fewer rows, always in the same order.
  const bool bChinese = paxlet::UserInterfaceLanguage() == paxlet::kLangSimplifiedChinese;
  auto label = [bChinese](const char* pszEnglish, const char* pszChinese) { return bChinese ? pszChinese : pszEnglish; };
  std::vector<std::pair<std::string, std::string>> vecFields;
  // The same pointer serves both name getters, which is safe because FieldText frees each returned
  // buffer before the next getter overwrites it.
  WCHAR* pwszText = nullptr;
  if (SUCCEEDED(GetCertSubject(pCert, &pwszText, nullptr, CERT_X500_NAME_STR)))
    vecFields.emplace_back(label("Subject", "使用者"), FieldText(pwszText));
  if (SUCCEEDED(GetCertIssuer(pCert, &pwszText, nullptr)))
    vecFields.emplace_back(label("Issuer", "颁发者"), FieldText(pwszText));
  BYTE* pbBytes = nullptr;
  DWORD cbBytes = 0;
  if (SUCCEEDED(GetCertSerialNumber(&pbBytes, pCert, &cbBytes))) {
    // The serial buffer is freed with delete[] after HexText has turned it into text.
    std::unique_ptr<BYTE[]> owned(pbBytes);
    vecFields.emplace_back(label("Serial number", "序列号"), HexText(pbBytes, cbBytes, true));
  }
  // The two validity dates share st; each is formatted straight after its getter fills it.
  SYSTEMTIME st{};
  if (SUCCEEDED(GetCertFromDate(pCert, &st, nullptr))) vecFields.emplace_back(label("Valid from", "有效期从"), DateText(st));
  if (SUCCEEDED(GetCertToDate(pCert, &st, nullptr))) vecFields.emplace_back(label("Valid to", "到"), DateText(st));
  // The extra rows appear only when CertContextFields returns a record; key usage is shown as its
  // single octet in hex.
  if (const paxlet::CertFields* pFields = paxlet::CertContextFields(pCert)) {
    vecFields.emplace_back(label("Signature algorithm", "签名算法"), pFields->strSignatureAlgOid);
    if (pFields->bHasKeyUsage)
      vecFields.emplace_back(label("Key usage", "密钥用法"), HexText(&pFields->bKeyUsage, 1, false));
    if (pFields->bHasSubjectKeyId)
      vecFields.emplace_back(label("Subject key identifier", "使用者密钥标识符"),
                             HexText(pFields->subjectKeyId.pb, static_cast<DWORD>(pFields->subjectKeyId.cb), false));
  }
  // A SHA-1 digest is 20 octets; if the property cannot be read into this buffer, the thumbprint
  // row is left out.
  BYTE rgbThumbprint[20];
  DWORD cbThumbprint = sizeof rgbThumbprint;
  if (CertGetCertificateContextProperty(pCert, CERT_SHA1_HASH_PROP_ID, rgbThumbprint, &cbThumbprint))
    vecFields.emplace_back(label("Thumbprint (SHA-1)", "指纹 (SHA-1)"), HexText(rgbThumbprint, cbThumbprint, false));
  return vecFields;
}

// Value-initialised kind 0 options: dwAlwaysShow and dwOwnerGiven are zero, so the dialog is not
// forced and the owner becomes the focused window.
CertificateSelectionOptions DefaultOptions() {
  CertificateSelectionOptions options{};
  options.dwKind = 0;
  return options;
}

}  // namespace

// Returns the chooser it replaces so the caller can put it back later; installing null returns
// selection to RunSelectCertificateDialog.
ICertificateChooser* SetCertificateChooser(ICertificateChooser* pChooser) {
  return std::exchange(g_pCertificateChooser, pChooser);
}

bool InitializeWindowing() {
  static int nState = -1;  // -1 not tried, 0 failed, 1 ready
  if (nState == 1) return true;
  // With neither display variable set it fails without touching nState, so a later call made once
  // a display exists can still try.
  if (!EnvironmentSet("DISPLAY") && !EnvironmentSet("WAYLAND_DISPLAY")) return false;
  // GTK initialisation is tried at most once, and after a failure state 0 makes every later call
  // return false without retrying; gtk_disable_setlocale must precede initialisation to take
  // effect.
  if (nState == -1) {
    // The agent formats and parses numbers in the C locale; GTK must not
    // switch the process to the user's.
    gtk_disable_setlocale();
    nState = gtk_init_check(nullptr, nullptr) ? 1 : 0;
  }
  return nState == 1;
}

// The returned HWND is the GtkWindow pointer of the first toplevel that is active, or null when
// none is; only the list is freed, not the windows in it.
HWND GetActiveWindow() {
  if (!gdk_display_get_default()) return nullptr;  // windowing not started: no window at all
  HWND hwndActive = nullptr;
  GList* pList = gtk_window_list_toplevels();
  for (GList* p = pList; p && !hwndActive; p = p->next) {
    if (gtk_window_is_active(GTK_WINDOW(p->data))) hwndActive = GTK_WINDOW(p->data);
  }
  g_list_free(pList);
  return hwndActive;
}

// Shows one name and value row per available field and blocks in gtk_dialog_run until the dialog
// closes, then destroys it; a null certificate shows nothing.
void ShowCertificateViewer(HWND hwndParent, PCCERT_CONTEXT pCertContext) {
  TraceHelper trace(__func__);
  if (!pCertContext) return;
  const bool bChinese = paxlet::UserInterfaceLanguage() == paxlet::kLangSimplifiedChinese;
  GtkWidget* pDialog = gtk_dialog_new_with_buttons(bChinese ? "证书" : "Certificate", hwndParent,
                                                   static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                   bChinese ? "关闭" : "Close", GTK_RESPONSE_CLOSE, nullptr);
  GtkWidget* pGrid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(pGrid), 6);
  gtk_grid_set_column_spacing(GTK_GRID(pGrid), 12);
  gtk_container_set_border_width(GTK_CONTAINER(pGrid), 12);
  int nRow = 0;
  for (const auto& field : CertificateFields(pCertContext)) {
    GtkWidget* pName = gtk_label_new(field.first.c_str());
    // Names are aligned right and to the top, so they stay level with the first line of a wrapped
    // value.
    gtk_widget_set_halign(pName, GTK_ALIGN_END);
    gtk_widget_set_valign(pName, GTK_ALIGN_START);
    GtkWidget* pValue = gtk_label_new(field.second.c_str());
    // Values can be selected for copying and wrap at word or character boundaries with a width of
    // about 60 characters, which keeps long names and hex strings inside the dialog.
    gtk_label_set_selectable(GTK_LABEL(pValue), TRUE);
    gtk_label_set_line_wrap(GTK_LABEL(pValue), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(pValue), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(pValue), 60);
    gtk_label_set_xalign(GTK_LABEL(pValue), 0);
    gtk_grid_attach(GTK_GRID(pGrid), pName, 0, nRow, 1, 1);
    gtk_grid_attach(GTK_GRID(pGrid), pValue, 1, nRow, 1, 1);
    ++nRow;
  }
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(pDialog))), pGrid);
  gtk_widget_show_all(pDialog);
  gtk_dialog_run(GTK_DIALOG(pDialog));
  gtk_widget_destroy(pDialog);
}

// Resets both outputs on entry, then returns the dialog's result, or -1 with
// ERROR_DIALOG_NOT_CREATED when windowing cannot start.
int RunSelectCertificateDialog(const SelectCertificateDialogParams* pParams, PCCERT_CONTEXT* ppCertContext,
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
  // The selected certificate and the error code are copied out whatever the dialog returned.
  const int nResult = dlg.DoModal(pParams ? pParams->hwndOwner : nullptr, pParams);
  *ppCertContext = dlg.GetSelectedCertificate();
  *pnErrorCode = dlg.GetErrorCode();
  // A -1 from the dialog without its own code still reports ERROR_DIALOG_NOT_CREATED, so a failure
  // is never reported with code 0.
  if (nResult == -1 && *pnErrorCode == 0) *pnErrorCode = ERROR_DIALOG_NOT_CREATED;
  return nResult;
}

// Returns the chosen certificate or null and sets the last error on every path: the chooser's or
// dialog's code, or ERROR_INVALID_PARAMETER when the options are null or of a kind other than 0 or
// 1. Only kind 1 carries the title and button texts.
PCCERT_CONTEXT CustomCryptUIDlgSelectCertificateFromStore(const CertificateSelectionOptions* pOptions,
                                                          HCERTSTORE hCertStore) {
  TraceHelper trace(__func__);
  SelectCertificateDialogParams stParams{};
  stParams.hCertStore = hCertStore;
  DWORD dwOwnerGiven = 0;
  HWND hwndOwner = nullptr;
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
    TRACE_FAIL("Check the options kind", NormalizeResultCode(ERROR_INVALID_PARAMETER), "dwKind > 1");
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The supplied owner is used only when dwOwnerGiven is exactly 1; any other value parents the
  // dialog to the active toplevel, which is null when no GTK display exists.
  stParams.hwndOwner = dwOwnerGiven == 1 ? hwndOwner : GetActiveWindow();

  PCCERT_CONTEXT pstSelectedCert = nullptr;
  HRESULT nErrorCode = 0;
  // An installed chooser takes the place of the GTK dialog entirely, with the same parameters and
  // outputs.
  if (g_pCertificateChooser) {
    g_pCertificateChooser->Run(&stParams, &pstSelectedCert, &nErrorCode);
  } else {
    RunSelectCertificateDialog(&stParams, &pstSelectedCert, &nErrorCode);
  }
  // Set even when the code is zero, so the code from an earlier call never carries into this
  // result.
  SetLastError(static_cast<DWORD>(nErrorCode));
  return pstSelectedCert;
}

HRESULT CustomCryptUIDlgSelectCertificate(const CertificateSelectionOptions* pOptions,
                                          const CertContextList& vecCandidates, PCCERT_CONTEXT* ppCertContext) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppCertContext != nullptr, E_INVALIDARG, "Check parameters");
  // A null pOptions behaves as kind 0 with nothing forced.
  const CertificateSelectionOptions stDefault = DefaultOptions();
  if (!pOptions) pOptions = &stDefault;
  // An unknown layout is refused before anything else, one candidate or many.
  CHECK_RESULT(pOptions->dwKind <= 1, NormalizeResultCode(ERROR_INVALID_PARAMETER), "Check the options kind");
  // Kind 0 forces the dialog with its always-show word, kind 1 with a title.
  const bool bForce = (pOptions->dwKind == 0 && pOptions->stKind0.dwAlwaysShow != 0) ||
                      (pOptions->dwKind == 1 && pOptions->stKind1.pwszTitle != nullptr);
  // Example: one candidate with kind 0 and dwAlwaysShow 0 returns a duplicated reference without
  // any dialog, whereas zero candidates or two or more always go to the dialog.
  if (!bForce && vecCandidates.size() == 1) {
    PCCERT_CONTEXT pCopy = CertDuplicateCertificateContext(vecCandidates[0].Get());
    CHECK_RESULT(pCopy != nullptr, NormalizeResultCode(GetLastError()), "CertDuplicateCertificateContext");
    *ppCertContext = pCopy;
    return hResult;
  }

  // A fresh memory store holds only these candidates, so the dialog lists nothing else;
  // CERT_STORE_ADD_USE_EXISTING keeps a single entry when the same certificate appears twice.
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
