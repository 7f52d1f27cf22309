// The PIN prompt of the token module on the desktop: a shield that dims the
// screen, the PIN dialog over it with its masked entry, the soft keyboard,
// and the message boxes of the login. Built as a library of its own that the
// module loads only when it has to ask, so that applications that never see
// a prompt never load GTK.
#include <dlfcn.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "PinKeys.h"
#include "login/PinTexts.h"

namespace p11 {
namespace {

// Results returned by OrvaPinUiPrompt and passed to the dialog's end callback: 1 for OK, 2 for
// Cancel, and -1 when no prompt could be shown.
constexpr int kResultOk = 1;
constexpr int kResultCancel = 2;
constexpr int kResultNotShown = -1;
// The shield is shown on its own for this long before the PIN dialog opens, unless Enter opens the
// dialog sooner.
constexpr guint kShieldDelayMs = 800;

// An environment setting counts as on for "1" or a case-insensitive "on", "yes" or "true"; any
// other value, or no value, is off.
bool SettingOn(const char* pszName) {
  const char* psz = std::getenv(pszName);
  return psz != nullptr && (std::strcmp(psz, "1") == 0 || g_ascii_strcasecmp(psz, "on") == 0 ||
                            g_ascii_strcasecmp(psz, "yes") == 0 || g_ascii_strcasecmp(psz, "true") == 0);
}

// For automated tests only: ORVA_P11_PIN_TEST_TRACE names a file that
// receives where the soft keys are and which messages were shown, so a test
// can click keys by their labels. Never set in production.
void TestTrace(const std::string& strLine) {
  // Does nothing when the variable is unset or empty. The file is opened in append mode for each
  // line, so the lines of several prompts accumulate.
  const char* pszFile = std::getenv("ORVA_P11_PIN_TEST_TRACE");
  if (pszFile == nullptr || pszFile[0] == '\0') return;
  if (FILE* fp = std::fopen(pszFile, "a")) {
    std::fprintf(fp, "%s\n", strLine.c_str());
    std::fclose(fp);
  }
}

// GTK is started once, without touching the application's locale.
bool EnsureGtk() {
  // -1 means not yet tried, 1 means initialised and 0 means failed. gtk_init_check runs at most
  // once per process, and if GTK already has a display this function returns true without
  // initialising.
  static int nState = -1;
  if (gdk_display_get_default() != nullptr) return true;
  if (nState < 0) {
    gtk_disable_setlocale();
    nState = gtk_init_check(nullptr, nullptr) ? 1 : 0;
  }
  return nState == 1 && gdk_display_get_default() != nullptr;
}

// Builds a path in the directory of the library holding this code, found through dladdr on one of
// its own functions. A library at /a/b/lib.so gives /a/b/<name>. If the library cannot be
// resolved, the bare name is returned and dlopen searches as usual.
std::string FileBesideThisLibrary(const char* pszName) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&EnsureGtk), &info) == 0 || info.dli_fname == nullptr) return pszName;
  std::string strPath = info.dli_fname;
  size_t nSlash = strPath.rfind('/');
  return (nSlash == std::string::npos ? std::string(".") : strPath.substr(0, nSlash)) + "/" + pszName;
}

// The optional hot-key shield library, loaded while the shield is up.
class CShieldHotKey {
 public:
  using InstallFn = void (*)(unsigned long);
  using UninstallFn = void (*)();

