/*
 * Supplies the drawing pieces the selection dialog needs on GTK. It decodes the PNG pictures built
 * into the library into pixbufs, turns the dialog's packed colours into cairo sources, and draws
 * one block of text in a mapped font family through Pango. It also fills the string table's
 * message templates. LoadImageFromResource finds the bytes with FindPngResource and passes them to
 * _LoadImageFromData, and DrawTextWithFont relies on MapFontFace and SetSourceColour. No state is
 * kept between calls; each object made in a call is held by an owning pointer and is released on
 * return unless it is handed to the caller.
 */
#include "FoundationLibrary.h"

#include <pango/pangocairo.h>

#include <cstring>

#include "paxlet/Trace.h"
#include "paxlet/Utf.h"

namespace {

using LayoutPtr = GObjectPtr<PangoLayout>;
using FontDescriptionPtr = std::unique_ptr<PangoFontDescription, decltype(&pango_font_description_free)>;

// The cell height of the dialog's fonts holds the face's ascent and descent;
// three quarters of it is the em size that fills such a cell.
constexpr double kEmPerCell = 0.75;

// What FindResource reports for a picture number the module does not carry.
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

}  // namespace

// Red sits in the low byte, green in the next and blue above it, as RGB packs them. For example,
// RGB(0x00, 0x33, 0x99) gives red 0, green 0x33 / 255 = 0.2 and blue 0x99 / 255 = 0.6.
void SetSourceColour(cairo_t* pContext, COLORREF crColour) {
  cairo_set_source_rgb(pContext, (crColour & 0xFF) / 255.0, ((crColour >> 8) & 0xFF) / 255.0,
                       ((crColour >> 16) & 0xFF) / 255.0);
}

HRESULT _LoadImageFromData(DWORD dwCount, const BYTE* pbData, PixbufPtr* pImage) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pbData != nullptr && dwCount != 0 && pImage != nullptr, E_INVALIDARG, "Check parameters");
  // Once the arguments pass, *pImage is cleared here and set again only after a complete decode,
  // so a decoding failure leaves it empty.
  pImage->reset();
  // The loader is made for PNG only, so bytes in another format fail to decode instead of being
  // sniffed.
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  CHECK_RESULT(loader != nullptr, E_POINTER, "gdk_pixbuf_loader_new_with_type");
  // Both calls run even when the first fails, so the loader is always closed.
  const bool bWritten = gdk_pixbuf_loader_write(loader.get(), pbData, dwCount, nullptr);
  const bool bClosed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  GdkPixbuf* pPixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  // A partial picture can exist even when write or close failed, so all three conditions must hold
  // before it is taken.
  CHECK_RESULT(bWritten && bClosed && pPixbuf != nullptr, E_POINTER, "gdk_pixbuf_loader_get_pixbuf");
  // The loader owns its picture; a reference of our own outlives it.
  pImage->reset(GDK_PIXBUF(g_object_ref(pPixbuf)));
  return hResult;
}

// The module handle is not used; every number is looked up in the PNG table compiled into this
// library. A number the table lacks gives the normalized 1814 code, and bytes that do not decode
// give the decoder's code.
HRESULT LoadImageFromResource(HMODULE, DWORD dwResourceId, PixbufPtr* pImage) {
  HRESULT hResult = ORVA_OK;
  const BYTE* pbData = nullptr;
  DWORD cbData = 0;
  CHECK_RESULT(FindPngResource(dwResourceId, &pbData, &cbData), NormalizeResultCode(ERROR_RESOURCE_NAME_NOT_FOUND),
               "FindResource");
  CHECK_HR(_LoadImageFromData(cbData, pbData, pImage), "_LoadImageFromData");
  return hResult;
}

// Returns a comma-separated family list for Pango. The named face and the byte string beside it
// both map to the first list, Arial maps to the second, and any other name is kept and followed by
// the same fallback family.
std::string MapFontFace(std::string_view strFaceName) {
  if (strFaceName == "Microsoft YaHei" || strFaceName == "\xE5\xBE\xAE\xE8\xBD\xAF\xE9\x9B\x85\xE9\xBB\x91")
    return "Noto Sans CJK SC, DejaVu Sans";
  if (strFaceName == "Arial") return "Liberation Sans, Arimo, DejaVu Sans";
  return std::string(strFaceName) + ", DejaVu Sans";
}

