/*
 * Builds and runs the modal certificate selection window. DoModal creates the window, the buttons
 * and the drawing area. Then OnInitDialog and InitDialog apply the caller's texts, turn the
 * store's certificates into sorted rows through LoadCertificates and BuildRow, hand the rows to
 * the list, and size the window from ComputeSelectionListLayout. A nested main loop runs until OK,
 * Cancel, Escape or a close request reaches EndDialog, which records 1 or 2 and quits the loop.
 * The rows hold raw pointers into m_vecCertificates, so OnDestroy destroys the window before
 * clearing both vectors.
 */
#include "SelectCertificateDlg.h"

#include <glib.h>

#include <algorithm>
#include <cstring>

#include "Misc.h"
#include "paxlet/LastError.h"
#include "paxlet/Messages.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"

namespace {

constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
constexpr size_t kScanChars = 128;  // the name buffer, terminator included
constexpr size_t kLineChars = 256;  // each formatted line, terminator included
// This is the screen height in pixels kept free of list rows when the list's height is chosen.
constexpr int kReservedHeight = 500;

// Texts of dialog template 101, which exists in English and in Simplified
// Chinese; every other language gets the English one.
const char* TemplateText(const char* pszEnglish, const char* pszChinese) {
  return paxlet::UserInterfaceLanguage() == paxlet::kLangSimplifiedChinese ? pszChinese : pszEnglish;
}

// The value after the first "KEY=" up to the next comma, as the scan
// "KEY=%[^,]s" into a 128-unit buffer reads it: a value that does not fit,
// or an empty one, leaves nothing.
std::u16string ScanAttribute(const std::u16string& strName, std::u16string_view strKey) {
  const size_t nAt = strName.find(strKey);
  if (nAt == std::u16string::npos) return {};
  const size_t nStart = nAt + strKey.size();
  // find gives npos when no comma follows, and min turns that into the end of the name. For
  // example, "CN=Alice, O=Org" with key "CN=" yields "Alice".
  const size_t nEnd = std::min(strName.find(u',', nStart), strName.size());
  if (nEnd - nStart >= kScanChars) return {};
  return strName.substr(nStart, nEnd - nStart);
}

std::u16string TakeText(WCHAR* pwszText) {
  // The text is freed through the unique_ptr once it has been copied; a null pointer gives an
  // empty string.
  std::unique_ptr<WCHAR[]> owned(pwszText);
  return pwszText ? std::u16string(pwszText) : std::u16string();
}

// Text that sorts without regard to case (Unicode case folding).
std::string FoldedName(const std::u16string& strName) {
  const std::string strUtf8 = paxlet::Utf16ToUtf8(strName);
  // Folding makes names that differ only in case, such as "Alice" and "alice", compare equal in
  // the sort.
  gchar* pszFolded = g_utf8_casefold(strUtf8.c_str(), static_cast<gssize>(strUtf8.size()));
  std::string strFolded = pszFolded ? pszFolded : "";
  g_free(pszFolded);
  return strFolded;
}

// 1 when the certificate's key is held by a hardware or removable provider.
int32_t HardwareFlag(PCCERT_CONTEXT pCertContext) {
  paxlet::CryptProvRef prov;
  DWORD dwKeySpec = 0;
  BOOL bFree = FALSE;
  // Any failure to reach the key or the provider's type counts as software (0), so a certificate
  // without a reachable private key sorts with the software ones.
  if (!CryptAcquireCertificatePrivateKey(pCertContext, 0, nullptr, &prov, &dwKeySpec, &bFree)) return 0;
  DWORD dwImpType = 0, cb = sizeof dwImpType;
  if (!CryptGetProvParam(prov.Get(), PP_IMPTYPE, reinterpret_cast<BYTE*>(&dwImpType), &cb, 0)) return 0;
  return (dwImpType & (CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE)) ? 1 : 0;
}

HRESULT LoadTemplate(uint16_t nId, std::u16string& strTemplate) {
  strTemplate = paxlet::LoadStringResource(nId);
  // An empty string counts as missing and gives the same normalized 1814 code as a missing
  // picture.
  return strTemplate.empty() ? NormalizeResultCode(ERROR_RESOURCE_NAME_NOT_FOUND) : ORVA_OK;
}

}  // namespace

