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
#include <string>

#include "PinKeys.h"
#include "login/PinTexts.h"

namespace p11 {
namespace {

constexpr int kResultOk = 1;
constexpr int kResultCancel = 2;
constexpr int kResultNotShown = -1;
constexpr guint kShieldDelayMs = 800;

bool SettingOn(const char* pszName) {
  const char* psz = std::getenv(pszName);
  return psz != nullptr && (std::strcmp(psz, "1") == 0 || g_ascii_strcasecmp(psz, "on") == 0 ||
                            g_ascii_strcasecmp(psz, "yes") == 0 || g_ascii_strcasecmp(psz, "true") == 0);
}

// For automated tests only: ORVA_P11_PIN_TEST_TRACE names a file that
// receives where the soft keys are and which messages were shown, so a test
// can click keys by their labels. Never set in production.
void TestTrace(const std::string& strLine) {
  const char* pszFile = std::getenv("ORVA_P11_PIN_TEST_TRACE");
  if (pszFile == nullptr || pszFile[0] == '\0') return;
  if (FILE* fp = std::fopen(pszFile, "a")) {
    std::fprintf(fp, "%s\n", strLine.c_str());
    std::fclose(fp);
  }
}

// GTK is started once, without touching the application's locale.
bool EnsureGtk() {
  static int nState = -1;
  if (gdk_display_get_default() != nullptr) return true;
  if (nState < 0) {
    gtk_disable_setlocale();
    nState = gtk_init_check(nullptr, nullptr) ? 1 : 0;
  }
  return nState == 1 && gdk_display_get_default() != nullptr;
}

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
    if (m_pfnUninstall == nullptr) Free();
  }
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

// One prompt: shield, PIN dialog, masked entry and soft keyboard.
class CPinPrompt {
 public:
  CPinPrompt() : m_pLoop(g_main_loop_new(nullptr, FALSE)) {}
  ~CPinPrompt() {
    ReleaseGrab();
    if (m_nTimer != 0) g_source_remove(m_nTimer);
    if (m_pKeyboard != nullptr) gtk_widget_destroy(m_pKeyboard);
    if (m_pDialog != nullptr) gtk_widget_destroy(m_pDialog);
    if (m_pShield != nullptr) gtk_widget_destroy(m_pShield);
    if (m_pBackground != nullptr) g_object_unref(m_pBackground);
    g_main_loop_unref(m_pLoop);
    // Let the windows really go away before the login goes on.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

  int Run(uint8_t* pbPin, size_t nMax, size_t* pnLen) {
    *pnLen = 0;
    if (!ShuffleSoftKeys(m_permutation)) return kResultNotShown;
    CreateShield();
    m_hotKey.Load(m_pShield);
    m_nTimer = g_timeout_add(kShieldDelayMs, &CPinPrompt::OnShieldTimer, this);
    g_main_loop_run(m_pLoop);
    m_hotKey.Uninstall();
    if (m_nResult == kResultOk) *pnLen = m_buffer.CopyPin(pbPin, nMax);
    m_buffer.Clear();
    return m_nResult;
  }

 private:
  // ---- screen shield ----
  void CreateShield() {
    GdkDisplay* pDisplay = gdk_display_get_default();
    GdkMonitor* pMonitor = gdk_display_get_primary_monitor(pDisplay);
    if (pMonitor == nullptr) pMonitor = gdk_display_get_monitor(pDisplay, 0);
    GdkRectangle area{0, 0, 800, 600};
    if (pMonitor != nullptr) gdk_monitor_get_geometry(pMonitor, &area);
    m_pShield = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* pWindow = GTK_WINDOW(m_pShield);
    gtk_window_set_decorated(pWindow, FALSE);
    gtk_window_set_skip_taskbar_hint(pWindow, TRUE);
    gtk_window_set_keep_above(pWindow, TRUE);
    gtk_window_set_resizable(pWindow, FALSE);
    gtk_window_move(pWindow, area.x, area.y);
    gtk_window_set_default_size(pWindow, area.width, area.height);
    gtk_widget_set_size_request(m_pShield, area.width, area.height);
    gtk_widget_set_app_paintable(m_pShield, TRUE);
    GdkScreen* pScreen = gtk_widget_get_screen(m_pShield);
    if (gdk_screen_is_composited(pScreen) && gdk_screen_get_rgba_visual(pScreen) != nullptr) {
      gtk_widget_set_visual(m_pShield, gdk_screen_get_rgba_visual(pScreen));
    } else {
      // Without a compositor a window cannot be translucent: show what was
      // on the screen, dimmed, instead.
      m_pBackground = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x, area.y, area.width,
                                                 area.height);
    }
    g_signal_connect(m_pShield, "draw", G_CALLBACK(&CPinPrompt::OnShieldDraw), this);
    g_signal_connect(m_pShield, "key-press-event", G_CALLBACK(&CPinPrompt::OnShieldKey), this);
    g_signal_connect(m_pShield, "delete-event", G_CALLBACK(&CPinPrompt::OnDelete), this);
    gtk_widget_show_all(m_pShield);
    gtk_window_present(pWindow);
  }