void DrawTextWithFont(const char* pszFaceName, cairo_t* pContext, std::u16string_view text, int x, int y,
                      int nRightLimit, int /*nCharWidth*/, int nCharHeight, COLORREF crColour) {
  // Nothing is drawn without a context, some text and a positive height, so callers need not guard
  // these cases.
  if (!pContext || text.empty() || nCharHeight <= 0) return;
  LayoutPtr layout(pango_cairo_create_layout(pContext));
  FontDescriptionPtr font(pango_font_description_new(), pango_font_description_free);
  pango_font_description_set_family(font.get(), MapFontFace(pszFaceName ? pszFaceName : "").c_str());
  pango_font_description_set_weight(font.get(), PANGO_WEIGHT_NORMAL);
  // The absolute size is in Pango units of pixels. For example, a 22-pixel cell gives a 16.5-pixel
  // em (22 * 0.75 * PANGO_SCALE).
  pango_font_description_set_absolute_size(font.get(), nCharHeight * kEmPerCell * PANGO_SCALE);
  pango_layout_set_font_description(layout.get(), font.get());
  pango_layout_set_width(layout.get(), -1);  // no wrapping
  const std::string strUtf8 = paxlet::Utf16ToUtf8(text);
  pango_layout_set_text(layout.get(), strUtf8.data(), static_cast<int>(strUtf8.size()));

  int nWidth = 0, nHeight = 0;
  pango_layout_get_pixel_size(layout.get(), &nWidth, &nHeight);
  int nRight = x + nWidth;
  // The right edge is the text's own end unless a positive limit cuts it. For example, text drawn
  // at x 15 that is 400 pixels wide, with a limit of 300, is clipped at 300 and shows 285 pixels.
  if (nRightLimit > 0 && nRight >= nRightLimit) nRight = nRightLimit;

  cairo_save(pContext);
  // A limit at or left of x leaves a zero-width clip, so nothing shows. Save and restore keep this
  // clip and the source colour out of the caller's later drawing.
  cairo_rectangle(pContext, x, y, nRight > x ? nRight - x : 0, nHeight);
  cairo_clip(pContext);
  SetSourceColour(pContext, crColour);
  cairo_move_to(pContext, x, y);
  pango_cairo_show_layout(pContext, layout.get());
  cairo_restore(pContext);
}

// Walks the template once, copying plain units and taking one argument per conversion, in order;
// extra arguments are ignored. A '%' as the last unit is copied as it is.
HRESULT FormatResourceString(std::u16string* pstrOut, size_t cchMax, std::u16string_view strTemplate,
                             std::initializer_list<FormatArgument> args) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pstrOut != nullptr && cchMax != 0, E_INVALIDARG, "Check parameters");
  pstrOut->clear();
  std::u16string strText;
  auto next = args.begin();
  for (size_t i = 0; i < strTemplate.size(); ++i) {
    const char16_t c = strTemplate[i];
    if (c != u'%' || i + 1 >= strTemplate.size()) {
      strText += c;
      continue;
    }
    if (strTemplate[i + 1] == u'%') {
      strText += u'%';
      ++i;
      continue;
    }
    // Comparing against a tail shorter than two units simply fails. So a template ending in "%w"
    // falls through to the number parser and is rejected there.
    if (strTemplate.compare(i + 1, 2, u"ws") == 0) {
      CHECK_RESULT(next != args.end() && next->bText, E_INVALIDARG, "Text argument");
      strText += next->strText;
      ++next;
      i += 2;
      continue;
    }
    // %d, %Nd or %0Nd.
    size_t j = i + 1;
    const bool bZero = strTemplate[j] == u'0';
    if (bZero) ++j;
    size_t nWidth = 0;
    // Width digits stop being read once the width reaches 64. "%99d" reads 99 and reaches the 'd',
    // while "%999d" stops after 99 with a digit left over and is rejected.
    while (j < strTemplate.size() && strTemplate[j] >= u'0' && strTemplate[j] <= u'9' && nWidth < 64)
      nWidth = nWidth * 10 + (strTemplate[j++] - u'0');
    CHECK_RESULT(j < strTemplate.size() && strTemplate[j] == u'd', E_INVALIDARG, "Known conversion");
    CHECK_RESULT(next != args.end() && !next->bText, E_INVALIDARG, "Number argument");
    const int nValue = next->nValue;
    ++next;
    // Negating in 64 bits keeps the most negative int from overflowing: -2147483648 gives the
    // digits 2147483648.
    std::string strDigits = std::to_string(nValue < 0 ? -static_cast<int64_t>(nValue) : nValue);
    const size_t nUsed = strDigits.size() + (nValue < 0 ? 1 : 0);
    std::string strPadding(nWidth > nUsed ? nWidth - nUsed : 0, bZero ? '0' : ' ');
    // Zero padding goes after the sign and space padding before it. For example, -42 gives "-0042"
    // with %05d and "  -42" with %5d.
    std::string strNumber =
        bZero ? (nValue < 0 ? "-" : "") + strPadding + strDigits : strPadding + (nValue < 0 ? "-" : "") + strDigits;
    strText += paxlet::Utf8ToUtf16(strNumber);
    i = j;
  }
  // cchMax is at least 1 here, so cchMax - 1 cannot wrap. With 256 the text keeps 255 units, or
  // 254 when the 255th is a high surrogate.
  if (strText.size() > cchMax - 1) {
    strText.resize(cchMax - 1);
    // Never leave half of a surrogate pair at the cut.
    if (!strText.empty() && strText.back() >= 0xD800 && strText.back() <= 0xDBFF) strText.pop_back();
  }
  *pstrOut = std::move(strText);
  return hResult;
}