SelectionListLayout ComputeSelectionListLayout(int nScreenHeight, int nFrame, int nCertificates,
                                               int nCurrentListHeight) {
  SelectionListLayout layout{};
  // Division truncates toward zero, as the screen's reserve is meant; a
  // screen lower than the reserve shows no row rather than a negative list.
  layout.nRowsShown = std::max(0, (nScreenHeight - kReservedHeight) / CCertificateList::kItemHeight);
  // For example, with 3 certificates on a tall screen the list shows 3 rows and is 2 * nFrame + 3
  // * kItemHeight high.
  if (nCertificates < layout.nRowsShown) layout.nRowsShown = nCertificates;
  layout.nListHeight = 2 * nFrame + CCertificateList::kItemHeight * layout.nRowsShown;
  // nDelta is the new list height minus the template's; it is negative when the list shrinks. The
  // window, the background and the buttons all move by it.
  layout.nDelta = layout.nListHeight - nCurrentListHeight;
  return layout;
}

CSelectCertificateDlg::CSelectCertificateDlg() = default;

// Tears down any window that is still open. A second call after DoModal finds no window and only
// clears the vectors again.
CSelectCertificateDlg::~CSelectCertificateDlg() { OnDestroy(); }

HRESULT CSelectCertificateDlg::BuildRow(PCCERT_CONTEXT pCertContext, CertificateListItem& item) const {
  HRESULT hResult = ORVA_OK;
  // Fills one row. The hardware flag comes first. The issuer line uses template 205 with the
  // issuer's O= value, or its CN= value when there is no O=. The serial line uses template 206
  // with the serial bytes converted with the reverse flag set, and the validity line uses template
  // 207.
  item.nHardware = HardwareFlag(pCertContext);

  WCHAR* pwszText = nullptr;
  CHECK_HR(GetCertSubject(pCertContext, &pwszText, nullptr, CERT_X500_NAME_STR), "GetCertSubject");
  // Only the CN value is shown. A subject without CN=, or with a value of 128 units or more,
  // leaves the name empty.
  item.strName = ScanAttribute(TakeText(pwszText), u"CN=");

  CHECK_HR(GetCertIssuer(pCertContext, &pwszText, nullptr), "GetCertIssuer");
  const std::u16string strIssuer = TakeText(pwszText);
  std::u16string strTemplate;
  CHECK_HR(LoadTemplate(205, strTemplate), "LoadString(205)");
  std::u16string strValue = strIssuer.find(u"O=") != std::u16string::npos ? ScanAttribute(strIssuer, u"O=")
                                                                          : ScanAttribute(strIssuer, u"CN=");
  CHECK_HR(FormatResourceString(&item.strIssuerLine, kLineChars, strTemplate, {strValue}), "Format(205)");

  BYTE* pbSerial = nullptr;
  DWORD cbSerial = 0;
  CHECK_HR(GetCertSerialNumber(&pbSerial, pCertContext, &cbSerial), "GetCertSerialNumber");
  // The serial buffer is owned from here, so it is freed on every way out of the function.
  std::unique_ptr<BYTE[]> serial(pbSerial);
  CHECK_HR(ConvertBinaryDataToString(&pwszText, cbSerial, pbSerial, TRUE), "ConvertBinaryDataToString");
  strValue = TakeText(pwszText);
  CHECK_HR(LoadTemplate(206, strTemplate), "LoadString(206)");
  CHECK_HR(FormatResourceString(&item.strSerialLine, kLineChars, strTemplate, {strValue}), "Format(206)");

  // Calendar fields of the UTC times, without any time-zone change.
  SYSTEMTIME stFrom{}, stTo{};
  CHECK_HR(GetCertFromDate(pCertContext, &stFrom, nullptr), "GetCertFromDate");
  CHECK_HR(GetCertToDate(pCertContext, &stTo, nullptr), "GetCertToDate");
  CHECK_HR(LoadTemplate(207, strTemplate), "LoadString(207)");
  // The WORD fields convert to int for FormatArgument, so template 207 must take six numbers in
  // exactly this order.
  CHECK_HR(FormatResourceString(&item.strValidityLine, kLineChars, strTemplate,
                                {stFrom.wMonth, stFrom.wDay, stFrom.wYear, stTo.wMonth, stTo.wDay, stTo.wYear}),
           "Format(207)");
  // The certificate pointer is set last, so only a row that was fully built carries one. The
  // pointer is borrowed from m_vecCertificates.
  item.pCertContext = pCertContext;
  return hResult;
}

