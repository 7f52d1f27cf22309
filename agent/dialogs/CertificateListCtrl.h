// The owner-drawn certificate list of the selection dialog: one 80-pixel row
// per certificate with its icon, name, issuer, serial number and validity,
// hover and selection gradients, and a tooltip with the row's name.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "FoundationLibrary.h"
#include "paxlet/WinCrypt.h"

// One row of the list.
struct CertificateListItem {
  PCCERT_CONTEXT pCertContext = nullptr;  // borrowed from the dialog's certificate list
  std::u16string strName;                 // the subject's first CN value
  std::u16string strIssuerLine;           // string 205 with the issuer's O (or CN)
  std::u16string strSerialLine;           // string 206 with the serial number in hexadecimal
  std::u16string strValidityLine;         // string 207 with both validity dates
  int32_t nHardware = 0;                  // 1: the private key lives in a hardware or removable provider
};
using CertificateListItems = std::vector<CertificateListItem>;

class CCertificateList {
 public:
  static constexpr int kItemHeight = 80;

  CCertificateList() = default;
  CCertificateList(const CCertificateList&) = delete;
  CCertificateList& operator=(const CCertificateList&) = delete;

  // Loads pictures 105, 106 and 107 (the first failure is returned) and
  // takes a copy of the rows. Needs no display.
  HRESULT Initialize(HMODULE hModule, BOOL bNewerSystem, const CertificateListItems& vecItems);
  // Builds the list's widget inside a scrolled window with a frame; the
  // scrolled window is returned (a floating reference for its container).
  GtkWidget* Create();

  void GrabFocus() {
    if (m_pArea) gtk_widget_grab_focus(m_pArea);
  }
  int GetCurSel() const { return m_nCurSel; }
  void SetCurSel(int nIndex);
  int GetCount() const { return static_cast<int>(m_vecItems.size()); }
  // The row under the mouse cursor, or -1.
  int GetItemUnderCursor() const;
  // Called for Return / Enter, which accept the selection like OK.
  void SetActivateHandler(std::function<void()> fnActivate) { m_fnActivate = std::move(fnActivate); }

  // Handlers.
  int OnMeasureItem(int /*nIndex*/) const { return kItemHeight; }
  // Draws row nIndex into a context whose origin is the row's top-left
  // corner, nWidth pixels wide.
  void OnDrawItem(cairo_t* pContext, int nIndex, int nWidth, bool bSelected, bool bHot) const;
  void OnMouseMove(double x, double y);
  void OnMouseLeave();
  void OnLButtonDblClk(double x, double y);

 private:
  int RowAt(double y) const;
  void Invalidate();
  void ScrollToRow(int nIndex);
  static gboolean Draw(GtkWidget* pWidget, cairo_t* pContext, CCertificateList* pThis);
  static gboolean ButtonPress(GtkWidget* pWidget, GdkEventButton* pEvent, CCertificateList* pThis);
  static gboolean Motion(GtkWidget* pWidget, GdkEventMotion* pEvent, CCertificateList* pThis);
  static gboolean Leave(GtkWidget* pWidget, GdkEventCrossing* pEvent, CCertificateList* pThis);
  static gboolean KeyPress(GtkWidget* pWidget, GdkEventKey* pEvent, CCertificateList* pThis);
  static gboolean QueryTooltip(GtkWidget* pWidget, gint x, gint y, gboolean bKeyboard, GtkTooltip* pTooltip,
                               CCertificateList* pThis);

  bool m_bTracking = false;  // the pointer is inside the list
  double m_dCursorY = -1;
  BOOL m_bNewerSystem = TRUE;
  int m_nCurSel = -1;
  PixbufPtr m_pSystemCertImage;
  PixbufPtr m_pKeyCertImage;
  PixbufPtr m_pFrameImage;
  CertificateListItems m_vecItems;
  GtkWidget* m_pArea = nullptr;      // owned by its container
  GtkWidget* m_pScrolled = nullptr;  // owned by its container
  std::function<void()> m_fnActivate;
};