  static gboolean OnShieldDraw(GtkWidget*, cairo_t* cr, CPinPrompt* self) {
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (self->m_pBackground != nullptr) {
      gdk_cairo_set_source_pixbuf(cr, self->m_pBackground, 0, 0);
      cairo_paint(cr);
      cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    }
    cairo_set_source_rgba(cr, 0, 0, 0, 127.0 / 255.0);
    cairo_paint(cr);
    return TRUE;
  }

  // Before the PIN dialog opens: Escape ends the prompt as Cancel; Enter
  // opens the dialog at once (it never hands an empty PIN to the key).
  static gboolean OnShieldKey(GtkWidget*, GdkEventKey* pEvent, CPinPrompt* self) {
    if (self->m_pDialog != nullptr) return FALSE;
    if (pEvent->keyval == GDK_KEY_Escape) {
      self->End(kResultCancel);
    } else if (pEvent->keyval == GDK_KEY_Return || pEvent->keyval == GDK_KEY_KP_Enter) {
      self->OpenDialog();
    }
    return TRUE;
  }

  static gboolean OnShieldTimer(gpointer pData) {
    auto* self = static_cast<CPinPrompt*>(pData);
    self->m_nTimer = 0;
    self->OpenDialog();
    return G_SOURCE_REMOVE;
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, CPinPrompt* self) {
    self->End(kResultCancel);
    return TRUE;
  }

  void End(int nResult) {
    if (m_bEnded) return;
    m_bEnded = true;
    m_nResult = nResult;
    ReleaseGrab();
    g_main_loop_quit(m_pLoop);
  }