// Rebuilds both vectors from scratch. Any failing row clears both, so the dialog never shows a
// partial list.
HRESULT CSelectCertificateDlg::LoadCertificates(HCERTSTORE hCertStore) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  m_vecCertificates.clear();
  m_vecItems.clear();
  hResult = ExtractCertificatesFromStore(hCertStore, m_vecCertificates);
  // The loop stops at the first failure, and hResult carries that row's code out.
  for (size_t i = 0; SUCCEEDED(hResult) && i < m_vecCertificates.size(); ++i) {
    CertificateListItem item;
    hResult = BuildRow(m_vecCertificates[i].Get(), item);
    if (SUCCEEDED(hResult)) m_vecItems.push_back(std::move(item));
  }
  if (FAILED(hResult)) {
    TRACE_FAIL("Build the rows", hResult, "FAILED(hResult)");
    m_vecItems.clear();
    m_vecCertificates.clear();
    return hResult;
  }
  // Hardware keys first, then by name without regard to case.
  std::vector<std::pair<std::string, CertificateListItem>> vecSorted;
  // Each name is folded once per row rather than once per comparison.
  for (CertificateListItem& item : m_vecItems) vecSorted.emplace_back(FoldedName(item.strName), std::move(item));
  std::stable_sort(vecSorted.begin(), vecSorted.end(), [](const auto& a, const auto& b) {
    // Rows with a hardware key (1) come before those without one (0). Within each group the folded
    // names compare bytewise, and stable_sort keeps the store's order for equal names.
    if (a.second.nHardware != b.second.nHardware) return a.second.nHardware > b.second.nHardware;
    return a.first < b.first;
  });
  m_vecItems.clear();
  // Only the items move; m_vecCertificates is untouched, so the pointers held by the rows stay
  // valid.
  for (auto& entry : vecSorted) m_vecItems.push_back(std::move(entry.second));
  return hResult;
}

void CSelectCertificateDlg::AdjustWindowSize() {
  // Both the window and the list must exist, so this does nothing until InitDialog has created the
  // list.
  if (!m_pWindow || !m_pList) return;
  GdkDisplay* pDisplay = gtk_widget_get_display(m_pWindow);
  GdkMonitor* pMonitor = gdk_display_get_primary_monitor(pDisplay);
  // Without a primary monitor the first one is used. With no monitor at all, the dialog's own size
  // stands in for the screen.
  if (!pMonitor) pMonitor = gdk_display_get_monitor(pDisplay, 0);
  GdkRectangle stScreen{0, 0, kWidth, kHeight};
  if (pMonitor) gdk_monitor_get_geometry(pMonitor, &stScreen);

  const SelectionListLayout layout =
      ComputeSelectionListLayout(stScreen.height, kFrame, static_cast<int>(m_vecItems.size()), kListHeight);
  const int nHeight = kHeight + layout.nDelta;
  gtk_widget_set_size_request(m_pList, kListWidth, layout.nListHeight);
  gtk_widget_set_size_request(m_pFixed, kWidth, nHeight);
  gtk_widget_set_size_request(m_pBackground, kWidth, nHeight);
  // The buttons move by the same delta as the window height, so they stay below the list.
  gtk_fixed_move(GTK_FIXED(m_pFixed), m_pOK, kOKX, kButtonY + layout.nDelta);
  gtk_fixed_move(GTK_FIXED(m_pFixed), m_pCancel, kCancelX, kButtonY + layout.nDelta);

  // Left edge as centred (over a visible owner, else on the screen); the top
  // centres the new height on the screen.
  int nLeft = stScreen.x + (stScreen.width - kWidth) / 2;
  GtkWindow* pOwner = gtk_window_get_transient_for(GTK_WINDOW(m_pWindow));
  if (pOwner && gtk_widget_get_visible(GTK_WIDGET(pOwner))) {
    int nOwnerX = 0, nOwnerY = 0, nOwnerW = 0, nOwnerH = 0;
    gtk_window_get_position(pOwner, &nOwnerX, &nOwnerY);
    gtk_window_get_size(pOwner, &nOwnerW, &nOwnerH);
    // The owner-centred left edge is kept on the screen. For example, with a 500-wide dialog, an
    // owner at x 0 that is 300 wide would give -100, which is clamped to the screen's left. The
    // max keeps the upper bound from falling below the lower bound when the screen is narrower
    // than the dialog.
    nLeft = std::clamp(nOwnerX + (nOwnerW - kWidth) / 2, stScreen.x,
                       std::max(stScreen.x, stScreen.x + stScreen.width - kWidth));
  }
  // A screen lower than the dialog puts the top at the screen's top edge rather than above it.
  gtk_window_move(GTK_WINDOW(m_pWindow), nLeft, stScreen.y + std::max(0, (stScreen.height - nHeight) / 2));
}