  // The library must export the install function or it is closed again. The shield's X11 window id
  // is passed to it, or 0 on other backends or when the window has none yet.
  void Load(GtkWidget* pShield) {
    m_hLib = dlopen(FileBesideThisLibrary("libShieldHotKey.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_hLib == nullptr) return;
    auto pfnInstall = reinterpret_cast<InstallFn>(dlsym(m_hLib, "InstallShieldHotKeyHook"));
    if (pfnInstall == nullptr) {
      Free();
      return;
    }
    m_pfnUninstall = reinterpret_cast<UninstallFn>(dlsym(m_hLib, "UnInstallShieldHotKeyHook"));
    unsigned long ulWindow = 0;
#ifdef GDK_WINDOWING_X11
    GdkWindow* pWindow = gtk_widget_get_window(pShield);
    if (pWindow != nullptr && GDK_IS_X11_WINDOW(pWindow)) ulWindow = gdk_x11_window_get_xid(pWindow);
#endif
    pfnInstall(ulWindow);
    // The library is kept open only when it also offers an uninstall function.
    if (m_pfnUninstall == nullptr) Free();
  }
  // Clears the pointer after use, so the hook is removed at most once. Run calls Uninstall and
  // Free itself, and the destructor covers any early exit.
  void Uninstall() {
    if (m_pfnUninstall != nullptr) m_pfnUninstall();
    m_pfnUninstall = nullptr;
  }
  void Free() {
    m_pfnUninstall = nullptr;
    if (m_hLib != nullptr) dlclose(m_hLib);
    m_hLib = nullptr;
  }
  ~CShieldHotKey() {
    Uninstall();
    Free();
  }

 private:
  void* m_hLib = nullptr;
  UninstallFn m_pfnUninstall = nullptr;
};

// Screen coordinates "x,y" of the widget's centre, used only in trace lines so a test can click by
// position.
std::string Centre(GtkWidget* pWidget, GtkWidget* pWindow) {
  gint nX = 0, nY = 0, nWx = 0, nWy = 0;
  gdk_window_get_origin(gtk_widget_get_window(pWindow), &nX, &nY);
  GtkAllocation a{};
  gtk_widget_get_allocation(pWidget, &a);
  gtk_widget_translate_coordinates(pWidget, pWindow, a.width / 2, a.height / 2, &nWx, &nWy);
  return std::to_string(nX + nWx) + "," + std::to_string(nY + nWy);
}

// Stops whichever signal is being emitted on the instance, which lets one handler block several
// different signals.
void StopSignal(gpointer pInstance) {
  g_signal_stop_emission(pInstance, g_signal_get_invocation_hint(pInstance)->signal_id, 0);
}
// Returning TRUE marks the event as handled, so GTK's default handling does not run.
gboolean Swallow() { return TRUE; }

// The masked entry: the real characters live only in its buffer; the entry
// itself holds one '*' per character, drawn as dots.
class CMySafeEdit {
 public:
  // What the soft keyboard sends: a character, or 8 for Backspace.
  static constexpr char kBackspace = 8;

  CMySafeEdit() = default;
  CMySafeEdit(const CMySafeEdit&) = delete;
  CMySafeEdit& operator=(const CMySafeEdit&) = delete;
  // The grab is released and the typed characters are wiped when the edit is destroyed, so the PIN
  // does not outlive the dialog.
  ~CMySafeEdit() {
    ReleaseGrab();
    m_buffer.Clear();
  }

  // Makes the entry widget; pOnChange runs after every change of the text.
  GtkWidget* Create(GtkWidget* pTopLevel, void (*pfnOnChange)(void*), void* pContext) {
    m_pTopLevel = pTopLevel;
    m_pfnOnChange = pfnOnChange;
    m_pContext = pContext;
    m_pEntry = gtk_entry_new();
    GtkEntry* pEntry = GTK_ENTRY(m_pEntry);
    gtk_entry_set_visibility(pEntry, FALSE);
    gtk_entry_set_invisible_char(pEntry, 0x2022);
    // The entry's limit equals the buffer's capacity, so there is never more mask than buffer;
    // ShowMask's array relies on this bound.
    gtk_entry_set_max_length(pEntry, static_cast<gint>(kPinMaxChars));
    gtk_entry_set_width_chars(pEntry, 16);
    gtk_entry_set_activates_default(pEntry, TRUE);
    // Asks input methods not to raise an on-screen keyboard of their own; the soft keyboard here
    // is the only one.
    gtk_entry_set_input_hints(pEntry, GTK_INPUT_HINT_INHIBIT_OSK);
    gtk_drag_dest_unset(m_pEntry);
    g_signal_connect(m_pEntry, "key-press-event", G_CALLBACK(&CMySafeEdit::OnKey), this);
    g_signal_connect(m_pEntry, "insert-text", G_CALLBACK(&CMySafeEdit::OnInsert), this);
    g_signal_connect(m_pEntry, "delete-text", G_CALLBACK(&CMySafeEdit::OnDelete), this);
    g_signal_connect(m_pEntry, "changed", G_CALLBACK(&CMySafeEdit::OnChanged), this);
    // With these stopped, nothing can be copied out of or pasted into the entry, and overwrite
    // mode never turns on.
    for (const char* pszSignal : {"paste-clipboard", "cut-clipboard", "copy-clipboard", "toggle-overwrite"}) {
      g_signal_connect(m_pEntry, pszSignal, G_CALLBACK(&StopSignal), nullptr);
    }
    // The context menu, mouse selection and drag motion are swallowed; button presses are handled
    // by OnButton.
    g_signal_connect(m_pEntry, "popup-menu", G_CALLBACK(&Swallow), nullptr);
    g_signal_connect(m_pEntry, "button-press-event", G_CALLBACK(&CMySafeEdit::OnButton), this);
    g_signal_connect(m_pEntry, "button-release-event", G_CALLBACK(&Swallow), nullptr);
    g_signal_connect(m_pEntry, "motion-notify-event", G_CALLBACK(&Swallow), nullptr);
    g_signal_connect(m_pEntry, "drag-begin", G_CALLBACK(&StopSignal), nullptr);
    // Gaining the focus takes the keyboard grab and losing it releases the grab.
    g_signal_connect(m_pEntry, "focus-in-event", G_CALLBACK(&CMySafeEdit::OnFocusIn), this);
    g_signal_connect(m_pEntry, "focus-out-event", G_CALLBACK(&CMySafeEdit::OnFocusOut), this);
    return m_pEntry;
  }

  // Focus back to the entry without selecting its text (the next key would
  // replace everything typed so far).
  void Focus() { gtk_entry_grab_focus_without_selecting(GTK_ENTRY(m_pEntry)); }
  bool HasFocus() const { return gtk_widget_has_focus(m_pEntry); }
  bool OkEnabled() const { return m_buffer.OkEnabled(); }
  size_t CopyPin(uint8_t* pbOut, size_t nMax) const { return m_buffer.CopyPin(pbOut, nMax); }
  // Safe to call repeatedly; it only ungrabs the seat it recorded.
  void ReleaseGrab() {
    if (m_pGrabSeat != nullptr) gdk_seat_ungrab(m_pGrabSeat);
    m_pGrabSeat = nullptr;
  }

  // A character from the soft keyboard (kBackspace deletes).
  void OnSoftChar(char c) {
    // Backspace and Insert act on the sorted selection and return the new caret, which ShowMask
    // places after redrawing the mask.
    size_t nStart = 0, nEnd = 0;
    Selection(nStart, nEnd);
    ShowMask(c == kBackspace ? m_buffer.Backspace(nStart, nEnd) : m_buffer.Insert(nStart, nEnd, c));
    Focus();
  }

 private:
  // With no selection both ends are the caret, so typing at caret 3 in "****" gives the range
  // [3,3]. GTK may report the bounds in either order, so they are sorted.
  void Selection(size_t& nStart, size_t& nEnd) const {
    gint s = 0, e = 0;
    if (!gtk_editable_get_selection_bounds(GTK_EDITABLE(m_pEntry), &s, &e)) {
      s = e = gtk_editable_get_position(GTK_EDITABLE(m_pEntry));
    }
    nStart = static_cast<size_t>(s < e ? s : e);
    nEnd = static_cast<size_t>(s < e ? e : s);
  }

  // Redraws the entry as one '*' per buffered character. m_bSelfEdit lets OnInsert accept this
  // text and stops OnDelete from mirroring the deletion that set_text makes into the buffer.
  void ShowMask(size_t nCaret) {
    char szMask[kPinMaxChars + 1];
    size_t n = m_buffer.Size();
    // n is at most kPinMaxChars because the buffer was built with that capacity, so the mask and
    // its terminator fit in szMask.
    std::memset(szMask, '*', n);
    szMask[n] = '\0';
    m_bSelfEdit = true;
    gtk_entry_set_text(GTK_ENTRY(m_pEntry), szMask);
    gtk_editable_set_position(GTK_EDITABLE(m_pEntry), static_cast<gint>(nCaret));
    m_bSelfEdit = false;
  }

  // A left click only moves the focus to the entry. Every button press is consumed, so the mouse
  // can neither select text nor place the caret.
  static gboolean OnButton(GtkWidget*, GdkEventButton* pEvent, CMySafeEdit* self) {
    if (pEvent->type == GDK_BUTTON_PRESS && pEvent->button == GDK_BUTTON_PRIMARY) self->Focus();
    return TRUE;
  }

  // Text reaches the entry only from here: input methods, drops and
  // anything else that would put visible characters there are refused.
  static void OnInsert(GtkEditable* pEditable, gchar*, gint, gint*, CMySafeEdit* self) {
    // Since this refuses the entry's own typing as well, OnKey must handle every key that would
    // print a character.
    if (!self->m_bSelfEdit) g_signal_stop_emission_by_name(pEditable, "insert-text");
  }
  // A deletion the entry makes itself (a key binding not caught here) is
  // mirrored, so the buffer always holds one character per mask character.
  static void OnDelete(GtkEditable*, gint nStart, gint nEnd, CMySafeEdit* self) {
    if (self->m_bSelfEdit) return;
    // A negative end means "to the end of the text", which is mapped to the buffer's size.
    size_t nTo = nEnd < 0 ? self->m_buffer.Size() : static_cast<size_t>(nEnd);
    self->m_buffer.Backspace(static_cast<size_t>(nStart), nTo);
  }
  static void OnChanged(GtkEditable*, CMySafeEdit* self) {
    // Runs after every change, including ShowMask's own, so the OK button's state always follows
    // the buffer.
    if (self->m_pfnOnChange != nullptr) self->m_pfnOnChange(self->m_pContext);
  }

  static gboolean OnKey(GtkWidget*, GdkEventKey* pEvent, CMySafeEdit* self) {
    // The key's own symbol without Shift; Num Lock on for the lookup so the
    // keypad keys name their digits whatever the lock's state.
    guint uKeyval = pEvent->keyval;
    GdkKeymap* pKeymap = gdk_keymap_get_for_display(gdk_window_get_display(pEvent->window));
    guint uBase = 0;
    if (gdk_keymap_translate_keyboard_state(pKeymap, pEvent->hardware_keycode, GDK_MOD2_MASK, pEvent->group, &uBase,
                                            nullptr, nullptr, nullptr)) {
      // If the lookup fails, the event's own keyval is kept.
      uKeyval = uBase;
    }
    // Capital keysyms are lowered so the table sees a single symbol per key; Shift and Caps Lock
    // reach it separately through the modifiers.
    if (uKeyval >= GDK_KEY_A && uKeyval <= GDK_KEY_Z) uKeyval = gdk_keyval_to_lower(uKeyval);
    KeyModifiers modifiers{};
    modifiers.bShift = (pEvent->state & GDK_SHIFT_MASK) != 0;
    modifiers.bCapsLock = (pEvent->state & GDK_LOCK_MASK) != 0;
    modifiers.bNumLock = (pEvent->state & GDK_MOD2_MASK) != 0;
    modifiers.bCtrl = (pEvent->state & GDK_CONTROL_MASK) != 0;
    // Insert, Backspace and Delete edit the buffer here and are consumed, and Swallow is consumed
    // as well. Pass falls through to the check below.
    const KeyResult result = MapPinKey(uKeyval, modifiers);
    size_t nStart = 0, nEnd = 0;
    switch (result.action) {
      case KeyAction::Insert:
        self->Selection(nStart, nEnd);
        self->ShowMask(self->m_buffer.Insert(nStart, nEnd, result.ch));
        return TRUE;
      case KeyAction::Backspace:
        self->Selection(nStart, nEnd);
        self->ShowMask(self->m_buffer.Backspace(nStart, nEnd));
        return TRUE;
      case KeyAction::Delete:
        self->Selection(nStart, nEnd);
        self->ShowMask(self->m_buffer.Delete(nStart, nEnd));
        return TRUE;
      case KeyAction::Swallow: return TRUE;
      case KeyAction::Pass: break;
    }
    // Keys that would print something the table does not know never reach
    // the entry (the buffer would no longer match what it shows).
    const gunichar uc = gdk_keyval_to_unicode(pEvent->keyval);
    // A passed key that would produce a printable character is consumed. A key with no character
    // or with a control character goes on to GTK and the entry's default handling.
    return uc >= 0x20 && uc != 0x7F ? TRUE : FALSE;
  }

  // While the entry has the focus no other client sees the keyboard.
  static gboolean OnFocusIn(GtkWidget*, GdkEventFocus*, CMySafeEdit* self) {
    // Any earlier grab is dropped first, so at most one grab is held. If the grab fails the entry
    // still works, and the trace records grab=0.
    self->ReleaseGrab();
    GdkWindow* pWindow = gtk_widget_get_window(self->m_pTopLevel);
    GdkSeat* pSeat = gdk_display_get_default_seat(gdk_window_get_display(pWindow));
    if (gdk_seat_grab(pSeat, pWindow, GDK_SEAT_CAPABILITY_KEYBOARD, TRUE, nullptr, nullptr, nullptr, nullptr) ==
        GDK_GRAB_SUCCESS) {
      self->m_pGrabSeat = pSeat;
    }
    TestTrace(std::string("entry-focus grab=") + (self->m_pGrabSeat != nullptr ? "1" : "0"));
    // FALSE lets GTK's own focus handling run as well.
    return FALSE;
  }
  static gboolean OnFocusOut(GtkWidget*, GdkEventFocus*, CMySafeEdit* self) {
    self->ReleaseGrab();
    return FALSE;
  }

  GtkWidget* m_pTopLevel = nullptr;
  GtkWidget* m_pEntry = nullptr;
  GdkSeat* m_pGrabSeat = nullptr;
  void (*m_pfnOnChange)(void*) = nullptr;
  void* m_pContext = nullptr;
  CPinBuffer m_buffer{kPinMaxChars};
  // True only while ShowMask rewrites the entry.
  bool m_bSelfEdit = false;
};

// The soft keyboard: 36 keys in a shuffled order, Shift and Backspace. It
// never takes the focus; its keys type into the masked entry.
class CSoftKBDlg {
 public:
  // m_edit is a reference, so the edit must outlive the keyboard. CPINInputDlg declares its edit
  // before its keyboard and resets the keyboard first in its destructor.
  CSoftKBDlg(GtkWidget* pOwner, CMySafeEdit& edit) : m_pOwner(pOwner), m_edit(edit) {}
  CSoftKBDlg(const CSoftKBDlg&) = delete;
  CSoftKBDlg& operator=(const CSoftKBDlg&) = delete;
  ~CSoftKBDlg() { Destroy(); }

  // False when the random source failed: no keyboard in a known order.
  bool Create() {
    // If the shuffle fails, no window is made; CPINInputDlg::Create then fails and the prompt ends
    // as not shown.
    if (!ShuffleSoftKeys(m_permutation)) return false;
    m_pWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* pWindow = GTK_WINDOW(m_pWindow);
    gtk_window_set_title(pWindow, PinText(TEXT_SOFT_KEYBOARD));
    gtk_window_set_transient_for(pWindow, GTK_WINDOW(m_pOwner));
    gtk_window_set_resizable(pWindow, FALSE);
    // The keyboard never takes the focus, so the entry keeps both the focus and its keyboard grab
    // while keys are clicked.
    gtk_window_set_accept_focus(pWindow, FALSE);
    gtk_window_set_focus_on_map(pWindow, FALSE);
    gtk_window_set_keep_above(pWindow, TRUE);
    gtk_window_set_type_hint(pWindow, GDK_WINDOW_TYPE_HINT_UTILITY);
    // A group of its own: the modal PIN dialog blocks the shield, not the
    // keyboard that types into it.
    GtkWindowGroup* pGroup = gtk_window_group_new();
    gtk_window_group_add_window(pGroup, pWindow);
    g_object_unref(pGroup);
    // Nearly opaque: 252 of 255.
    gtk_widget_set_opacity(m_pWindow, 252.0 / 255.0);
    // Closing the keyboard only hides it (see OnDeleteEvent), so Toggle can show it again.
    g_signal_connect(m_pWindow, "delete-event", G_CALLBACK(&CSoftKBDlg::OnDeleteEvent), nullptr);
    g_signal_connect(m_pWindow, "map-event", G_CALLBACK(&CSoftKBDlg::OnMapped), this);

    GtkCssProvider* pCss = gtk_css_provider_new();
    gtk_css_provider_load_from_data(pCss,
                                    "button { font-family: \"微软雅黑\"; font-size: 13pt; padding: 2px 4px;"
                                    " min-width: 30px; min-height: 30px; }",
                                    -1, nullptr);
    GtkWidget* pGrid = gtk_grid_new();
    gtk_container_set_border_width(GTK_CONTAINER(pGrid), 6);
    gtk_grid_set_row_spacing(GTK_GRID(pGrid), 3);
    gtk_grid_set_column_spacing(GTK_GRID(pGrid), 3);
    gtk_container_add(GTK_CONTAINER(m_pWindow), pGrid);
    // The buttons cannot take the focus either, so clicking them leaves the focus in the entry.
    auto style = [&](GtkWidget* pButton) {
      gtk_widget_set_focus_on_click(pButton, FALSE);
      gtk_widget_set_can_focus(pButton, FALSE);
      gtk_style_context_add_provider(gtk_widget_get_style_context(pButton), GTK_STYLE_PROVIDER(pCss),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      return pButton;
    };
    // Rows of ten, ten, eight and eight keys; Shift and Backspace at the
    // right of the two short rows.
    for (size_t i = 0; i < kSoftKeyCount; ++i) {
      m_apKeys[i] = style(gtk_button_new_with_label(""));
      g_object_set_data(G_OBJECT(m_apKeys[i]), "key-index", GINT_TO_POINTER(static_cast<int>(i)));
      g_signal_connect(m_apKeys[i], "clicked", G_CALLBACK(&CSoftKBDlg::OnKey), this);
      const int n = static_cast<int>(i);
      // Index 25 goes to row 2, column 5, and index 30 to row 3, column 2. Rows 2 and 3 hold only
      // eight keys, which leaves columns 8 and 9 free for Shift and Backspace, two cells wide.
      const int nRow = n < 10 ? 0 : n < 20 ? 1 : n < 28 ? 2 : 3;
      const int nCol = n < 10 ? n : n < 20 ? n - 10 : n < 28 ? n - 20 : n - 28;
      gtk_grid_attach(GTK_GRID(pGrid), m_apKeys[i], nCol, nRow, 1, 1);
    }
    m_pShiftKey = style(gtk_toggle_button_new_with_label("Shift"));
    g_signal_connect(m_pShiftKey, "toggled", G_CALLBACK(&CSoftKBDlg::OnShift), this);
    gtk_grid_attach(GTK_GRID(pGrid), m_pShiftKey, 8, 2, 2, 1);
    m_pBackspace = style(gtk_button_new_with_label("Backspace"));
    g_signal_connect(m_pBackspace, "clicked", G_CALLBACK(&CSoftKBDlg::OnBackspace), this);
    gtk_grid_attach(GTK_GRID(pGrid), m_pBackspace, 8, 3, 2, 1);
    // The provider is released here because every button's style context already holds it.
    g_object_unref(pCss);
    m_bShift = false;
    // The keys start labelled without Shift.
    Label();
    gtk_widget_show_all(pGrid);
    return true;
  }

  // Safe to call twice, since the pointer is cleared after the window is destroyed.
  void Destroy() {
    if (m_pWindow != nullptr) gtk_widget_destroy(m_pWindow);
    m_pWindow = nullptr;
  }

  // Shows the keyboard if hidden, hides it if shown.
  void Toggle() {
    // Does nothing when Create failed or after Destroy, as happens once the dialog is cancelled.
    if (m_pWindow == nullptr) return;
    if (gtk_widget_get_visible(m_pWindow)) {
      gtk_widget_hide(m_pWindow);
      return;
    }
    // At the owner's right edge, a little below its top...
    gint nX = 0, nY = 0, nWidth = 0, nHeight = 0;
    gtk_window_get_position(GTK_WINDOW(m_pOwner), &nX, &nY);
    gtk_window_get_size(GTK_WINDOW(m_pOwner), &nWidth, &nHeight);
    // With the owner at (500,300) and 400 pixels wide, the keyboard goes to (870,410) before
    // clamping.
    gint nKx = nX + nWidth - 30, nKy = nY + 110;
    // ... but always whole on the owner's monitor.
    GtkRequisition size{};
    gtk_widget_get_preferred_size(m_pWindow, nullptr, &size);
    GdkMonitor* pMonitor =
        gdk_display_get_monitor_at_window(gtk_widget_get_display(m_pOwner), gtk_widget_get_window(m_pOwner));
    if (pMonitor != nullptr) {
      GdkRectangle area{};
      gdk_monitor_get_workarea(pMonitor, &area);
      // The right and bottom edges are clamped first and the left and top edges last, so a
      // keyboard larger than the work area keeps its top-left corner visible.
      if (nKx + size.width > area.x + area.width) nKx = area.x + area.width - size.width;
      if (nKy + size.height > area.y + area.height) nKy = area.y + area.height - size.height;
      if (nKx < area.x) nKx = area.x;
      if (nKy < area.y) nKy = area.y;
    }
    gtk_window_move(GTK_WINDOW(m_pWindow), nKx, nKy);
    gtk_widget_show(m_pWindow);
  }

 private:
  // Each button's label comes from its slot in the shuffled order and the current Shift state.
  void Label() {
    for (size_t i = 0; i < kSoftKeyCount; ++i) {
      const char szLabel[2] = {SoftKeyChar(m_permutation[i], m_bShift), '\0'};
      gtk_button_set_label(GTK_BUTTON(m_apKeys[i]), szLabel);
    }
  }

  // Runs only while the window is mapped, because Centre needs real positions. Each key is traced
  // as label:x,y.
  void TraceKeys() {
    if (m_pWindow == nullptr || !gtk_widget_get_mapped(m_pWindow)) return;
    std::string strLine = "keys";
    for (size_t i = 0; i < kSoftKeyCount; ++i) {
      strLine +=
          std::string(" ") + gtk_button_get_label(GTK_BUTTON(m_apKeys[i])) + ":" + Centre(m_apKeys[i], m_pWindow);
    }
    strLine += " Shift:" + Centre(m_pShiftKey, m_pWindow) + " Backspace:" + Centre(m_pBackspace, m_pWindow);
    TestTrace(strLine);
  }

  // FALSE lets the map event continue as usual.
  static gboolean OnMapped(GtkWidget*, GdkEvent*, CSoftKBDlg* self) {
    self->TraceKeys();
    return FALSE;
  }
  // TRUE stops the window from being destroyed; it is only hidden.
  static gboolean OnDeleteEvent(GtkWidget* pWidget, GdkEvent*, gpointer) {
    gtk_widget_hide(pWidget);
    return TRUE;
  }
  // The slot index stored at Create picks the permutation entry, which with the Shift state gives
  // the character sent to the entry.
  static void OnKey(GtkButton* pButton, CSoftKBDlg* self) {
    const int nIndex = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(pButton), "key-index"));
    self->m_edit.OnSoftChar(SoftKeyChar(self->m_permutation[static_cast<size_t>(nIndex)], self->m_bShift));
  }
  static void OnBackspace(GtkButton*, CSoftKBDlg* self) { self->m_edit.OnSoftChar(CMySafeEdit::kBackspace); }
  // Shift changes the letters' case; every key keeps its place.
  static void OnShift(GtkToggleButton* pButton, CSoftKBDlg* self) {
    self->m_bShift = gtk_toggle_button_get_active(pButton);
    self->Label();
    self->TraceKeys();
    // Toggling Shift does not end the typing; the focus goes straight back to the entry.
    self->m_edit.Focus();
  }

  GtkWidget* m_pOwner;
  CMySafeEdit& m_edit;
  GtkWidget* m_pWindow = nullptr;
  GtkWidget* m_pShiftKey = nullptr;
  GtkWidget* m_pBackspace = nullptr;
  std::array<GtkWidget*, kSoftKeyCount> m_apKeys{};
  std::array<int, kSoftKeyCount> m_permutation{};
  bool m_bShift = false;
};

// The PIN dialog over the shield: label, masked entry, the soft keyboard's
// button, OK and Cancel.
class CPINInputDlg {
 public:
  // pfnEnd(pContext, result) is called once, with 1 after OK, 2 after Cancel.
  CPINInputDlg(void (*pfnEnd)(void*, int), void* pContext) : m_pfnEnd(pfnEnd), m_pContext(pContext) {}
  CPINInputDlg(const CPINInputDlg&) = delete;
  CPINInputDlg& operator=(const CPINInputDlg&) = delete;
  // The grab is released and the keyboard destroyed before the dialog's own window; m_edit's
  // destructor then wipes the buffer.
  ~CPINInputDlg() {
    m_edit.ReleaseGrab();
    m_pKeyboard.reset();
    if (m_pWindow != nullptr) gtk_widget_destroy(m_pWindow);
  }