  // ---- PIN dialog ----
  void OpenDialog() {
    if (m_pDialog != nullptr || m_bEnded) return;
    if (m_nTimer != 0) {
      g_source_remove(m_nTimer);
      m_nTimer = 0;
    }
    m_pDialog = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* pWindow = GTK_WINDOW(m_pDialog);
    gtk_window_set_title(pWindow, PinText(TEXT_PIN_TITLE));
    gtk_window_set_transient_for(pWindow, GTK_WINDOW(m_pShield));
    gtk_window_set_modal(pWindow, TRUE);
    gtk_window_set_position(pWindow, GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_window_set_resizable(pWindow, FALSE);
    gtk_window_set_keep_above(pWindow, TRUE);
    gtk_widget_set_opacity(m_pDialog, 252.0 / 255.0);
    g_signal_connect(m_pDialog, "delete-event", G_CALLBACK(&CPinPrompt::OnDelete), this);
    g_signal_connect(m_pDialog, "key-press-event", G_CALLBACK(&CPinPrompt::OnDialogKey), this);

    GtkWidget* pGrid = gtk_grid_new();
    gtk_container_set_border_width(GTK_CONTAINER(pGrid), 10);
    gtk_grid_set_row_spacing(GTK_GRID(pGrid), 10);
    gtk_grid_set_column_spacing(GTK_GRID(pGrid), 8);
    gtk_container_add(GTK_CONTAINER(m_pDialog), pGrid);

    GtkWidget* pLabel = gtk_label_new(PinText(TEXT_PIN_LABEL));
    gtk_widget_set_halign(pLabel, GTK_ALIGN_START);
    gtk_grid_attach(GTK_GRID(pGrid), pLabel, 0, 0, 1, 1);

    m_pEntry = gtk_entry_new();
    GtkEntry* pEntry = GTK_ENTRY(m_pEntry);
    gtk_entry_set_visibility(pEntry, FALSE);
    gtk_entry_set_invisible_char(pEntry, 0x2022);
    gtk_entry_set_max_length(pEntry, static_cast<gint>(kPinMaxChars));
    gtk_entry_set_width_chars(pEntry, 16);
    gtk_entry_set_activates_default(pEntry, TRUE);
    gtk_entry_set_input_hints(pEntry, GTK_INPUT_HINT_INHIBIT_OSK);
    gtk_drag_dest_unset(m_pEntry);
    g_signal_connect(m_pEntry, "key-press-event", G_CALLBACK(&CPinPrompt::OnEntryKey), this);
    g_signal_connect(m_pEntry, "insert-text", G_CALLBACK(&CPinPrompt::OnEntryInsert), this);
    g_signal_connect(m_pEntry, "delete-text", G_CALLBACK(&CPinPrompt::OnEntryDelete), this);
    g_signal_connect(m_pEntry, "changed", G_CALLBACK(&CPinPrompt::OnEntryChanged), this);
    for (const char* pszSignal : {"paste-clipboard", "cut-clipboard", "copy-clipboard", "toggle-overwrite"}) {
      g_signal_connect(m_pEntry, pszSignal, G_CALLBACK(&CPinPrompt::StopSignal), nullptr);
    }
    g_signal_connect(m_pEntry, "popup-menu", G_CALLBACK(&CPinPrompt::Swallow), nullptr);
    g_signal_connect(m_pEntry, "button-press-event", G_CALLBACK(&CPinPrompt::OnEntryButton), this);
    g_signal_connect(m_pEntry, "button-release-event", G_CALLBACK(&CPinPrompt::Swallow), nullptr);
    g_signal_connect(m_pEntry, "motion-notify-event", G_CALLBACK(&CPinPrompt::Swallow), nullptr);
    g_signal_connect(m_pEntry, "drag-begin", G_CALLBACK(&CPinPrompt::StopSignal), nullptr);
    g_signal_connect(m_pEntry, "focus-in-event", G_CALLBACK(&CPinPrompt::OnEntryFocusIn), this);
    g_signal_connect(m_pEntry, "focus-out-event", G_CALLBACK(&CPinPrompt::OnEntryFocusOut), this);
    gtk_widget_set_hexpand(m_pEntry, TRUE);
    gtk_grid_attach(GTK_GRID(pGrid), m_pEntry, 1, 0, 1, 1);

    // The soft keyboard's toggle: hidden and disabled unless the setting asks.
    m_pToggle = gtk_button_new_with_label("\u2328");
    gtk_widget_set_focus_on_click(m_pToggle, FALSE);
    gtk_widget_set_name(m_pToggle, "soft-keyboard-toggle");
    g_signal_connect(m_pToggle, "clicked", G_CALLBACK(&CPinPrompt::OnToggle), this);
    gtk_grid_attach(GTK_GRID(pGrid), m_pToggle, 2, 0, 1, 1);
    const bool bKeyboard = SettingOn("ORVA_P11_SOFT_KEYBOARD");
    gtk_widget_set_sensitive(m_pToggle, bKeyboard);
    gtk_widget_set_no_show_all(m_pToggle, !bKeyboard);

    GtkWidget* pButtons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(pButtons), GTK_BUTTONBOX_CENTER);
    gtk_box_set_spacing(GTK_BOX(pButtons), 16);
    m_pOk = gtk_button_new_with_label(PinText(TEXT_OK));
    GtkWidget* pCancel = gtk_button_new_with_label(PinText(TEXT_CANCEL));
    gtk_widget_set_can_default(m_pOk, TRUE);
    gtk_widget_set_sensitive(m_pOk, FALSE);
    g_signal_connect(m_pOk, "clicked", G_CALLBACK(&CPinPrompt::OnOk), this);
    g_signal_connect(pCancel, "clicked", G_CALLBACK(&CPinPrompt::OnCancel), this);
    gtk_container_add(GTK_CONTAINER(pButtons), m_pOk);
    gtk_container_add(GTK_CONTAINER(pButtons), pCancel);
    gtk_grid_attach(GTK_GRID(pGrid), pButtons, 0, 1, 3, 1);

    gtk_window_set_default(pWindow, m_pOk);
    g_signal_connect(m_pDialog, "map-event", G_CALLBACK(&CPinPrompt::OnDialogMapped), this);
    gtk_widget_show_all(m_pDialog);
    gtk_window_present(pWindow);
    FocusEntry();
    CreateKeyboard();
  }

