// Pictures, text drawing and the owning holders of the GTK and cairo objects
// the selection dialog uses.
#pragma once

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-object.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "paxlet/Module.h"
#include "paxlet/Result.h"
#include "paxlet/WinTypes.h"

// Colours as the dialog's tables give them (red, green, blue).
using COLORREF = uint32_t;
constexpr COLORREF RGB(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<COLORREF>(r) | static_cast<COLORREF>(g) << 8 | static_cast<COLORREF>(b) << 16;
}
void SetSourceColour(cairo_t* pContext, COLORREF crColour);

// Drops one GObject reference; releasing null is allowed.
struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using PixbufPtr = GObjectPtr<GdkPixbuf>;
using CairoPtr = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;
using CairoSurfacePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// The PNG pictures compiled into the dialog library (105, 106, 107); the bytes are
// static. False for any other number.
bool FindPngResource(DWORD dwId, const BYTE** ppbData, DWORD* pcbData);

// The picture with that number among the module's resources. Both front ends
// show their dialogs with this library's pictures, so every module answers
// from the same set.
// Out: a new image the caller owns.
HRESULT LoadImageFromResource(HMODULE hModule, DWORD dwResourceId, PixbufPtr* pImage);
// Decodes PNG bytes: E_INVALIDARG for no bytes, E_POINTER when they hold no
// picture. The image keeps its own pixels, so the bytes may go at once.
HRESULT _LoadImageFromData(DWORD dwCount, const BYTE* pbData, PixbufPtr* pImage);

// The installed family that stands for a face name the dialog asks for:
// "Microsoft YaHei" (or its Chinese name) -> Noto Sans CJK SC, "Arial" ->
// Liberation Sans; DejaVu Sans behind both.
std::string MapFontFace(std::string_view strFaceName);

// Draws text left and top aligned without wrapping (line breaks start new
// lines) at (x, y). With a positive right limit the text is cut at that x so
// it never runs past it. The character height is the cell height in pixels;
// the character width is left to the face's own proportions.
void DrawTextWithFont(const char* pszFaceName, cairo_t* pContext, std::u16string_view text, int x, int y,
                      int nRightLimit, int nCharWidth, int nCharHeight, COLORREF crColour);

// Fills a message template of the string table: %ws takes a text, %d and
// %0Nd a number. The result is cut to cchMax - 1 units, as the fixed-size
// buffers of the dialog's lines. E_INVALIDARG when the template asks for an
// argument that is missing or of the other kind.
struct FormatArgument {
  FormatArgument(std::u16string_view text) : strText(text), bText(true) {}    // NOLINT: implicit on purpose
  FormatArgument(const std::u16string& text) : strText(text), bText(true) {}  // NOLINT
  FormatArgument(const char16_t* pwszText) : strText(pwszText ? pwszText : u""), bText(true) {}  // NOLINT
  FormatArgument(int n) : nValue(n) {}                                                           // NOLINT
  std::u16string_view strText;
  int nValue = 0;
  bool bText = false;
};
HRESULT FormatResourceString(std::u16string* pstrOut, size_t cchMax, std::u16string_view strTemplate,
                             std::initializer_list<FormatArgument> args);