  bool Create(GtkWidget* pShield) {
    m_pWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* pWindow = GTK_WINDOW(m_pWindow);
    gtk_window_set_title(pWindow, PinText(TEXT_PIN_TITLE));
    gtk_window_set_transient_for(pWindow, GTK_WINDOW(pShield));
    // Modal and transient for the shield, so it stays above the shield and is centred on it.
    gtk_window_set_modal(pWindow, TRUE);
    gtk_window_set_position(pWindow, GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_window_set_resizable(pWindow, FALSE);
    gtk_window_set_keep_above(pWindow, TRUE);
    gtk_widget_set_opacity(m_pWindow, 252.0 / 255.0);
    g_signal_connect(m_pWindow, "delete-event", G_CALLBACK(&CPINInputDlg::OnDeleteEvent), this);
    // Escape anywhere in the dialog cancels.
    g_signal_connect(m_pWindow, "key-press-event", G_CALLBACK(&CPINInputDlg::OnKey), this);

    GtkWidget* pGrid = gtk_grid_new();
    gtk_container_set_border_width(GTK_CONTAINER(pGrid), 10);
    gtk_grid_set_row_spacing(GTK_GRID(pGrid), 10);
    gtk_grid_set_column_spacing(GTK_GRID(pGrid), 8);
    gtk_container_add(GTK_CONTAINER(m_pWindow), pGrid);

    GtkWidget* pLabel = gtk_label_new(PinText(TEXT_PIN_LABEL));
    gtk_widget_set_halign(pLabel, GTK_ALIGN_START);
    gtk_grid_attach(GTK_GRID(pGrid), pLabel, 0, 0, 1, 1);
    // The entry's change callback gets this dialog as its context.
    GtkWidget* pEntry = m_edit.Create(m_pWindow, &CPINInputDlg::OnEditChanged, this);
    gtk_widget_set_hexpand(pEntry, TRUE);
    gtk_grid_attach(GTK_GRID(pGrid), pEntry, 1, 0, 1, 1);

    // The soft keyboard's button: hidden and disabled unless the setting asks.
    m_pToggle = gtk_button_new_with_label("\u2328");
    gtk_widget_set_focus_on_click(m_pToggle, FALSE);
    g_signal_connect(m_pToggle, "clicked", G_CALLBACK(&CPINInputDlg::OnToggle), this);
    gtk_grid_attach(GTK_GRID(pGrid), m_pToggle, 2, 0, 1, 1);
    const bool bKeyboard = SettingOn("ORVA_P11_SOFT_KEYBOARD");
    gtk_widget_set_sensitive(m_pToggle, bKeyboard);
    // no_show_all keeps show_all below from revealing the button when the setting is off.
    gtk_widget_set_no_show_all(m_pToggle, !bKeyboard);

    GtkWidget* pButtons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(pButtons), GTK_BUTTONBOX_CENTER);
    gtk_box_set_spacing(GTK_BOX(pButtons), 16);
    m_pOk = gtk_button_new_with_label(PinText(TEXT_OK));
    GtkWidget* pCancel = gtk_button_new_with_label(PinText(TEXT_CANCEL));
    gtk_widget_set_can_default(m_pOk, TRUE);
    // OK starts disabled; OnEditChanged enables it only while the buffer reports OkEnabled.
    gtk_widget_set_sensitive(m_pOk, FALSE);
    g_signal_connect(m_pOk, "clicked", G_CALLBACK(&CPINInputDlg::OnOk), this);
    g_signal_connect(pCancel, "clicked", G_CALLBACK(&CPINInputDlg::OnCancel), this);
    gtk_container_add(GTK_CONTAINER(pButtons), m_pOk);
    gtk_container_add(GTK_CONTAINER(pButtons), pCancel);
    gtk_grid_attach(GTK_GRID(pGrid), pButtons, 0, 1, 3, 1);
    // As the default widget, OK is activated by Enter in the entry, because the entry activates
    // the default.
    gtk_window_set_default(pWindow, m_pOk);

    m_pKeyboard = std::make_unique<CSoftKBDlg>(m_pWindow, m_edit);
    // The keyboard is made up front but stays hidden until toggled; if it cannot be made, the
    // dialog is never shown.
    if (!m_pKeyboard->Create()) return false;
    g_signal_connect(m_pWindow, "map-event", G_CALLBACK(&CPINInputDlg::OnMapped), this);
    gtk_widget_show_all(m_pWindow);
    gtk_window_present(pWindow);
    // Focusing the entry here also takes the keyboard grab through OnFocusIn.
    m_edit.Focus();
    return true;
  }