  static std::string Centre(GtkWidget* pWidget, GtkWidget* pWindow) {
    gint nX = 0, nY = 0, nWx = 0, nWy = 0;
    gdk_window_get_origin(gtk_widget_get_window(pWindow), &nX, &nY);
    GtkAllocation a{};
    gtk_widget_get_allocation(pWidget, &a);
    gtk_widget_translate_coordinates(pWidget, pWindow, a.width / 2, a.height / 2, &nWx, &nWy);
    return std::to_string(nX + nWx) + "," + std::to_string(nY + nWy);
  }
  static gboolean OnDialogMapped(GtkWidget*, GdkEvent*, CPinPrompt* self) {
    TestTrace("dialog ok:" + Centre(self->m_pOk, self->m_pDialog) +
              (gtk_widget_get_visible(self->m_pToggle) ? " toggle:" + Centre(self->m_pToggle, self->m_pDialog) : ""));
    return FALSE;
  }

  static gboolean OnDialogKey(GtkWidget*, GdkEventKey* pEvent, CPinPrompt* self) {
    if (pEvent->keyval == GDK_KEY_Escape) {
      self->OnCancel(nullptr, self);
      return TRUE;
    }
    return FALSE;
  }

  static void OnOk(GtkButton*, CPinPrompt* self) {
    if (!self->m_buffer.OkEnabled()) return;
    self->End(kResultOk);
  }
  static void OnCancel(GtkButton*, CPinPrompt* self) {
    if (self->m_pKeyboard != nullptr) {
      gtk_widget_destroy(self->m_pKeyboard);
      self->m_pKeyboard = nullptr;
    }
    self->End(kResultCancel);
  }

  // ---- masked entry ----
  static void StopSignal(gpointer pInstance) {
    g_signal_stop_emission(pInstance, g_signal_get_invocation_hint(pInstance)->signal_id, 0);
  }
  static gboolean Swallow() { return TRUE; }

  static gboolean OnEntryButton(GtkWidget* pEntry, GdkEventButton* pEvent, CPinPrompt*) {
    if (pEvent->type == GDK_BUTTON_PRESS && pEvent->button == GDK_BUTTON_PRIMARY) {
      gtk_entry_grab_focus_without_selecting(GTK_ENTRY(pEntry));
    }
    return TRUE;
  }

  // Text reaches the entry only from this prompt: input methods, drops and
  // anything else that would put visible characters there are refused.
  static void OnEntryInsert(GtkEditable* pEditable, gchar*, gint, gint*, CPinPrompt* self) {
    if (!self->m_bSelfEdit) g_signal_stop_emission_by_name(pEditable, "insert-text");
  }
  // A deletion the entry makes itself (a key binding we did not catch) is
  // mirrored, so the buffer always holds one character per mask character.
  static void OnEntryDelete(GtkEditable*, gint nStart, gint nEnd, CPinPrompt* self) {
    if (self->m_bSelfEdit) return;
    size_t nTo = nEnd < 0 ? self->m_buffer.Size() : static_cast<size_t>(nEnd);
    self->m_buffer.Backspace(static_cast<size_t>(nStart), nTo);
  }
  static void OnEntryChanged(GtkEditable*, CPinPrompt* self) {
    const bool bOk = self->m_buffer.OkEnabled();
    gtk_widget_set_sensitive(self->m_pOk, bOk);
    if (!bOk && !gtk_widget_has_focus(self->m_pEntry)) self->FocusEntry();
  }

