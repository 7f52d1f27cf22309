// The dialog's pieces that need no display: rows built from a store, their
// order, the list height, the pictures, message templates, and row drawing
// that never runs past its right limit.
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>

#include "FoundationLibrary.h"
#include "SelectCertificateDlg.h"
#include "SelectionFixture.h"

namespace {

using pkitest::CertSpec;

class SelectionDialogModel : public SelectionTest {
 protected:
  // With LANG=C and LC_ALL and LC_MESSAGES unset, the row texts use the English templates
  // ("Issuer: ", "Valid From: "). Under POSIX locale rules, either of the other two variables
  // would override LANG. The Chinese check at the end of the validity test also relies on them
  // staying unset.
  void SetUp() override {
    SelectionTest::SetUp();
    setenv("LANG", "C", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
  }

  // A self-signed certificate that is only wrapped as a context and added to no store. Unlike
  // AddSigner's certificates, it comes with no key, which is why the sort test calls it "Aaron
  // Without Key". The serial defaults to the single byte 0x01.
  paxlet::CertContextRef Cert(std::vector<std::pair<std::string, std::string>> subject,
                              std::vector<uint8_t> serial = {0x01}) {
    CertSpec certSpec;
    certSpec.subject = std::move(subject);
    certSpec.serial = std::move(serial);
    return Context(pkitest::IssueSelfSigned(certSpec));
  }

  // A memory store holding the certificates, as the selection entry builds it.
  paxlet::CertStoreRef Store(const std::vector<paxlet::CertContextRef>& vecCerts) {
    // Each add is checked with EXPECT rather than ASSERT, so a failed add is reported while the
    // store is still returned with whatever was added.
    paxlet::CertStoreRef store(CertOpenStore(CERT_STORE_PROV_MEMORY, X509_ASN_ENCODING, 0, 0, nullptr));
    for (const auto& cert : vecCerts)
      EXPECT_TRUE(CertAddCertificateContextToStore(store.Get(), cert.Get(), CERT_STORE_ADD_USE_EXISTING, nullptr));
    return store;
  }
};

TEST_F(SelectionDialogModel, RowsAreSortedHardwareFirstThenByNameIgnoringCase) {
  paxlet::ProviderInfo info;
  // CRYPT_IMPL_REMOVABLE marks this provider as hardware. The certificate put on it is the one
  // expected with nHardware 1.
  info.strName = "Removable Test Key";
  info.dwImpType = CRYPT_IMPL_REMOVABLE;
  AddOnProvider(info, "zed on a key", "zed", AT_SIGNATURE);
  paxlet::CertContextRef hardware;
  {
    // MY is enumerated before Bob and alice are added. hardware keeps the enumerated context after
    // the store handle closes at the block's end.
    paxlet::CertStoreRef my(CertOpenSystemStore(0, u"MY"));
    hardware.Reset(CertEnumCertificatesInStore(my.Get(), nullptr));
  }
  ASSERT_TRUE(hardware);
  auto bob = Context(AddSigner("Bob"));
  auto alice = Context(AddSigner("alice"));
  auto keyless = Cert({{"CN", "Aaron Without Key"}});

  CSelectCertificateDlg dlg;
  // The store is filled out of order so the rows can only come out sorted by the dialog itself.
  auto store = Store({bob, keyless, hardware, alice});
  ASSERT_EQ(ORVA_OK, dlg.LoadCertificates(store.Get()));
  std::vector<std::u16string> vecNames;
  std::vector<int> vecHardware;
  for (const auto& row : dlg.Rows()) {
    vecNames.push_back(row.strName);
    vecHardware.push_back(row.nHardware);
  }
  // Hardware first, then by name ignoring case: "Aaron" < "alice" < "Bob". A case-sensitive order
  // would put "Bob" before "alice", because 'B' (0x42) sorts below 'a' (0x61). The keyless
  // certificate is listed, not dropped.
  EXPECT_EQ((std::vector<std::u16string>{u"zed on a key", u"Aaron Without Key", u"alice", u"Bob"}), vecNames);
  EXPECT_EQ((std::vector<int>{1, 0, 0, 0}), vecHardware);
}

// A certificate whose common name is longer than the 64 characters the
// standard allows (certificates in the wild break that rule).
paxlet::CertContextRef LongCommonName(const std::string& strCN) {
  // Issues a default certificate, then replaces both subject and issuer by a single UTF8String CN
  // of strCN. It signs again with the certificate's own key, so issuer still equals subject, as
  // for any self-signed certificate.
  CertSpec certSpec;
  auto issued = pkitest::IssueSelfSigned(certSpec);
  ossl::X509NamePtr name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(name.get(), "CN", V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(strCN.data()),
                             static_cast<int>(strCN.size()), -1, 0);
  X509_set_subject_name(issued.cert.get(), name.get());
  X509_set_issuer_name(issued.cert.get(), name.get());
  X509_sign(issued.cert.get(), issued.key.get(), EVP_sha256());
  return ProfileTest::Context(issued);
}

TEST_F(SelectionDialogModel, RowTextsAndAbsurdNames) {
  const std::string strCN127(127, 'x'), strCN128(128, 'y');
  CertSpec caSpec;
  caSpec.subject = {{"O", "Row Test CA Org"}, {"CN", "Row Test CA"}};
  caSpec.isCa = true;
  auto ca = pkitest::IssueSelfSigned(caSpec);
  CertSpec userSpec;
  userSpec.subject = {{"CN", "Issued By CA"}};
  // The serial line shows every byte as two lowercase hex digits, keeping the leading zero byte:
  // {0x00, 0x80, 0xA1} becomes "SN: 0080a1".
  userSpec.serial = {0x00, 0x80, 0xA1};
  auto issuedByCa = Context(pkitest::Issue(userSpec, ca));
  CertSpec cnOnlyCaSpec;
  cnOnlyCaSpec.subject = {{"CN", "Only CN CA"}};
  cnOnlyCaSpec.isCa = true;
  auto cnOnlyCa = pkitest::IssueSelfSigned(cnOnlyCaSpec);
  // userSpec is reused, so this certificate has the same serial. Its issuer has no O, and the
  // issuer line falls back to the issuer's CN.
  userSpec.subject = {{"CN", "Issued By CN CA"}};
  auto issuedByCnCa = Context(pkitest::Issue(userSpec, cnOnlyCa));

  struct Row {
    const char* pszCase;
    paxlet::CertContextRef cert;
    std::u16string strName, strIssuerLine, strSerialLine;
  } rows[] = {
      {"issuer organisation", issuedByCa, u"Issued By CA", u"Issuer: Row Test CA Org", u"SN: 0080a1"},
      {"issuer common name", issuedByCnCa, u"Issued By CN CA", u"Issuer: Only CN CA", u"SN: 0080a1"},
      {"no CN, no O", Cert({{"C", "CN"}}, {0x01, 0x0A}), u"", u"Issuer: ", u"SN: 010a"},
      {"127 characters fit", LongCommonName(strCN127), paxlet::Utf8ToUtf16(strCN127),
       u"Issuer: " + paxlet::Utf8ToUtf16(strCN127), u""},
      {"128 characters do not", LongCommonName(strCN128), u"", u"Issuer: ", u""},
      {"ten kilobytes of name", LongCommonName(std::string(10000, 'n')), u"", u"Issuer: ", u""},
  };
  // A name of 127 characters shows whole, while 128 or 10000 leave both the name and the issuer
  // name empty. Rows with an empty expected serial line are not checked for it.
  for (const Row& row : rows) {
    CSelectCertificateDlg dlg;
    auto store = Store({row.cert});
    ASSERT_EQ(ORVA_OK, dlg.LoadCertificates(store.Get())) << row.pszCase;
    ASSERT_EQ(1u, dlg.Rows().size());
    const CertificateListItem& item = dlg.Rows()[0];
    EXPECT_EQ(row.strName, item.strName) << row.pszCase;
    EXPECT_EQ(row.strIssuerLine, item.strIssuerLine) << row.pszCase;
    if (!row.strSerialLine.empty()) {
      EXPECT_EQ(row.strSerialLine, item.strSerialLine) << row.pszCase;
    }
    // None of these certificates sits on a removable provider, so each row is marked as software.
    EXPECT_EQ(0, item.nHardware) << row.pszCase;
  }
}

TEST_F(SelectionDialogModel, ValidityLineUsesTheCertificatesUtcDatesInEveryZone) {
  auto cert = Cert({{"CN", "Dates"}});
  SYSTEMTIME stFrom{}, stTo{};
  ASSERT_EQ(ORVA_OK, GetCertFromDate(cert.Get(), &stFrom, nullptr));
  ASSERT_EQ(ORVA_OK, GetCertToDate(cert.Get(), &stTo, nullptr));
  char szEnglish[80];
  // The expected line is built once, before TZ changes, as month/day/year of each date.
  std::snprintf(szEnglish, sizeof szEnglish, "Valid From: %02u/%02u/%04u to %02u/%02u/%04u", stFrom.wMonth, stFrom.wDay,
                stFrom.wYear, stTo.wMonth, stTo.wDay, stTo.wYear);
  // In POSIX TZ syntax, "CST-14" is 14 hours east of UTC and "XST+12" 12 hours west. Local
  // conversion would move the calendar date for most times of day, yet every zone must yield the
  // same line.
  for (const char* pszTz : {"UTC0", "CST-14", "XST+12"}) {
    setenv("TZ", pszTz, 1);
    tzset();
    CSelectCertificateDlg dlg;
    auto store = Store({cert});
    ASSERT_EQ(ORVA_OK, dlg.LoadCertificates(store.Get()));
    EXPECT_EQ(paxlet::Utf8ToUtf16(szEnglish), dlg.Rows()[0].strValidityLine) << pszTz;
  }
  // tzset makes the C library reread TZ, so later tests see the default zone again.
  unsetenv("TZ");
  tzset();

  setenv("LANG", "zh_CN.UTF-8", 1);
  CSelectCertificateDlg dlg;
  auto store = Store({cert});
  ASSERT_EQ(ORVA_OK, dlg.LoadCertificates(store.Get()));
  EXPECT_EQ(0u, dlg.Rows()[0].strValidityLine.find(u"有效期: "));
  EXPECT_NE(std::u16string::npos, dlg.Rows()[0].strValidityLine.find(u" 至 "));
  // substr(0, 5) takes the five UTF-16 units of "颁发者: ".
  EXPECT_EQ(u"颁发者: ", dlg.Rows()[0].strIssuerLine.substr(0, 5));
}

TEST(SelectionListLayout, RowsShownFollowTheScreenHeight) {
  const int F = CSelectCertificateDlg::kFrame, L0 = CSelectCertificateDlg::kListHeight;
  struct Row {
    int nScreen, nCertificates, nRows;
  } rows[] = {{768, 10, 3}, {1080, 10, 7}, {1080, 2, 2}, {421, 5, 0}, {579, 5, 0},
              {580, 5, 1},  {1080, 1, 1},  {300, 3, 0},  {2160, 0, 0}};
  for (const Row& row : rows) {
    const SelectionListLayout layout = ComputeSelectionListLayout(row.nScreen, F, row.nCertificates, L0);
    EXPECT_EQ(row.nRows, layout.nRowsShown) << row.nScreen << " " << row.nCertificates;
    // The list height is both frames plus 80 per row. nDelta is its change from the base height L0
    // and may be negative when fewer rows fit.
    EXPECT_EQ(2 * F + 80 * row.nRows, layout.nListHeight);
    EXPECT_EQ(layout.nListHeight - L0, layout.nDelta);
  }
  EXPECT_EQ(560 + 2 * F, ComputeSelectionListLayout(1080, F, 10, L0).nListHeight);
}

TEST(SelectionPictures, SizesAndTransparency) {
  struct Row {
    DWORD dwId;
    int nSize;
  } rows[] = {{105, 128}, {106, 128}, {107, 62}};
  for (const Row& row : rows) {
    PixbufPtr image;
    ASSERT_EQ(ORVA_OK, LoadImageFromResource(nullptr, row.dwId, &image)) << row.dwId;
    EXPECT_EQ(row.nSize, gdk_pixbuf_get_width(image.get()));
    EXPECT_EQ(row.nSize, gdk_pixbuf_get_height(image.get()));
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image.get()));
    EXPECT_EQ(4, gdk_pixbuf_get_n_channels(image.get()));
  }
  PixbufPtr frame;
  ASSERT_EQ(ORVA_OK, LoadImageFromResource(nullptr, 107, &frame));
  const guchar* pPixels = gdk_pixbuf_get_pixels(frame.get());
  const int nStride = gdk_pixbuf_get_rowstride(frame.get());
  // Each pixel is 4 bytes with alpha last. At row 31, the pixel in column 31 must be fully
  // transparent and the one in column 0 must not.
  EXPECT_EQ(0, pPixels[31 * nStride + 31 * 4 + 3]) << "the frame's inside is transparent";
  EXPECT_NE(0, pPixels[31 * nStride + 0 * 4 + 3]) << "its edge is not";