  size_t CopyPin(uint8_t* pbOut, size_t nMax) const { return m_edit.CopyPin(pbOut, nMax); }

 private:
  // The callback pointer is cleared before the call, so the dialog reports at most one result even
  // if OK and Cancel both arrive.
  void End(int nResult) {
    m_edit.ReleaseGrab();
    if (m_pfnEnd != nullptr) {
      auto pfnEnd = m_pfnEnd;
      m_pfnEnd = nullptr;
      pfnEnd(m_pContext, nResult);
    }
  }

  static void OnEditChanged(void* pContext) {
    auto* self = static_cast<CPINInputDlg*>(pContext);
    const bool bOk = self->m_edit.OkEnabled();
    gtk_widget_set_sensitive(self->m_pOk, bOk);
    // While OK is disabled, the focus is pulled back to the entry if it is elsewhere.
    if (!bOk && !self->m_edit.HasFocus()) self->m_edit.Focus();
  }
  static gboolean OnMapped(GtkWidget*, GdkEvent*, CPINInputDlg* self) {
    TestTrace("dialog ok:" + Centre(self->m_pOk, self->m_pWindow) +
              (gtk_widget_get_visible(self->m_pToggle) ? " toggle:" + Centre(self->m_pToggle, self->m_pWindow) : ""));
    return FALSE;
  }
  static gboolean OnKey(GtkWidget*, GdkEventKey* pEvent, CPINInputDlg* self) {
    if (pEvent->keyval != GDK_KEY_Escape) return FALSE;
    OnCancel(nullptr, self);
    return TRUE;
  }
  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, CPINInputDlg* self) {
    OnCancel(nullptr, self);
    return TRUE;
  }
  static void OnOk(GtkButton*, CPINInputDlg* self) {
    // The buffer is checked again at click time, so OK never ends the dialog unless the buffer
    // allows it.
    if (self->m_edit.OkEnabled()) self->End(kResultOk);
  }
  static void OnCancel(GtkButton*, CPINInputDlg* self) {
    // Only the keyboard's window is destroyed here; the object remains, and Toggle then does
    // nothing.
    if (self->m_pKeyboard) self->m_pKeyboard->Destroy();
    self->End(kResultCancel);
  }
  static void OnToggle(GtkButton*, CPINInputDlg* self) {
    if (self->m_pKeyboard) self->m_pKeyboard->Toggle();
    self->m_edit.Focus();
  }