  // Focus back to the entry without selecting its text (the next key would
  // replace everything typed so far).
  void FocusEntry() { gtk_entry_grab_focus_without_selecting(GTK_ENTRY(m_pEntry)); }

  void Selection(size_t& nStart, size_t& nEnd) const {
    gint s = 0, e = 0;
    if (!gtk_editable_get_selection_bounds(GTK_EDITABLE(m_pEntry), &s, &e)) {
      s = e = gtk_editable_get_position(GTK_EDITABLE(m_pEntry));
    }
    nStart = static_cast<size_t>(s < e ? s : e);
    nEnd = static_cast<size_t>(s < e ? e : s);
  }

  // The entry shows one '*' per stored character; its invisible character
  // draws them as dots.
  void ShowMask(size_t nCaret) {
    char szMask[kPinMaxChars + 1];
    size_t n = m_buffer.Size();
    std::memset(szMask, '*', n);
    szMask[n] = '\0';
    m_bSelfEdit = true;
    gtk_entry_set_text(GTK_ENTRY(m_pEntry), szMask);
    gtk_editable_set_position(GTK_EDITABLE(m_pEntry), static_cast<gint>(nCaret));
    m_bSelfEdit = false;
  }

  void TypeChar(char c) {
    size_t nStart = 0, nEnd = 0;
    Selection(nStart, nEnd);
    ShowMask(m_buffer.Insert(nStart, nEnd, c));
  }
  void TypeBackspace() {
    size_t nStart = 0, nEnd = 0;
    Selection(nStart, nEnd);
    ShowMask(m_buffer.Backspace(nStart, nEnd));
  }

  static gboolean OnEntryKey(GtkWidget*, GdkEventKey* pEvent, CPinPrompt* self) {
    // The key's own symbol without Shift; NumLock on for the lookup so the
    // keypad keys name their digits whatever the lock's state.
    guint uKeyval = pEvent->keyval;
    GdkKeymap* pKeymap = gdk_keymap_get_for_display(gdk_window_get_display(pEvent->window));
    guint uBase = 0;
    if (gdk_keymap_translate_keyboard_state(pKeymap, pEvent->hardware_keycode, GDK_MOD2_MASK, pEvent->group,
                                            &uBase, nullptr, nullptr, nullptr)) {
      uKeyval = uBase;
    }
    if (uKeyval >= GDK_KEY_A && uKeyval <= GDK_KEY_Z) uKeyval = gdk_keyval_to_lower(uKeyval);
    KeyModifiers modifiers{};
    modifiers.bShift = (pEvent->state & GDK_SHIFT_MASK) != 0;
    modifiers.bCapsLock = (pEvent->state & GDK_LOCK_MASK) != 0;
    modifiers.bNumLock = (pEvent->state & GDK_MOD2_MASK) != 0;
    modifiers.bCtrl = (pEvent->state & GDK_CONTROL_MASK) != 0;
    const KeyResult result = MapPinKey(uKeyval, modifiers);
    switch (result.action) {
      case KeyAction::Insert:
        self->TypeChar(result.ch);
        return TRUE;
      case KeyAction::Backspace:
        self->TypeBackspace();
        return TRUE;
      case KeyAction::Delete: {
        size_t nStart = 0, nEnd = 0;
        self->Selection(nStart, nEnd);
        self->ShowMask(self->m_buffer.Delete(nStart, nEnd));
        return TRUE;
      }
      case KeyAction::Swallow:
        return TRUE;
      case KeyAction::Pass:
        break;
    }
    // Keys that would print something the table does not know never reach
    // the entry (the buffer would no longer match what it shows).
    const gunichar uc = gdk_keyval_to_unicode(pEvent->keyval);
    return uc >= 0x20 && uc != 0x7F ? TRUE : FALSE;
  }