  PixbufPtr image;
  EXPECT_TRUE(FAILED(LoadImageFromResource(nullptr, 108, &image)));
  const BYTE rgbJunk[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  // Bytes that start like a PNG but do not decode are refused with E_POINTER. A zero size or null
  // data are refused earlier with E_INVALIDARG, and image stays empty throughout.
  EXPECT_EQ(E_INVALIDARG, _LoadImageFromData(0, rgbJunk, &image));
  EXPECT_EQ(E_INVALIDARG, _LoadImageFromData(sizeof rgbJunk, nullptr, &image));
  EXPECT_EQ(E_POINTER, _LoadImageFromData(sizeof rgbJunk, rgbJunk, &image));
  EXPECT_FALSE(image);
}

TEST(SelectionTemplates, FillCutAndRefuse) {
  std::u16string strOut;
  // The capacity counts the terminating zero. With 256, a 1000-unit argument is cut to 255 units;
  // with 5, only 4 units fit. "abc" plus a two-unit surrogate pair would need 5, so the pair is
  // dropped whole. Too few arguments, text for %d, and plain %s are refused.
  EXPECT_EQ(ORVA_OK, FormatResourceString(&strOut, 256, u"Issuer: %ws", {u"Org"}));
  EXPECT_EQ(u"Issuer: Org", strOut);
  EXPECT_EQ(ORVA_OK, FormatResourceString(&strOut, 256, u"Valid From: %02d/%02d/%04d to %02d/%02d/%04d",
                                          {1, 2, 2014, 12, 31, 15}));
  EXPECT_EQ(u"Valid From: 01/02/2014 to 12/31/0015", strOut);
  EXPECT_EQ(ORVA_OK, FormatResourceString(&strOut, 256, u"100%% %d", {-7}));
  EXPECT_EQ(u"100% -7", strOut);
  const std::u16string strLong(1000, u'z');
  EXPECT_EQ(ORVA_OK, FormatResourceString(&strOut, 256, u"SN: %ws", {strLong}));
  EXPECT_EQ(255u, strOut.size());
  EXPECT_EQ(ORVA_OK, FormatResourceString(&strOut, 5, u"%ws", {u"abc\U0001F600"}));
  EXPECT_EQ(u"abc", strOut);  // never half of a surrogate pair
  EXPECT_EQ(E_INVALIDARG, FormatResourceString(&strOut, 256, u"%ws %ws", {u"one"}));
  EXPECT_EQ(E_INVALIDARG, FormatResourceString(&strOut, 256, u"%d", {u"text"}));
  EXPECT_EQ(E_INVALIDARG, FormatResourceString(&strOut, 256, u"%s", {u"text"}));
}

// Draws one row into a picture and tells whether any dark pixel lies in the
// columns [x0, x1).
class RowPicture {
 public:
  // Renders row 0 of the list into an RGB24 picture as wide as asked and one item high.
  RowPicture(const CCertificateList& list, int nWidth, bool bSelected)
      : m_surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, nWidth, CCertificateList::kItemHeight),
                  cairo_surface_destroy) {
    CairoPtr cr(cairo_create(m_surface.get()), cairo_destroy);
    list.OnDrawItem(cr.get(), 0, nWidth, bSelected, false);
    // Cairo requires a flush before the pixel data is read directly.
    cairo_surface_flush(m_surface.get());
  }
  // In cairo's RGB24, each pixel is a native 32-bit word with red in bits 16–23, green in bits
  // 8–15 and blue in bits 0–7. A pixel counts as dark when all three are below 0x60. Columns run
  // from x0 up to, but not including, x1.
  bool DarkIn(int x0, int x1) const {
    const unsigned char* p = cairo_image_surface_get_data(m_surface.get());
    const int nStride = cairo_image_surface_get_stride(m_surface.get());
    for (int y = 0; y < CCertificateList::kItemHeight; ++y)
      for (int x = x0; x < x1; ++x) {
        const uint32_t px = *reinterpret_cast<const uint32_t*>(p + y * nStride + 4 * x);
        if (((px >> 16) & 0xFF) < 0x60 && ((px >> 8) & 0xFF) < 0x60 && (px & 0xFF) < 0x60) return true;
      }
    return false;
  }

 private:
  CairoSurfacePtr m_surface;
};