HRESULT CSelectCertificateDlg::InitDialog(const SelectCertificateDialogParams* pParams) {
  HRESULT hResult = ORVA_OK;
  const SelectCertificateDialogParams* lParam = pParams;
  CHECK_RESULT(lParam != NULL, E_INVALIDARG, "Check parameters");
  // A null module keeps the default m_hModule.
  if (pParams->hModule) m_hModule = pParams->hModule;
  if (pParams->pwszTitle) gtk_window_set_title(GTK_WINDOW(m_pWindow), paxlet::Utf16ToUtf8(pParams->pwszTitle).c_str());
  if (wcslen16(pParams->pwszHeader)) m_strHeader.assign(pParams->pwszHeader, wcslen16(pParams->pwszHeader));
  if (pParams->pwszOKText) gtk_button_set_label(GTK_BUTTON(m_pOK), paxlet::Utf16ToUtf8(pParams->pwszOKText).c_str());
  if (pParams->pwszCancelText)
    gtk_button_set_label(GTK_BUTTON(m_pCancel), paxlet::Utf16ToUtf8(pParams->pwszCancelText).c_str());
  if (m_strHeader.empty()) CHECK_HR(LoadTemplate(203, m_strHeader), "LoadString(203)");
  // The header is cut to kHeaderChars - 1 units, since both a caller's header and string 203 may
  // be longer.
  if (m_strHeader.size() > kHeaderChars - 1) m_strHeader.resize(kHeaderChars - 1);

  m_bNewerSystem = TRUE;  // always the newer fonts (Noto Sans CJK SC for both languages)
  CHECK_HR(LoadCertificates(pParams->hCertStore), "LoadCertificates");
  // The list gets the sorted rows. It is then created, placed and given its handler before
  // AdjustWindowSize, which needs m_pList.
  CHECK_HR(m_lstCertificates.Initialize(m_hModule, m_bNewerSystem, m_vecItems), "CCertificateList::Initialize");
  m_pList = m_lstCertificates.Create();
  gtk_fixed_put(GTK_FIXED(m_pFixed), m_pList, kListX, kListY);
  // Activating a row acts as OK.
  m_lstCertificates.SetActivateHandler([this] { OnOK(); });
  AdjustWindowSize();
  // This runs after the sort, so the first sorted row (a hardware key, if there is one) starts
  // selected.
  m_lstCertificates.SetCurSel(0);
  return hResult;
}

BOOL CSelectCertificateDlg::OnInitDialog(const SelectCertificateDialogParams* pParams) {
  TraceHelper trace(__func__);
  m_nErrorCode = InitDialog(pParams);
  if (FAILED(m_nErrorCode)) {
    TRACE_FAIL("Initialise the dialog", m_nErrorCode, "FAILED(m_nErrorCode)");
    // A close request, handled like Cancel.
    OnCancel();
    return FALSE;
  }
  return TRUE;
}

