/*
 * Shows one certificate's details in a modal GTK dialog. CertificateFields gathers (label, value)
 * pairs from the certificate lookups and converts each value to UTF-8 text. ShowCertificateViewer
 * lays them out as a label column and a value column and blocks until the dialog is closed. Labels
 * are in English or Simplified Chinese, depending on the user interface language.
 */
#include "CertificateViewer.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CertificateOperations.h"
#include "Misc.h"
#include "paxlet/Messages.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"

namespace {

// Takes ownership of a buffer from the lookups and frees it with delete[] on every path. A null
// buffer gives an empty string.
std::string FieldText(WCHAR* pwszText) {
  std::unique_ptr<WCHAR[]> owned(pwszText);
  return pwszText ? paxlet::Utf16ToUtf8(pwszText) : std::string();
}

std::string DateText(const SYSTEMTIME& st) {
  char szText[40];
  // Fields are zero-padded and always marked UTC: 23 characters plus the terminator when every
  // field is in range. Otherwise snprintf truncates rather than overruns.
  std::snprintf(szText, sizeof szText, "%04u-%02u-%02u %02u:%02u:%02u UTC", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond);
  return szText;
}

std::string HexText(const BYTE* pb, DWORD cb, bool bReverse) {
  // A failed conversion gives an empty value rather than dropping the field.
  WCHAR* pwszText = nullptr;
  if (FAILED(ConvertBinaryDataToString(&pwszText, cb, pb, bReverse ? TRUE : FALSE))) return {};
  return FieldText(pwszText);
}

// The fields the viewer shows, as (label, value) pairs.
std::vector<std::pair<std::string, std::string>> CertificateFields(PCCERT_CONTEXT pCert) {
  const bool bChinese = paxlet::UserInterfaceLanguage() == paxlet::kLangSimplifiedChinese;
  auto label = [bChinese](const char* pszEnglish, const char* pszChinese) {
    return bChinese ? pszChinese : pszEnglish;
  };
  std::vector<std::pair<std::string, std::string>> vecFields;
  // One pointer is reused for subject and issuer, and each FieldText frees its buffer before the
  // next lookup writes it. A field whose lookup fails is left out, so the list may be shorter but
  // keeps this order.
  WCHAR* pwszText = nullptr;
  if (SUCCEEDED(GetCertSubject(pCert, &pwszText, nullptr, CERT_X500_NAME_STR)))
    vecFields.emplace_back(label("Subject", "使用者"), FieldText(pwszText));
  if (SUCCEEDED(GetCertIssuer(pCert, &pwszText, nullptr)))
    vecFields.emplace_back(label("Issuer", "颁发者"), FieldText(pwszText));
  BYTE* pbBytes = nullptr;
  DWORD cbBytes = 0;
  if (SUCCEEDED(GetCertSerialNumber(&pbBytes, pCert, &cbBytes))) {
    // The serial number buffer is freed when this block ends. It is converted with bReverse set,
    // while the other byte fields are converted as stored.
    std::unique_ptr<BYTE[]> owned(pbBytes);
    vecFields.emplace_back(label("Serial number", "序列号"), HexText(pbBytes, cbBytes, true));
  }
  SYSTEMTIME st{};
  if (SUCCEEDED(GetCertFromDate(pCert, &st, nullptr)))
    vecFields.emplace_back(label("Valid from", "有效期从"), DateText(st));
  if (SUCCEEDED(GetCertToDate(pCert, &st, nullptr))) vecFields.emplace_back(label("Valid to", "到"), DateText(st));
  // When CertContextFields gives nothing, the algorithm, key usage and key identifier rows are all
  // left out.
  if (const paxlet::CertFields* pFields = paxlet::CertContextFields(pCert)) {
    vecFields.emplace_back(label("Signature algorithm", "签名算法"), pFields->strSignatureAlgOid);
    if (pFields->bHasKeyUsage)
      vecFields.emplace_back(label("Key usage", "密钥用法"), HexText(&pFields->bKeyUsage, 1, false));
    if (pFields->bHasSubjectKeyId)
      vecFields.emplace_back(label("Subject key identifier", "使用者密钥标识符"),
                             HexText(pFields->subjectKeyId.pb, static_cast<DWORD>(pFields->subjectKeyId.cb), false));
  }
  // A SHA-1 hash is 20 bytes. The call writes the real length back into cbThumbprint, and the row
  // is left out when the property cannot be read into this buffer.
  BYTE rgbThumbprint[20];
  DWORD cbThumbprint = sizeof rgbThumbprint;
  if (CertGetCertificateContextProperty(pCert, CERT_SHA1_HASH_PROP_ID, rgbThumbprint, &cbThumbprint))
    vecFields.emplace_back(label("Thumbprint (SHA-1)", "指纹 (SHA-1)"), HexText(rgbThumbprint, cbThumbprint, false));
  return vecFields;
}

}  // namespace

void ShowCertificateViewer(HWND hwndParent, PCCERT_CONTEXT pCertContext) {
  TraceHelper trace(__func__);
  // A null certificate shows nothing.
  if (!pCertContext) return;
  const bool bChinese = paxlet::UserInterfaceLanguage() == paxlet::kLangSimplifiedChinese;
  // The dialog is modal and is destroyed with its parent. Its Close button answers
  // GTK_RESPONSE_CLOSE.
  GtkWidget* pDialog =
      gtk_dialog_new_with_buttons(bChinese ? "证书" : "Certificate", hwndParent,
                                  static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                  bChinese ? "关闭" : "Close", GTK_RESPONSE_CLOSE, nullptr);
  GtkWidget* pGrid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(pGrid), 6);
  gtk_grid_set_column_spacing(GTK_GRID(pGrid), 12);
  gtk_container_set_border_width(GTK_CONTAINER(pGrid), 12);
  int nRow = 0;
  for (const auto& field : CertificateFields(pCertContext)) {
    GtkWidget* pName = gtk_label_new(field.first.c_str());
    gtk_widget_set_halign(pName, GTK_ALIGN_END);
    gtk_widget_set_valign(pName, GTK_ALIGN_START);
    // Values can be selected for copying. Word-or-character wrapping breaks long hexadecimal
    // strings that have no spaces at 60 characters wide.
    GtkWidget* pValue = gtk_label_new(field.second.c_str());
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
  // gtk_dialog_run blocks in a nested loop until there is a response or the dialog is closed. The
  // dialog is then destroyed here.
  gtk_dialog_run(GTK_DIALOG(pDialog));
  gtk_widget_destroy(pDialog);
}