  void (*m_pfnEnd)(void*, int);
  void* m_pContext;
  GtkWidget* m_pWindow = nullptr;
  GtkWidget* m_pOk = nullptr;
  GtkWidget* m_pToggle = nullptr;
  CMySafeEdit m_edit;
  std::unique_ptr<CSoftKBDlg> m_pKeyboard;
};

// The screen shield: dims the primary monitor and, after a short delay,
// opens the PIN dialog over it. One per prompt.
class CClockFullScreen {
 public:
  // The shield runs its own main loop; Run blocks inside it until End quits it.
  CClockFullScreen() : m_pLoop(g_main_loop_new(nullptr, FALSE)) {}
  CClockFullScreen(const CClockFullScreen&) = delete;
  CClockFullScreen& operator=(const CClockFullScreen&) = delete;
  ~CClockFullScreen() {
    // The pending timer is removed so OnTimer cannot run on a destroyed object.
    if (m_nTimer != 0) g_source_remove(m_nTimer);
    // The dialog, whose windows are transient for the shield, goes before the shield window.
    m_pDialog.reset();
    if (m_pWindow != nullptr) gtk_widget_destroy(m_pWindow);
    if (m_pBackground != nullptr) g_object_unref(m_pBackground);
    g_main_loop_unref(m_pLoop);
    // Let the windows really go away before the login goes on.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

  // Order: shield, hot-key hook, delay timer, then the loop. *pnLen stays 0 unless the result is
  // OK, and the hook is removed before the PIN is copied.
  int Run(uint8_t* pbPin, size_t nMax, size_t* pnLen) {
    *pnLen = 0;
    Create();
    m_hotKey.Load(m_pWindow);
    m_nTimer = g_timeout_add(kShieldDelayMs, &CClockFullScreen::OnTimer, this);
    g_main_loop_run(m_pLoop);
    m_hotKey.Uninstall();
    // Copies at most nMax bytes and reports how many were written.
    if (m_nResult == kResultOk && m_pDialog) *pnLen = m_pDialog->CopyPin(pbPin, nMax);
    m_pDialog.reset();  // wipes the typed characters
    m_hotKey.Free();
    return m_nResult;
  }

 private:
  void Create() {
    GdkDisplay* pDisplay = gdk_display_get_default();
    GdkMonitor* pMonitor = gdk_display_get_primary_monitor(pDisplay);
    // The primary monitor, or else the first one; if there is neither, 800x600 at the origin.
    if (pMonitor == nullptr) pMonitor = gdk_display_get_monitor(pDisplay, 0);
    GdkRectangle area{0, 0, 800, 600};
    if (pMonitor != nullptr) gdk_monitor_get_geometry(pMonitor, &area);
    m_pWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* pWindow = GTK_WINDOW(m_pWindow);
    gtk_window_set_decorated(pWindow, FALSE);
    gtk_window_set_skip_taskbar_hint(pWindow, TRUE);
    gtk_window_set_keep_above(pWindow, TRUE);
    gtk_window_set_resizable(pWindow, FALSE);
    gtk_window_move(pWindow, area.x, area.y);
    gtk_window_set_default_size(pWindow, area.width, area.height);
    // The size request pins the window to the full monitor size.
    gtk_widget_set_size_request(m_pWindow, area.width, area.height);
    gtk_widget_set_app_paintable(m_pWindow, TRUE);
    GdkScreen* pScreen = gtk_widget_get_screen(m_pWindow);
    // With a compositor, the RGBA visual lets OnDraw's translucent black dim the live desktop.
    if (gdk_screen_is_composited(pScreen) && gdk_screen_get_rgba_visual(pScreen) != nullptr) {
      gtk_widget_set_visual(m_pWindow, gdk_screen_get_rgba_visual(pScreen));
    } else {
      // Without a compositor a window cannot be translucent: show what was
      // on the screen, dimmed, instead.
      m_pBackground =
          gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x, area.y, area.width, area.height);
    }
    g_signal_connect(m_pWindow, "draw", G_CALLBACK(&CClockFullScreen::OnDraw), this);
    g_signal_connect(m_pWindow, "key-press-event", G_CALLBACK(&CClockFullScreen::OnKey), this);
    g_signal_connect(m_pWindow, "delete-event", G_CALLBACK(&CClockFullScreen::OnDeleteEvent), this);
    gtk_widget_show_all(m_pWindow);
    gtk_window_present(pWindow);
  }