void CSelectCertificateDlg::OnOK() {
  TraceHelper trace(__func__);
  const int nSel = m_lstCertificates.GetCurSel();
  // The list always starts with row 0 selected; without a selection OK does
  // nothing, as the user has not chosen yet.
  if (nSel < 0 || nSel >= static_cast<int>(m_vecItems.size())) return;
  // Reset drops any earlier reference before keeping the new one. A null duplicate records the
  // agent's last error as the result code.
  m_pstCertificate.Reset(CertDuplicateCertificateContext(m_vecItems[nSel].pCertContext));
  m_nErrorCode = m_pstCertificate ? ORVA_OK : NormalizeResultCode(GetLastError());
  if (!m_pstCertificate) TRACE_FAIL("CertDuplicateCertificateContext", m_nErrorCode, "m_pstCertificate == NULL");
  // The dialog ends with 1 even when duplication failed; the caller then gets no certificate and
  // that error code.
  EndDialog(1);
}

void CSelectCertificateDlg::OnCancel() {
  // The button, Escape, a close request and a failed initialisation all end here with 2.
  m_nErrorCode = SELECTION_E_USER_CANCELED_POSITIVE;
  EndDialog(2);
}

void CSelectCertificateDlg::EndDialog(int nResult) {
  m_nResult = nResult;
  // Before the loop exists, only the result is recorded; DoModal checks the result before it
  // starts the loop.
  if (m_pLoop) g_main_loop_quit(m_pLoop);
}

void CSelectCertificateDlg::OnPaint(cairo_t* cr) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  // The header is cut 20 pixels short of the client width. Before the container exists, the
  // template width is used instead.
  const int nClientWidth = m_pFixed ? gtk_widget_get_allocated_width(m_pFixed) : kWidth;
  DrawTextWithFont(m_bNewerSystem ? "Microsoft YaHei" : "Arial", cr, m_strHeader, 15, 12, nClientWidth - 20, 8,
                   m_bNewerSystem ? 22 : 16, RGB(0x00, 0x33, 0x99));
  // The rule above the list: a dark line over a light one (an etched edge).
  cairo_set_line_width(cr, 1);
  cairo_set_source_rgb(cr, 0.63, 0.63, 0.63);
  // The half-pixel y centres each 1-pixel line on a pixel row, so it is drawn sharp instead of
  // spread across two rows.
  cairo_move_to(cr, kRuleX, kRuleY + 0.5);
  cairo_line_to(cr, kRuleX + kRuleWidth, kRuleY + 0.5);
  cairo_stroke(cr);
  cairo_set_source_rgb(cr, 0.94, 0.94, 0.94);
  cairo_move_to(cr, kRuleX, kRuleY + 1.5);
  cairo_line_to(cr, kRuleX + kRuleWidth, kRuleY + 1.5);
  cairo_stroke(cr);
}

void CSelectCertificateDlg::OnDestroy() {
  if (m_pWindow) {
    gtk_widget_destroy(m_pWindow);
    m_pWindow = nullptr;
    // Let the window really leave the screen before the caller goes on.
    while (gtk_events_pending()) gtk_main_iteration();
  }
  // The rows are cleared before the certificates they point into.
  m_vecItems.clear();
  m_vecCertificates.clear();
}

gboolean CSelectCertificateDlg::PaintHeader(GtkWidget*, cairo_t* cr, CSelectCertificateDlg* pThis) {
  pThis->OnPaint(cr);
  // Returning FALSE lets GTK go on with its own handling of the draw signal.
  return FALSE;
}

gboolean CSelectCertificateDlg::DeleteEvent(GtkWidget*, GdkEvent*, CSelectCertificateDlg* pThis) {
  pThis->OnCancel();
  return TRUE;  // the window goes in OnDestroy
}