TEST(SelectionDrawing, LongTextsStopAtTheRightLimit) {
  CertificateListItem item;
  item.strName = std::u16string(500, u'W');
  item.strIssuerLine = u"Issuer: " + std::u16string(300, u'\u6F22');
  item.strSerialLine = u"SN: " + std::u16string(250, u'f');
  item.strValidityLine = u"Valid From: 01/01/2014 to 01/01/2099\nsecond line";
  // The drawing width is the list width less the frame on both sides.
  const int nWidth = CSelectCertificateDlg::kListWidth - 2 * CSelectCertificateDlg::kFrame;
  CCertificateList list;
  ASSERT_EQ(ORVA_OK, list.Initialize(nullptr, TRUE, {item}));
  for (bool bSelected : {false, true}) {
    RowPicture picture(list, nWidth, bSelected);
    // Texts far wider than the row must draw into the columns from 80 up to 15 short of the right
    // edge. In both the selected and unselected state, nothing may reach the last 15 columns.
    EXPECT_TRUE(picture.DarkIn(80, nWidth - 15)) << "the texts are drawn";
    EXPECT_FALSE(picture.DarkIn(nWidth - 15, nWidth)) << "nothing beyond the right limit";
  }
  CertificateListItem empty;  // no texts at all: only the icon and frame
  ASSERT_EQ(ORVA_OK, list.Initialize(nullptr, TRUE, {empty}));
  // With no texts, nothing dark may appear from column 80 to the right edge.
  EXPECT_FALSE(RowPicture(list, nWidth, false).DarkIn(80, nWidth));
}

}  // namespace