  // While the entry has the focus no other client sees the keyboard.
  static gboolean OnEntryFocusIn(GtkWidget*, GdkEventFocus*, CPinPrompt* self) {
    self->ReleaseGrab();
    GdkWindow* pWindow = gtk_widget_get_window(self->m_pDialog);
    GdkSeat* pSeat = gdk_display_get_default_seat(gdk_window_get_display(pWindow));
    if (gdk_seat_grab(pSeat, pWindow, GDK_SEAT_CAPABILITY_KEYBOARD, TRUE, nullptr, nullptr, nullptr, nullptr) ==
        GDK_GRAB_SUCCESS) {
      self->m_pGrabSeat = pSeat;
    }
    TestTrace(std::string("entry-focus grab=") + (self->m_pGrabSeat != nullptr ? "1" : "0"));
    return FALSE;
  }
  static gboolean OnEntryFocusOut(GtkWidget*, GdkEventFocus*, CPinPrompt* self) {
    self->ReleaseGrab();
    return FALSE;
  }
  void ReleaseGrab() {
    if (m_pGrabSeat != nullptr) gdk_seat_ungrab(m_pGrabSeat);
    m_pGrabSeat = nullptr;
  }

  // ---- soft keyboard ----
  void CreateKeyboard() {
    m_pKeyboard = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* pWindow = GTK_WINDOW(m_pKeyboard);
    gtk_window_set_title(pWindow, PinText(TEXT_SOFT_KEYBOARD));
    gtk_window_set_transient_for(pWindow, GTK_WINDOW(m_pDialog));
    gtk_window_set_resizable(pWindow, FALSE);
    gtk_window_set_accept_focus(pWindow, FALSE);
    gtk_window_set_focus_on_map(pWindow, FALSE);
    gtk_window_set_keep_above(pWindow, TRUE);
    gtk_window_set_type_hint(pWindow, GDK_WINDOW_TYPE_HINT_UTILITY);
    // A group of its own: the modal PIN dialog blocks the shield, not the
    // keyboard that types into it.
    GtkWindowGroup* pGroup = gtk_window_group_new();
    gtk_window_group_add_window(pGroup, pWindow);
    g_object_unref(pGroup);
    gtk_widget_set_opacity(m_pKeyboard, 252.0 / 255.0);
    g_signal_connect(m_pKeyboard, "delete-event", G_CALLBACK(&CPinPrompt::OnKeyboardDelete), this);
    g_signal_connect(m_pKeyboard, "map-event", G_CALLBACK(&CPinPrompt::OnKeyboardMapped), this);

    GtkCssProvider* pCss = gtk_css_provider_new();
    gtk_css_provider_load_from_data(pCss,
                                    "button { font-family: \"微软雅黑\"; font-size: 13pt; padding: 2px 4px;"
                                    " min-width: 30px; min-height: 30px; }",
                                    -1, nullptr);
    GtkWidget* pGrid = gtk_grid_new();
    gtk_container_set_border_width(GTK_CONTAINER(pGrid), 6);
    gtk_grid_set_row_spacing(GTK_GRID(pGrid), 3);
    gtk_grid_set_column_spacing(GTK_GRID(pGrid), 3);
    gtk_container_add(GTK_CONTAINER(m_pKeyboard), pGrid);
    auto makeButton = [&](const char* pszLabel) {
      GtkWidget* pButton = gtk_button_new_with_label(pszLabel);
      gtk_widget_set_focus_on_click(pButton, FALSE);
      gtk_widget_set_can_focus(pButton, FALSE);
      gtk_style_context_add_provider(gtk_widget_get_style_context(pButton), GTK_STYLE_PROVIDER(pCss),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      return pButton;
    };
    // Rows of ten, ten, eight and eight keys; Shift and Backspace at the
    // right of the two short rows.
    for (size_t i = 0; i < kSoftKeyCount; ++i) {
      m_apKeys[i] = makeButton("");
      g_object_set_data(G_OBJECT(m_apKeys[i]), "key-index", GINT_TO_POINTER(static_cast<int>(i)));
      g_signal_connect(m_apKeys[i], "clicked", G_CALLBACK(&CPinPrompt::OnSoftKey), this);
      int nRow = i < 10 ? 0 : i < 20 ? 1 : i < 28 ? 2 : 3;
      int nCol = i < 10 ? static_cast<int>(i) : i < 20 ? static_cast<int>(i - 10) : i < 28 ? static_cast<int>(i - 20)
                                                                                          : static_cast<int>(i - 28);
      gtk_grid_attach(GTK_GRID(pGrid), m_apKeys[i], nCol, nRow, 1, 1);
    }
    m_pShiftKey = gtk_toggle_button_new_with_label("Shift");
    gtk_widget_set_focus_on_click(m_pShiftKey, FALSE);
    gtk_widget_set_can_focus(m_pShiftKey, FALSE);
    gtk_style_context_add_provider(gtk_widget_get_style_context(m_pShiftKey), GTK_STYLE_PROVIDER(pCss),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_signal_connect(m_pShiftKey, "toggled", G_CALLBACK(&CPinPrompt::OnShift), this);
    gtk_grid_attach(GTK_GRID(pGrid), m_pShiftKey, 8, 2, 2, 1);
    m_pBackspace = makeButton("Backspace");
    g_signal_connect(m_pBackspace, "clicked", G_CALLBACK(&CPinPrompt::OnSoftBackspace), this);
    gtk_grid_attach(GTK_GRID(pGrid), m_pBackspace, 8, 3, 2, 1);
    g_object_unref(pCss);
    m_bShift = false;
    LabelKeys();
    gtk_widget_show_all(pGrid);
  }

  void LabelKeys() {
    for (size_t i = 0; i < kSoftKeyCount; ++i) {
      const char szLabel[2] = {SoftKeyChar(m_permutation[i], m_bShift), '\0'};
      gtk_button_set_label(GTK_BUTTON(m_apKeys[i]), szLabel);
    }
  }

  void TraceKeys() {
    if (m_pKeyboard == nullptr || !gtk_widget_get_mapped(m_pKeyboard)) return;
    std::string strLine = "keys";
    for (size_t i = 0; i < kSoftKeyCount; ++i) {
      strLine += std::string(" ") + gtk_button_get_label(GTK_BUTTON(m_apKeys[i])) + ":" + Centre(m_apKeys[i], m_pKeyboard);
    }
    strLine += " Shift:" + Centre(m_pShiftKey, m_pKeyboard) + " Backspace:" + Centre(m_pBackspace, m_pKeyboard);
    TestTrace(strLine);
  }

  static gboolean OnKeyboardMapped(GtkWidget*, GdkEvent*, CPinPrompt* self) {
    self->TraceKeys();
    return FALSE;
  }
  static gboolean OnKeyboardDelete(GtkWidget* pWidget, GdkEvent*, CPinPrompt*) {
    gtk_widget_hide(pWidget);
    return TRUE;
  }

  static void OnToggle(GtkButton*, CPinPrompt* self) {
    if (self->m_pKeyboard == nullptr) return;
    if (gtk_widget_get_visible(self->m_pKeyboard)) {
      gtk_widget_hide(self->m_pKeyboard);
    } else {
      // At the dialog's right edge, a little below its top.
      gint nX = 0, nY = 0, nWidth = 0, nHeight = 0;
      gtk_window_get_position(GTK_WINDOW(self->m_pDialog), &nX, &nY);
      gtk_window_get_size(GTK_WINDOW(self->m_pDialog), &nWidth, &nHeight);
      gint nKx = nX + nWidth - 30, nKy = nY + 110;
      // ... but always whole on the dialog's monitor.
      GtkRequisition size{};
      gtk_widget_get_preferred_size(self->m_pKeyboard, nullptr, &size);
      GdkDisplay* pDisplay = gtk_widget_get_display(self->m_pDialog);
      GdkMonitor* pMonitor =
          gdk_display_get_monitor_at_window(pDisplay, gtk_widget_get_window(self->m_pDialog));
      if (pMonitor != nullptr) {
        GdkRectangle area{};
        gdk_monitor_get_workarea(pMonitor, &area);
        if (nKx + size.width > area.x + area.width) nKx = area.x + area.width - size.width;
        if (nKy + size.height > area.y + area.height) nKy = area.y + area.height - size.height;
        if (nKx < area.x) nKx = area.x;
        if (nKy < area.y) nKy = area.y;
      }
      gtk_window_move(GTK_WINDOW(self->m_pKeyboard), nKx, nKy);
      gtk_widget_show(self->m_pKeyboard);
    }
    self->FocusEntry();
  }

  static void OnSoftKey(GtkButton* pButton, CPinPrompt* self) {
    int nIndex = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(pButton), "key-index"));
    self->TypeChar(SoftKeyChar(self->m_permutation[static_cast<size_t>(nIndex)], self->m_bShift));
    self->FocusEntry();
  }
  static void OnSoftBackspace(GtkButton*, CPinPrompt* self) {
    self->TypeBackspace();
    self->FocusEntry();
  }
  static void OnShift(GtkToggleButton* pButton, CPinPrompt* self) {
    self->m_bShift = gtk_toggle_button_get_active(pButton);
    self->LabelKeys();
    self->TraceKeys();
    self->FocusEntry();
  }

