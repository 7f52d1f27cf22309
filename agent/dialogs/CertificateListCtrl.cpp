/*
 * Draws the certificate rows of a selection list by hand into a GTK drawing area inside a scrolled
 * window, and turns pointer and key events into hover, selection, tooltip and viewer actions.
 * Initialize loads the pictures and copies the rows before Create builds the widgets, because
 * Create sizes the area from the row count. Mouse motion sets m_bTracking and m_dCursorY, which
 * Draw turns into the hot row. SetCurSel keeps m_nCurSel in range and scrolls it into view. Both
 * only queue a redraw, and Draw then paints each visible row through OnDrawItem.
 */
#include "CertificateListCtrl.h"

#include <algorithm>
#include <cmath>

#include "CertificateViewer.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"

namespace {

struct RowColours {
  COLORREF crTop;
  COLORREF crBottom;
  COLORREF crBorder;
};
// Each set gives the top and bottom of the gradient and the one-pixel border. Selection wins over
// hover when a row is both.
constexpr RowColours kSelectedColours{RGB(0xDD, 0xEC, 0xFD), RGB(0xC2, 0xDC, 0xFD), RGB(0x7D, 0xB6, 0xCE)};
constexpr RowColours kHotColours{RGB(0xFD, 0xFE, 0xFF), RGB(0xB9, 0xD7, 0xFC), RGB(0xF3, 0xF8, 0xFF)};

// Pixel positions inside an 80-pixel row: the icon sits 14 pixels in from the top-left and is
// scaled to 48 square. Text runs from x 80 to 15 pixels short of the right edge.
constexpr int kIconOffset = 14;
constexpr int kIconSize = 48;
constexpr int kTextLeft = 80;
constexpr int kTextRightMargin = 15;

void AddStop(cairo_pattern_t* pPattern, double dOffset, COLORREF cr) {
  cairo_pattern_add_color_stop_rgb(pPattern, dOffset, (cr & 0xFF) / 255.0, ((cr >> 8) & 0xFF) / 255.0,
                                   ((cr >> 16) & 0xFF) / 255.0);
}

// A rounded rectangle through pixel centres, so a one-pixel pen stays sharp.
void RoundRectPath(cairo_t* cr, double x0, double y0, double x1, double y1, double r) {
  // Pulling each edge half a pixel inward puts the line on pixel centres: for an 80-pixel row the
  // path runs from y 0.5 to 79.5.
  x0 += 0.5, y0 += 0.5, x1 -= 0.5, y1 -= 0.5;
  // A new sub-path keeps the first arc from being joined to any earlier point. The arcs go
  // clockwise from the top-right corner, and close_path draws the top edge back to the start.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x1 - r, y0 + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x1 - r, y1 - r, r, 0, M_PI / 2);
  cairo_arc(cr, x0 + r, y1 - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void DrawImage(cairo_t* cr, GdkPixbuf* pImage, double x, double y, double w, double h) {
  // A picture that failed to load is left out of the row.
  if (!pImage) return;
  cairo_save(cr);
  cairo_translate(cr, x, y);
  // The picture's own size is mapped onto w by h, so a 64-pixel picture drawn at 48 is shrunk by
  // 0.75. Save and restore keep this transform from reaching later drawing.
  cairo_scale(cr, w / gdk_pixbuf_get_width(pImage), h / gdk_pixbuf_get_height(pImage));
  gdk_cairo_set_source_pixbuf(cr, pImage, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
}

}  // namespace

// When a picture fails, that failure is returned before the rows are copied, so m_vecItems keeps
// what it held.
HRESULT CCertificateList::Initialize(HMODULE hModule, BOOL bNewerSystem, const CertificateListItems& vecItems) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  // Tracking and selection are reset so a re-initialised list starts with no hot or selected row.
  m_bTracking = false;
  m_bNewerSystem = bNewerSystem;
  CHECK_HR(LoadImageFromResource(hModule, 105, &m_pSystemCertImage), "LoadImageFromResource(105)");
  CHECK_HR(LoadImageFromResource(hModule, 106, &m_pKeyCertImage), "LoadImageFromResource(106)");
  CHECK_HR(LoadImageFromResource(hModule, 107, &m_pFrameImage), "LoadImageFromResource(107)");
  m_vecItems = vecItems;
  m_nCurSel = -1;
  return hResult;
}

// The handlers receive this pointer, so the object must outlive the widgets returned here.
GtkWidget* CCertificateList::Create() {
  m_pScrolled = gtk_scrolled_window_new(nullptr, nullptr);
  // No horizontal scrollbar is used, because rows are drawn to the allocated width instead.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(m_pScrolled), GTK_POLICY_NEVER, GTK_POLICY_ALWAYS);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(m_pScrolled), GTK_SHADOW_IN);
  m_pArea = gtk_drawing_area_new();
  // The area asks for every row's full height, so 5 rows give 400 pixels, and the scrolled window
  // shows a page of it. Rows copied after this call do not resize it, so Initialize has to run
  // first.
  gtk_widget_set_size_request(m_pArea, -1, kItemHeight * GetCount());
  gtk_widget_set_can_focus(m_pArea, TRUE);
  // Without these masks the area receives no clicks, motion, leave or key events. Key events also
  // need the focus allowed above.
  gtk_widget_add_events(m_pArea,
                        GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK);
  gtk_widget_set_has_tooltip(m_pArea, TRUE);
  g_signal_connect(m_pArea, "draw", G_CALLBACK(Draw), this);
  g_signal_connect(m_pArea, "button-press-event", G_CALLBACK(ButtonPress), this);
  g_signal_connect(m_pArea, "motion-notify-event", G_CALLBACK(Motion), this);
  g_signal_connect(m_pArea, "leave-notify-event", G_CALLBACK(Leave), this);
  g_signal_connect(m_pArea, "key-press-event", G_CALLBACK(KeyPress), this);
  g_signal_connect(m_pArea, "query-tooltip", G_CALLBACK(QueryTooltip), this);
  gtk_container_add(GTK_CONTAINER(m_pScrolled), m_pArea);
  return m_pScrolled;
}

void CCertificateList::SetCurSel(int nIndex) {
  // Any index outside the rows, including on an empty list, clears the selection to -1, which
  // ScrollToRow then ignores.
  m_nCurSel = (nIndex >= 0 && nIndex < GetCount()) ? nIndex : -1;
  ScrollToRow(m_nCurSel);
  Invalidate();
}

int CCertificateList::RowAt(double y) const {
  // Negative y is refused first because the cast truncates toward zero and would map -10 to row 0.
  // Otherwise y 170 gives row 2, and a row at or past the count gives -1.
  if (y < 0) return -1;
  const int nRow = static_cast<int>(y) / kItemHeight;
  return nRow < GetCount() ? nRow : -1;
}

// The stored cursor position only counts between a motion event and a leave event.
int CCertificateList::GetItemUnderCursor() const { return m_bTracking ? RowAt(m_dCursorY) : -1; }

void CCertificateList::Invalidate() {
  if (m_pArea) gtk_widget_queue_draw(m_pArea);
}

void CCertificateList::ScrollToRow(int nIndex) {
  if (!m_pScrolled || nIndex < 0) return;
  GtkAdjustment* pAdjust = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(m_pScrolled));
  // Scrolls as little as needed. With a 200-pixel page at 0, row 3 (240 to 320) sets the value to
  // 120 so its bottom meets the page's bottom. A row above the page is moved to the top.
  const double dTop = nIndex * kItemHeight, dBottom = dTop + kItemHeight;
  const double dValue = gtk_adjustment_get_value(pAdjust), dPage = gtk_adjustment_get_page_size(pAdjust);
  if (dTop < dValue) gtk_adjustment_set_value(pAdjust, dTop);
  else if (dBottom > dValue + dPage) gtk_adjustment_set_value(pAdjust, dBottom - dPage);
}

void CCertificateList::OnDrawItem(cairo_t* cr, int nIndex, int nWidth, bool bSelected, bool bHot) const {
  if (nIndex < 0 || nIndex >= GetCount()) return;
  const CertificateListItem& item = m_vecItems[nIndex];
  const int nHeight = kItemHeight;
  cairo_save(cr);
  // Clipping to the row keeps the border stroke and text from spilling into the neighbouring rows.
  cairo_rectangle(cr, 0, 0, nWidth, nHeight);
  cairo_clip(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);

  if (bSelected || bHot) {
    const RowColours& colours = bSelected ? kSelectedColours : kHotColours;
    // The gradient runs from y 1 to the height minus 1, matching the rectangle inset one pixel
    // inside the border.
    cairo_pattern_t* pGradient = cairo_pattern_create_linear(0, 1, 0, nHeight - 1);
    AddStop(pGradient, 0, colours.crTop);
    AddStop(pGradient, 1, colours.crBottom);
    cairo_rectangle(cr, 1, 1, nWidth - 2, nHeight - 2);
    cairo_set_source(cr, pGradient);
    cairo_fill(cr);
    cairo_pattern_destroy(pGradient);
    RoundRectPath(cr, 0, 0, nWidth, nHeight, 3);  // 6x6 corner ellipse
    cairo_set_line_width(cr, 1);
    SetSourceColour(cr, colours.crBorder);
    cairo_stroke(cr);
  }

  // Rows whose key is in hardware (nHardware 1) get the key picture; all other values get the
  // system picture.
  DrawImage(cr, item.nHardware == 1 ? m_pKeyCertImage.get() : m_pSystemCertImage.get(), kIconOffset, kIconOffset,
            kIconSize, kIconSize);
  if (m_pFrameImage) {
    const int nFrame = gdk_pixbuf_get_height(m_pFrameImage.get());
    // The frame is centred vertically and placed the same distance from the left, so a
    // 64-pixel-tall frame lands at (8, 8).
    const int nAt = (kItemHeight - nFrame) / 2;
    DrawImage(cr, m_pFrameImage.get(), nAt, nAt, gdk_pixbuf_get_width(m_pFrameImage.get()), nFrame);
  }

  // A newer system gets a different face and larger sizes: 20 instead of 16 for the name, 18
  // instead of 14 for the other lines.
  const bool bNewer = m_bNewerSystem != FALSE;
  const char* pszFace = bNewer ? "Microsoft YaHei" : "Arial";
  const int nRight = nWidth - kTextRightMargin;
  const COLORREF crBlack = RGB(0, 0, 0);
  // The name line is drawn at y 5 and the issuer, serial and validity lines at 25, 40 and 55. All
  // start at x 80 and share nRight as their right edge.
  DrawTextWithFont(pszFace, cr, item.strName, kTextLeft, 5, nRight, 8, bNewer ? 20 : 16, crBlack);
  const int nSmall = bNewer ? 18 : 14;
  DrawTextWithFont(pszFace, cr, item.strIssuerLine, kTextLeft, 25, nRight, 6, nSmall, crBlack);
  DrawTextWithFont(pszFace, cr, item.strSerialLine, kTextLeft, 40, nRight, 6, nSmall, crBlack);
  DrawTextWithFont(pszFace, cr, item.strValidityLine, kTextLeft, 55, nRight, 6, nSmall, crBlack);
  cairo_restore(cr);
}

gboolean CCertificateList::Draw(GtkWidget* pWidget, cairo_t* cr, CCertificateList* pThis) {
  // Only rows that touch the clip are drawn. With a clip from y 100 to 250, rows 1, 2 and 3 are
  // painted, because row 3's top at 240 is above 250.
  const int nWidth = gtk_widget_get_allocated_width(pWidget);
  double dX0 = 0, dY0 = 0, dX1 = 0, dY1 = 0;
  cairo_clip_extents(cr, &dX0, &dY0, &dX1, &dY1);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  const int nHot = pThis->GetItemUnderCursor();
  const int nFirst = std::max(0, static_cast<int>(dY0) / kItemHeight);
  for (int i = nFirst; i < pThis->GetCount() && i * kItemHeight < dY1; ++i) {
    // Each row is composed off-screen and copied in one step.
    cairo_save(cr);
    cairo_translate(cr, 0, i * kItemHeight);
    cairo_push_group(cr);
    pThis->OnDrawItem(cr, i, nWidth, i == pThis->m_nCurSel, i == nHot);
    cairo_pop_group_to_source(cr);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  // TRUE ends the draw signal here, so no default drawing paints over the rows.
  return TRUE;
}

void CCertificateList::OnMouseMove(double, double y) {
  // Any motion marks the pointer as inside. The hot row is worked out from y at draw time, so this
  // needs no row check.
  m_bTracking = true;
  m_dCursorY = y;
  Invalidate();
}

void CCertificateList::OnMouseLeave() {
  m_bTracking = false;
  m_dCursorY = -1;
  Invalidate();
}

void CCertificateList::OnLButtonDblClk(double, double y) {
  const int nRow = RowAt(y);
  if (nRow < 0) return;  // empty space below the last row opens nothing
  // The viewer gets the toplevel as its parent only when that is really a window; otherwise it
  // opens without a parent.
  GtkWidget* pTop = m_pArea ? gtk_widget_get_toplevel(m_pArea) : nullptr;
  ShowCertificateViewer(pTop && GTK_IS_WINDOW(pTop) ? GTK_WINDOW(pTop) : nullptr, m_vecItems[nRow].pCertContext);
}

gboolean CCertificateList::ButtonPress(GtkWidget* pWidget, GdkEventButton* pEvent, CCertificateList* pThis) {
  // Other buttons are passed on to other handlers.
  if (pEvent->button != GDK_BUTTON_PRIMARY) return FALSE;
  // Taking focus lets arrow keys and Return reach KeyPress afterwards.
  gtk_widget_grab_focus(pWidget);
  pThis->OnMouseMove(pEvent->x, pEvent->y);
  const int nRow = pThis->RowAt(pEvent->y);
  // GTK sends a plain press for each click before the double-press, so the row a double-click
  // opens has already been selected. A click below the last row leaves the selection as it was.
  if (pEvent->type == GDK_BUTTON_PRESS && nRow >= 0) pThis->SetCurSel(nRow);
  if (pEvent->type == GDK_2BUTTON_PRESS) pThis->OnLButtonDblClk(pEvent->x, pEvent->y);
  return TRUE;
}

gboolean CCertificateList::Motion(GtkWidget*, GdkEventMotion* pEvent, CCertificateList* pThis) {
  pThis->OnMouseMove(pEvent->x, pEvent->y);
  // FALSE lets other handlers see the motion too.
  return FALSE;
}

gboolean CCertificateList::Leave(GtkWidget*, GdkEventCrossing*, CCertificateList* pThis) {
  pThis->OnMouseLeave();
  return FALSE;
}

gboolean CCertificateList::KeyPress(GtkWidget*, GdkEventKey* pEvent, CCertificateList* pThis) {
  // With no rows nLast is -1, so Down and End call SetCurSel(-1), and Home's 0 is refused there as
  // out of range. With nothing selected, both Up and Down select row 0.
  const int nLast = pThis->GetCount() - 1;
  switch (pEvent->keyval) {
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up: pThis->SetCurSel(std::max(0, pThis->m_nCurSel - 1)); return TRUE;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down: pThis->SetCurSel(std::min(nLast, pThis->m_nCurSel + 1)); return TRUE;
    case GDK_KEY_Home: pThis->SetCurSel(0); return TRUE;
    case GDK_KEY_End: pThis->SetCurSel(nLast); return TRUE;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
      if (pThis->m_fnActivate) pThis->m_fnActivate();
      return TRUE;
    // Other keys such as Tab return FALSE, so they go on to other handlers.
    default: return FALSE;
  }
}

gboolean CCertificateList::QueryTooltip(GtkWidget*, gint, gint y, gboolean bKeyboard, GtkTooltip* pTooltip,
                                        CCertificateList* pThis) {
  // A tooltip called up by the keyboard follows the selection; one called up by the pointer
  // follows the row under y. FALSE shows no tooltip over empty space, with no selection, or for an
  // empty name.
  const int nRow = bKeyboard ? pThis->m_nCurSel : pThis->RowAt(y);
  if (nRow < 0 || pThis->m_vecItems[nRow].strName.empty()) return FALSE;
  const std::string strName = paxlet::Utf16ToUtf8(pThis->m_vecItems[nRow].strName);
  gtk_tooltip_set_text(pTooltip, strName.c_str());
  return TRUE;
}