  static gboolean OnDraw(GtkWidget*, cairo_t* cr, CClockFullScreen* self) {
    // SOURCE replaces the window's contents, alpha included. With a screenshot, it is painted
    // first and the black is then laid OVER it to darken it.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (self->m_pBackground != nullptr) {
      gdk_cairo_set_source_pixbuf(cr, self->m_pBackground, 0, 0);
      cairo_paint(cr);
      cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    }
    // Black at 127 of 255 alpha, about half.
    cairo_set_source_rgba(cr, 0, 0, 0, 127.0 / 255.0);
    cairo_paint(cr);
    return TRUE;
  }

  // Before the PIN dialog opens: Escape ends the prompt as Cancel; Enter
  // opens the dialog at once (it never hands an empty PIN to the key).
  static gboolean OnKey(GtkWidget*, GdkEventKey* pEvent, CClockFullScreen* self) {
    // Once the dialog exists this handler stands aside and lets the key through.
    if (self->m_pDialog) return FALSE;
    if (pEvent->keyval == GDK_KEY_Escape) {
      self->End(kResultCancel);
    } else if (pEvent->keyval == GDK_KEY_Return || pEvent->keyval == GDK_KEY_KP_Enter) {
      self->OpenDialog();
    }
    return TRUE;
  }
  static gboolean OnTimer(gpointer pData) {
    auto* self = static_cast<CClockFullScreen*>(pData);
    // Cleared first so OpenDialog does not remove the source that is being dispatched;
    // G_SOURCE_REMOVE ends it.
    self->m_nTimer = 0;
    self->OpenDialog();
    return G_SOURCE_REMOVE;
  }
  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, CClockFullScreen* self) {
    self->End(kResultCancel);
    return TRUE;
  }
  // The dialog's result becomes the shield's result.
  static void OnDialogEnd(void* pContext, int nResult) { static_cast<CClockFullScreen*>(pContext)->End(nResult); }

  void OpenDialog() {
    // At most one dialog per prompt, and none after End. The timer is cancelled when Enter opens
    // the dialog early.
    if (m_pDialog || m_bEnded) return;
    if (m_nTimer != 0) {
      g_source_remove(m_nTimer);
      m_nTimer = 0;
    }
    m_pDialog = std::make_unique<CPINInputDlg>(&CClockFullScreen::OnDialogEnd, this);
    // If the dialog cannot be built, the prompt ends as not shown.
    if (!m_pDialog->Create(m_pWindow)) End(kResultNotShown);
  }

  void End(int nResult) {
    // The first End wins, and later calls such as a delete after Cancel are ignored.
    if (m_bEnded) return;
    m_bEnded = true;
    m_nResult = nResult;
    g_main_loop_quit(m_pLoop);
  }

  GMainLoop* m_pLoop;
  GtkWidget* m_pWindow = nullptr;
  GdkPixbuf* m_pBackground = nullptr;
  std::unique_ptr<CPINInputDlg> m_pDialog;
  CShieldHotKey m_hotKey;
  guint m_nTimer = 0;
  // Cancel unless End records another result.
  int m_nResult = kResultCancel;
  bool m_bEnded = false;
};

}  // namespace
}  // namespace p11

