// The modal certificate selection dialog: a header, the owner-drawn list of
// certificates, OK and Cancel. Cancel, Escape and closing the window all end
// it as Cancel.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "CertificateListCtrl.h"
#include "CertificateOperations.h"
#include "DialogInterface.h"  // HWND, the dialog's parameters
#include "paxlet/Module.h"

// What AdjustWindowSize computes from the screen height H, the list frame F,
// the number of certificates N and the list's current height.
struct SelectionListLayout {
  int nRowsShown;   // (H - 500) / 80, at most N, never below 0
  int nListHeight;  // 2F + 80 rows
  int nDelta;       // change of the list's (and the dialog's) height
};
SelectionListLayout ComputeSelectionListLayout(int nScreenHeight, int nFrame, int nCertificates,
                                               int nCurrentListHeight);

class CSelectCertificateDlg {
 public:
  // Dialog template 101 in pixels (dialog units of "MS Shell Dlg" 8:
  // 1.5 pixels across, 1.625 down).
  static constexpr int kWidth = 423, kHeight = 535;
  static constexpr int kListX = 19, kListY = 60, kListWidth = 383, kListHeight = 429;
  static constexpr int kOKX = 255, kCancelX = 338, kButtonY = 497, kButtonWidth = 75, kButtonHeight = 23;
  static constexpr int kRuleX = 10, kRuleY = 44, kRuleWidth = 402;
  // The list's frame line on each side: the frame metric of AdjustWindowSize.
  static constexpr int kFrame = 1;
  static constexpr size_t kHeaderChars = 128;

  CSelectCertificateDlg();
  ~CSelectCertificateDlg();
  CSelectCertificateDlg(const CSelectCertificateDlg&) = delete;
  CSelectCertificateDlg& operator=(const CSelectCertificateDlg&) = delete;

  // Runs the dialog modally: 1 after OK, 2 after Cancel, -1 when it cannot
  // be created. GTK must be initialised.
  int DoModal(HWND hwndOwner, const SelectCertificateDialogParams* pParams);

  // Hands over the certificate chosen by OK (null before); the caller owns it.
  PCCERT_CONTEXT GetSelectedCertificate() { return m_pstCertificate.Detach(); }
  // 0 after OK, 0x20001002 after Cancel, else the code of the failed step.
  HRESULT GetErrorCode() const { return m_nErrorCode; }
  // Reads the store into the certificate list and builds the sorted rows.
  HRESULT LoadCertificates(HCERTSTORE hCertStore);
  const CertificateListItems& Rows() const { return m_vecItems; }
  void AdjustWindowSize();

  // Handlers.
  BOOL OnInitDialog(const SelectCertificateDialogParams* pParams);
  void OnOK();
  void OnCancel();
  void OnPaint(cairo_t* pContext);
  void OnDestroy();

 private:
  HRESULT InitDialog(const SelectCertificateDialogParams* pParams);
  HRESULT BuildRow(PCCERT_CONTEXT pCertContext, CertificateListItem& item) const;
  void EndDialog(int nResult);
  static gboolean PaintHeader(GtkWidget* pWidget, cairo_t* pContext, CSelectCertificateDlg* pThis);
  static gboolean DeleteEvent(GtkWidget*, GdkEvent*, CSelectCertificateDlg* pThis);
  static gboolean KeyPress(GtkWidget*, GdkEventKey* pEvent, CSelectCertificateDlg* pThis);

  paxlet::CertContextRef m_pstCertificate;
  HRESULT m_nErrorCode = 0;
  HMODULE m_hModule = nullptr;
  BOOL m_bNewerSystem = TRUE;
  std::u16string m_strHeader;
  CertContextList m_vecCertificates;
  CertificateListItems m_vecItems;
  CCertificateList m_lstCertificates;

  GtkWidget* m_pWindow = nullptr;  // owned: destroyed by OnDestroy
  GtkWidget* m_pFixed = nullptr;
  GtkWidget* m_pBackground = nullptr;
  GtkWidget* m_pList = nullptr;
  GtkWidget* m_pOK = nullptr;
  GtkWidget* m_pCancel = nullptr;
  GMainLoop* m_pLoop = nullptr;
  int m_nResult = 0;
};