gboolean CSelectCertificateDlg::KeyPress(GtkWidget*, GdkEventKey* pEvent, CSelectCertificateDlg* pThis) {
  // Other keys return FALSE, so the window's own key handling goes on.
  if (pEvent->keyval != GDK_KEY_Escape) return FALSE;
  pThis->OnCancel();
  return TRUE;
}

int CSelectCertificateDlg::DoModal(HWND hwndOwner, const SelectCertificateDialogParams* pParams) {
  TraceHelper trace(__func__);
  // The result stays -1 until the window is up and initialised. ShowSelectCertificateDialog turns
  // a -1 with no recorded error into 1406.
  m_nResult = -1;
  m_pWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!m_pWindow) return -1;
  GtkWindow* pWindow = GTK_WINDOW(m_pWindow);
  gtk_window_set_title(pWindow, TemplateText("Windows Security", "Windows \xE5\xAE\x89\xE5\x85\xA8"));
  gtk_window_set_modal(pWindow, TRUE);
  gtk_window_set_resizable(pWindow, FALSE);
  gtk_window_set_type_hint(pWindow, GDK_WINDOW_TYPE_HINT_DIALOG);
  // With an owner, the dialog is kept transient for it; AdjustWindowSize later centres over it
  // when it is visible.
  if (hwndOwner) gtk_window_set_transient_for(pWindow, hwndOwner);
  gtk_window_set_position(pWindow, GTK_WIN_POS_CENTER);

  m_pFixed = gtk_fixed_new();
  gtk_widget_set_size_request(m_pFixed, kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(m_pWindow), m_pFixed);
  m_pBackground = gtk_drawing_area_new();
  gtk_widget_set_size_request(m_pBackground, kWidth, kHeight);
  g_signal_connect(m_pBackground, "draw", G_CALLBACK(PaintHeader), this);
  gtk_fixed_put(GTK_FIXED(m_pFixed), m_pBackground, 0, 0);
  m_pOK = gtk_button_new_with_label(TemplateText("OK", "\xE7\xA1\xAE\xE5\xAE\x9A"));
  m_pCancel = gtk_button_new_with_label(TemplateText("Cancel", "\xE5\x8F\x96\xE6\xB6\x88"));
  for (GtkWidget* pButton : {m_pOK, m_pCancel}) gtk_widget_set_size_request(pButton, kButtonWidth, kButtonHeight);
  gtk_fixed_put(GTK_FIXED(m_pFixed), m_pOK, kOKX, kButtonY);
  gtk_fixed_put(GTK_FIXED(m_pFixed), m_pCancel, kCancelX, kButtonY);
  gtk_widget_set_can_default(m_pOK, TRUE);
  gtk_window_set_default(pWindow, m_pOK);
  // The swapped connections pass this as the first argument, so the lambdas without captures decay
  // to plain C callbacks.
  g_signal_connect_swapped(m_pOK, "clicked", G_CALLBACK(+[](CSelectCertificateDlg* p) { p->OnOK(); }), this);
  g_signal_connect_swapped(m_pCancel, "clicked", G_CALLBACK(+[](CSelectCertificateDlg* p) { p->OnCancel(); }), this);
  g_signal_connect(m_pWindow, "delete-event", G_CALLBACK(DeleteEvent), this);
  g_signal_connect(m_pWindow, "key-press-event", G_CALLBACK(KeyPress), this);

  if (OnInitDialog(pParams)) {
    // 0 means shown and still open; EndDialog replaces it with 1 or 2.
    m_nResult = 0;
    gtk_widget_show_all(m_pWindow);
    gtk_window_present(pWindow);
    m_lstCertificates.GrabFocus();
    m_pLoop = g_main_loop_new(nullptr, FALSE);
    // If EndDialog ran before m_pLoop existed, it set only the result. So the loop is started only
    // while the result is still 0.
    if (m_nResult == 0) g_main_loop_run(m_pLoop);
    g_main_loop_unref(m_pLoop);
    m_pLoop = nullptr;
  }
  // This runs on every path, including a failed initialisation, so the window is gone before the
  // result returns.
  OnDestroy();
  return m_nResult;
}