// The two entry points the module looks up after loading this library.
extern "C" __attribute__((visibility("default"))) int OrvaPinUiPrompt(unsigned char* pbPin, size_t nMax,
                                                                      size_t* pnLen) {
  // Null pointers give "not shown"; otherwise *pnLen is cleared before anything else runs.
  if (pbPin == nullptr || pnLen == nullptr) return p11::kResultNotShown;
  *pnLen = 0;
  // Any exception becomes "not shown", so none crosses the C boundary.
  try {
    if (!p11::EnsureGtk()) return p11::kResultNotShown;
    // The shield's destructor runs before the result is returned and processes pending events, so
    // its windows are gone by then.
    p11::CClockFullScreen shield;
    return shield.Run(pbPin, nMax, pnLen);
  } catch (...) {
    return p11::kResultNotShown;
  }
}

// Shows pszText in a modal box with a single OK button and returns once it is closed. It does
// nothing for null text or when no display is available.
extern "C" __attribute__((visibility("default"))) void OrvaPinUiShowError(const char* pszText) {
  if (pszText == nullptr) return;
  try {
    if (!p11::EnsureGtk()) return;
    GtkWidget* pBox =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s", pszText);
    gtk_dialog_add_button(GTK_DIALOG(pBox), p11::PinText(p11::TEXT_OK), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(pBox), GTK_RESPONSE_OK);
    gtk_window_set_title(GTK_WINDOW(pBox), p11::PinText(p11::TEXT_ERROR_CAPTION));
    gtk_window_set_keep_above(GTK_WINDOW(pBox), TRUE);
    gtk_window_set_position(GTK_WINDOW(pBox), GTK_WIN_POS_CENTER);
    gchar* pszShown = nullptr;
    // The text is read back from the dialog itself for the trace line.
    g_object_get(pBox, "text", &pszShown, nullptr);
    p11::TestTrace(std::string("message ") + (pszShown != nullptr ? pszShown : ""));
    g_free(pszShown);
    // gtk_dialog_run blocks in its own loop until the box gets a response or is closed.
    gtk_dialog_run(GTK_DIALOG(pBox));
    gtk_widget_destroy(pBox);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  } catch (...) {
  }
}