  GMainLoop* m_pLoop;
  GtkWidget* m_pShield = nullptr;
  GtkWidget* m_pDialog = nullptr;
  GtkWidget* m_pEntry = nullptr;
  GtkWidget* m_pOk = nullptr;
  GtkWidget* m_pToggle = nullptr;
  GtkWidget* m_pKeyboard = nullptr;
  GtkWidget* m_pShiftKey = nullptr;
  GtkWidget* m_pBackspace = nullptr;
  std::array<GtkWidget*, kSoftKeyCount> m_apKeys{};
  std::array<int, kSoftKeyCount> m_permutation{};
  GdkPixbuf* m_pBackground = nullptr;
  GdkSeat* m_pGrabSeat = nullptr;
  CShieldHotKey m_hotKey;
  CPinBuffer m_buffer{kPinMaxChars};
  guint m_nTimer = 0;
  int m_nResult = kResultCancel;
  bool m_bEnded = false;
  bool m_bSelfEdit = false;
  bool m_bShift = false;
};

}  // namespace
}  // namespace p11

// The two entry points the module looks up after loading this library.
extern "C" __attribute__((visibility("default"))) int OrvaPinUiPrompt(unsigned char* pbPin, size_t nMax,
                                                                       size_t* pnLen) {
  if (pbPin == nullptr || pnLen == nullptr) return p11::kResultNotShown;
  *pnLen = 0;
  try {
    if (!p11::EnsureGtk()) return p11::kResultNotShown;
    p11::CPinPrompt prompt;
    return prompt.Run(pbPin, nMax, pnLen);
  } catch (...) {
    return p11::kResultNotShown;
  }
}

extern "C" __attribute__((visibility("default"))) void OrvaPinUiShowError(const char* pszText) {
  if (pszText == nullptr) return;
  try {
    if (!p11::EnsureGtk()) return;
    GtkWidget* pBox = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s",
                                             pszText);
    gtk_dialog_add_button(GTK_DIALOG(pBox), p11::PinText(p11::TEXT_OK), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(pBox), GTK_RESPONSE_OK);
    gtk_window_set_title(GTK_WINDOW(pBox), p11::PinText(p11::TEXT_ERROR_CAPTION));
    gtk_window_set_keep_above(GTK_WINDOW(pBox), TRUE);
    gtk_window_set_position(GTK_WINDOW(pBox), GTK_WIN_POS_CENTER);
    gchar* pszShown = nullptr;
    g_object_get(pBox, "text", &pszShown, nullptr);
    p11::TestTrace(std::string("message ") + (pszShown != nullptr ? pszShown : ""));
    g_free(pszShown);
    gtk_dialog_run(GTK_DIALOG(pBox));
    gtk_widget_destroy(pBox);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  } catch (...) {
  }
}
