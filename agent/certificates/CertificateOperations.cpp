/*
 * Reads fields of certificate contexts and picks certificates from the current user's personal
 * store by a filter. Getters read the X509 or the parsed CertFields behind a PCCERT_CONTEXT and
 * hand texts and bytes out in new[] buffers, which callers here free through unique_ptr<T[]>.
 * QueryCertContextInfo dispatches to these getters by CERTINFO_ type.
 * FilterCertificatesfromLocalStore copies the store's contexts, then FilterCertificates runs each
 * through the Check* predicates, where an absent criterion passes, and keeps duplicates of those
 * passing all. The tail parses encoded certificates and checks their key usage.
 */
#include "CertificateOperations.h"

#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

#include "Misc.h"
#include "paxlet/OpenSslPtr.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"

namespace {

// ParseFilters cuts each '#'-separated alternative to this many UTF-16 units.
constexpr size_t kMaxFilterChars = 255;

// Hands a text out as a new zero-terminated buffer.
HRESULT CopyText(const std::u16string& text, WCHAR** ppwszText) {
  // Allocates one unit more than the text for the terminator, so an empty text yields a one-unit
  // buffer holding only 0. The caller owns the buffer.
  auto* buffer = new (std::nothrow) WCHAR[text.size() + 1];
  if (!buffer) return E_OUTOFMEMORY;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  *ppwszText = buffer;
  return ORVA_OK;
}

HRESULT CopyBytes(const BYTE* pb, size_t cb, BYTE** ppbOut) {
  // A zero length still allocates one byte, so the out pointer is non-null on success. Nothing is
  // copied in that case, so pb may then be null.
  auto* buffer = new (std::nothrow) BYTE[cb ? cb : 1];
  if (!buffer) return E_OUTOFMEMORY;
  if (cb) std::memcpy(buffer, pb, cb);
  *ppbOut = buffer;
  return ORVA_OK;
}

// The abbreviations by which names are written in X.500 form.
const char* AttributeAbbreviation(int nid) {
  // Unlisted attributes return null, and RenderName then writes the dotted OID with an "OID."
  // prefix instead.
  switch (nid) {
    case NID_commonName: return "CN";
    case NID_localityName: return "L";
    case NID_organizationName: return "O";
    case NID_organizationalUnitName: return "OU";
    case NID_pkcs9_emailAddress: return "E";
    case NID_countryName: return "C";
    case NID_stateOrProvinceName: return "S";
    case NID_streetAddress: return "STREET";
    case NID_title: return "T";
    case NID_givenName: return "G";
    case NID_initials: return "I";
    case NID_surname: return "SN";
    case NID_domainComponent: return "DC";
    case NID_serialNumber: return "SERIALNUMBER";
    case NID_description: return "Description";
    case NID_postalCode: return "PostalCode";
    case NID_dnQualifier: return "dnQualifier";
    default: return nullptr;
  }
}

std::u16string EntryValue(const X509_NAME_ENTRY* entry) {
  unsigned char* pbUtf8 = nullptr;
  // Converts whatever string type the entry holds into a new UTF-8 buffer and returns its length,
  // or a negative value on failure. A failure becomes an empty value, and BufferPtr takes
  // ownership of the buffer.
  int n = ASN1_STRING_to_UTF8(&pbUtf8, X509_NAME_ENTRY_get_data(entry));
  if (n < 0) return std::u16string();
  ossl::BufferPtr utf8(pbUtf8);
  return paxlet::Utf8ToUtf16(std::string_view(reinterpret_cast<char*>(utf8.get()), static_cast<size_t>(n)));
}

// A name as text: components in reverse of their encoded order, ", "
// between them, " + " inside a multi-valued component, values unquoted.
std::u16string RenderName(const X509_NAME* name, DWORD dwNameType) {
  std::u16string text;
  // Walks from the last entry to the first. Take C=US, O=Org, CN=Name with set numbers 0, 1, 2:
  // the X.500 text is "CN=Name, O=Org, C=US". If O and CN shared set 1, they would be joined as
  // "CN=Name + O=Org".
  int count = X509_NAME_entry_count(name);
  for (int i = count - 1; i >= 0; --i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    // Compares against entry i + 1, the one written just before. The first written entry (i ==
    // count - 1) has no predecessor and gets no separator.
    bool sameSet = i + 1 < count && X509_NAME_ENTRY_set(X509_NAME_get_entry(name, i + 1)) == X509_NAME_ENTRY_set(entry);
    if (i != count - 1) text += sameSet ? u" + " : u", ";
    // Only CERT_X500_NAME_STR prefixes attribute names. Any other type writes bare values, so the
    // example above becomes "Name, Org, US".
    if (dwNameType == CERT_X500_NAME_STR) {
      const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(entry);
      const char* abbrev = AttributeAbbreviation(OBJ_obj2nid(obj));
      if (abbrev) {
        text += paxlet::Utf8ToUtf16(abbrev);
      } else {
        char oid[128];
        // The last argument 1 forces the numeric dotted form; OBJ_obj2txt truncates a text longer
        // than the 128-byte buffer.
        OBJ_obj2txt(oid, sizeof oid, obj, 1);
        text += u"OID." + paxlet::Utf8ToUtf16(oid);
      }
      text += u"=";
    }
    text += EntryValue(entry);
  }
  return text;
}

std::u16string FindNameValue(const X509_NAME* name, int nid) {
  // Returns the first entry with the nid. Absence and a failed conversion both give an empty text,
  // which GetCertCN reads as "try the next attribute".
  int pos = X509_NAME_get_index_by_NID(const_cast<X509_NAME*>(name), nid, -1);
  return pos < 0 ? std::u16string() : EntryValue(X509_NAME_get_entry(name, pos));
}

char16_t FoldCase(char16_t c) {
  // Adding 32 maps a capital to its small letter in each listed range: 'A' (0x41) becomes 'a'
  // (0x61), and 0x410 becomes 0x430. 0xD7, the multiplication sign, is left out. Every other
  // character, including capitals outside these ranges, compares unchanged.
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);  // Latin-1 capitals
  if (c >= 0x391 && c <= 0x3A9) return static_cast<char16_t>(c + 32);             // Greek capitals
  if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 32);             // Cyrillic capitals
  return c;
}

bool ContainsNoCase(const std::u16string& text, const std::u16string& piece) {
  // An empty piece matches at text.begin(). It therefore counts as found in any non-empty text,
  // but not in an empty one, where begin equals end.
  auto it = std::search(text.begin(), text.end(), piece.begin(), piece.end(),
                        [](char16_t a, char16_t b) { return FoldCase(a) == FoldCase(b); });
  return it != text.end();
}

// The first alternative found in the text (or an empty one) passes.
HRESULT MatchAlternatives(const std::vector<std::u16string>& vecFilters, const std::u16string& text) {
  // An empty alternative passes before any search, so with {"", "x"} every name passes. With
  // {"CN=A", "O=B"} a name passes if it contains either, ignoring case. An empty list gives
  // E_FAIL, but the callers return early on one.
  for (const std::u16string& alternative : vecFilters)
    if (alternative.empty() || ContainsNoCase(text, alternative)) return ORVA_OK;
  return E_FAIL;
}

// Callers test the result for null and answer E_INVALIDARG.
const X509* X509Of(PCCERT_CONTEXT pCertContext) { return paxlet::CertContextX509(pCertContext); }

HRESULT TimeToSystemTime(const ASN1_TIME* pTime, SYSTEMTIME* pOut) {
  struct tm tmValue {};
  // On a failed conversion, returns the normalized ERROR_INVALID_DATA code and leaves *pOut
  // untouched.
  if (!ASN1_TIME_to_tm(pTime, &tmValue)) return NormalizeResultCode(ERROR_INVALID_DATA);
  // struct tm counts years from 1900 and months from 0, so tm_mon 0 becomes wMonth 1. Milliseconds
  // are not carried and are set to 0.
  pOut->wYear = static_cast<uint16_t>(tmValue.tm_year + 1900);
  pOut->wMonth = static_cast<uint16_t>(tmValue.tm_mon + 1);
  pOut->wDayOfWeek = static_cast<uint16_t>(tmValue.tm_wday);
  pOut->wDay = static_cast<uint16_t>(tmValue.tm_mday);
  pOut->wHour = static_cast<uint16_t>(tmValue.tm_hour);
  pOut->wMinute = static_cast<uint16_t>(tmValue.tm_min);
  pOut->wSecond = static_cast<uint16_t>(tmValue.tm_sec);
  pOut->wMilliseconds = 0;
  return ORVA_OK;
}

HRESULT GetValidityDate(PCCERT_CONTEXT pCertContext, SYSTEMTIME* pTime, DWORD* pdwLength, bool bEnd) {
  HRESULT hResult = ORVA_OK;
  const X509* x = X509Of(pCertContext);
  CHECK_RESULT(x && pTime, E_INVALIDARG, "Check parameters");
  // bEnd picks notAfter, otherwise notBefore. The reported length is always sizeof(SYSTEMTIME).
  CHECK_HR(TimeToSystemTime(bEnd ? X509_get0_notAfter(x) : X509_get0_notBefore(x), pTime), "Convert the validity time");
  if (pdwLength) *pdwLength = sizeof(SYSTEMTIME);
  return hResult;
}

// Reads a text parameter of the provider holding the certificate's key.
HRESULT GetCertProviderText(PCCERT_CONTEXT pCertContext, DWORD dwParam, WCHAR** ppwszText, DWORD* pdwLength) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pCertContext && ppwszText, E_INVALIDARG, "Check parameters");
  *ppwszText = nullptr;
  paxlet::CryptProvRef prov;
  DWORD dwKeySpec = 0;
  BOOL bFree = FALSE;
  // Acquires the provider holding the certificate's private key; prov holds that handle for the
  // rest of the function. GetProviderInfo then reads dwParam into a new buffer, which the
  // unique_ptr frees.
  CHECK_RESULT(CryptAcquireCertificatePrivateKey(pCertContext, 0, nullptr, &prov, &dwKeySpec, &bFree),
               paxlet::LastErrorResult(), "CryptAcquireCertificatePrivateKey");
  DWORD cb = 0;
  BYTE* pbRaw = nullptr;
  CHECK_HR(GetProviderInfo(&cb, prov.Get(), dwParam, &pbRaw), "GetProviderInfo");
  std::unique_ptr<BYTE[]> buffer(pbRaw);
  // Read as UTF-8 up to the first zero or cb bytes, whichever comes first, so reading stops at cb
  // even without a terminator.
  std::u16string text = paxlet::Utf8ToUtf16(
      std::string_view(reinterpret_cast<char*>(buffer.get()), strnlen(reinterpret_cast<char*>(buffer.get()), cb)));
  CHECK_HR(CopyText(text, ppwszText), "Copy the text");
  // Unlike the name getters, this length excludes the terminator.
  if (pdwLength) *pdwLength = static_cast<DWORD>(text.size());
  return hResult;
}

// The subject or issuer name as text; the length counts the terminator.
HRESULT GetCertNameText(PCCERT_CONTEXT pCertContext, bool bIssuer, DWORD dwNameType, WCHAR** ppwszText,
                        DWORD* pdwLength) {
  HRESULT hResult = ORVA_OK;
  // bIssuer picks the issuer name over the subject. A null name or a null out pointer gives
  // E_INVALIDARG.
  const X509_NAME* name = paxlet::CertContextName(pCertContext, bIssuer);
  CHECK_RESULT(name && ppwszText, E_INVALIDARG, "Check parameters");
  *ppwszText = nullptr;
  std::u16string text = RenderName(name, dwNameType);
  CHECK_HR(CopyText(text, ppwszText), "Copy the name");
  // Counts the terminator: "CN=A" reports 5.
  if (pdwLength) *pdwLength = static_cast<DWORD>(text.size() + 1);
  return hResult;
}

}  // namespace

HRESULT GetCertCN(PCCERT_CONTEXT pCertContext, WCHAR** ppwszText, DWORD* pdwLength) {
  HRESULT hResult = ORVA_OK;
  const X509* x = X509Of(pCertContext);
  CHECK_RESULT(x && ppwszText, E_INVALIDARG, "Check parameters");
  *ppwszText = nullptr;
  // The simple display name: the common name, else the organisational
  // unit, else the organisation, else an e-mail address.
  const X509_NAME* subject = X509_get_subject_name(x);
  std::u16string name;
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    name = FindNameValue(subject, nid);
    if (!name.empty()) break;
  }
  // When none of those four subject attributes has a value, the first e-mail entry of the subject
  // alternative name extension is used. If the extension is absent or undecodable, names is null,
  // the loop does nothing, and the name stays empty.
  if (name.empty()) {
    ossl::GeneralNamesPtr names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
    // name.empty() stops the walk at the first e-mail entry with content; an e-mail entry with
    // empty content lets it go on.
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()) && name.empty(); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
      if (gn->type == GEN_EMAIL) {
        const ASN1_IA5STRING* email = gn->d.rfc822Name;
        name = paxlet::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(email)),
                                                    static_cast<size_t>(ASN1_STRING_length(email))));
      }
    }
  }
  // An empty name is still copied. Success can then hand out a buffer holding only the terminator,
  // with length 1.
  CHECK_HR(CopyText(name, ppwszText), "Copy the name");
  if (pdwLength) *pdwLength = static_cast<DWORD>(name.size() + 1);
  return hResult;
}

HRESULT GetCertSubject(PCCERT_CONTEXT pCertContext, WCHAR** ppwszText, DWORD* pdwLength, DWORD dwNameType) {
  return GetCertNameText(pCertContext, false, dwNameType, ppwszText, pdwLength);
}

HRESULT GetCertIssuer(PCCERT_CONTEXT pCertContext, WCHAR** ppwszText, DWORD* pdwLength) {
  // The issuer is always rendered in X.500 form, whatever form the subject uses.
  return GetCertNameText(pCertContext, true, CERT_X500_NAME_STR, ppwszText, pdwLength);
}

HRESULT GetCertSerialNumber(BYTE** ppbSerialNumber, PCCERT_CONTEXT pCertContext, DWORD* pdwLength) {
  HRESULT hResult = ORVA_OK;
  const paxlet::CertFields* fields = paxlet::CertContextFields(pCertContext);
  CHECK_RESULT(fields && ppbSerialNumber, E_INVALIDARG, "Check parameters");
  *ppbSerialNumber = nullptr;
  // The INTEGER's content octets as encoded (a leading zero octet kept),
  // least significant first.
  paxlet::Bytes content(fields->serial.pb, fields->serial.pb + fields->serial.cb);
  // Encoded content 00 9A 01 is handed out as 01 9A 00 with length 3.
  std::reverse(content.begin(), content.end());
  CHECK_HR(CopyBytes(content.data(), content.size(), ppbSerialNumber), "Copy the serial number");
  if (pdwLength) *pdwLength = static_cast<DWORD>(content.size());
  return hResult;
}

HRESULT GetCertKeyUsage(PCCERT_CONTEXT pCertContext, DWORD* pdwKeyUsage, DWORD* pdwLength) {
  HRESULT hResult = ORVA_OK;
  const paxlet::CertFields* fields = paxlet::CertContextFields(pCertContext);
  CHECK_RESULT(fields && pdwKeyUsage, E_INVALIDARG, "Check parameters");
  // A certificate without the extension fails with ORVA_E_NO_KEY_USAGE instead of reporting 0, so
  // CheckCertKeyUsage rejects it whenever a mask is set.
  CHECK_RESULT(fields->bHasKeyUsage, ORVA_E_NO_KEY_USAGE, "Get the key usage extension");
  *pdwKeyUsage = fields->bKeyUsage;
  if (pdwLength) *pdwLength = sizeof(DWORD);
  return hResult;
}

HRESULT GetCertSubjectKeyID(PCCERT_CONTEXT pCertContext, BYTE** ppbKeyID, DWORD* pdwLength) {
  HRESULT hResult = ORVA_OK;
  const paxlet::CertFields* fields = paxlet::CertContextFields(pCertContext);
  CHECK_RESULT(fields, E_INVALIDARG, "Check parameters");
  // Cleared before the extension check, so the pointer is null when ORVA_E_NO_SUBJECT_KEY_ID is
  // returned.
  if (ppbKeyID) *ppbKeyID = nullptr;
  CHECK_RESULT(fields->bHasSubjectKeyId, ORVA_E_NO_SUBJECT_KEY_ID, "Get the subject key identifier extension");
  // A null ppbKeyID only asks whether the extension exists: the call succeeds, copies nothing and
  // leaves pdwLength untouched.
  if (!ppbKeyID) return hResult;
  size_t cb = fields->subjectKeyId.cb;
  CHECK_HR(CopyBytes(fields->subjectKeyId.pb, cb, ppbKeyID), "Copy the subject key identifier");
  if (pdwLength) *pdwLength = static_cast<DWORD>(cb);
  return hResult;
}

HRESULT GetCertProviderName(PCCERT_CONTEXT pCertContext, WCHAR** ppwszText, DWORD* pdwLength) {
  // PP_NAME reads the provider's name and PP_CONTAINER the key container's name, both through the
  // same acquire-and-read path.
  return GetCertProviderText(pCertContext, PP_NAME, ppwszText, pdwLength);
}

HRESULT GetCertContainerName(PCCERT_CONTEXT pCertContext, WCHAR** ppwszText, DWORD* pdwLength) {
  return GetCertProviderText(pCertContext, PP_CONTAINER, ppwszText, pdwLength);
}

HRESULT GetCertToDate(PCCERT_CONTEXT pCertContext, SYSTEMTIME* pTime, DWORD* pdwLength) {
  return GetValidityDate(pCertContext, pTime, pdwLength, true);
}

HRESULT GetCertFromDate(PCCERT_CONTEXT pCertContext, SYSTEMTIME* pTime, DWORD* pdwLength) {
  return GetValidityDate(pCertContext, pTime, pdwLength, false);
}

HRESULT QueryCertContextInfo(DWORD* pdwLength, void* pvValue, PCCERT_CONTEXT pCertContext, DWORD dwType) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  // The caller must match pvValue to dwType. Name texts take a WCHAR*, serial and key id a BYTE*,
  // dates a SYSTEMTIME, key usage a DWORD. pdwLength may be null in every branch.
  CHECK_RESULT(pvValue && pCertContext, E_INVALIDARG, "Check parameters");
  switch (dwType) {
    case CERTINFO_SUBJECT_DN:
      return GetCertSubject(pCertContext, static_cast<WCHAR**>(pvValue), pdwLength, CERT_X500_NAME_STR);
    case CERTINFO_SUBJECT_SIMPLE:
      return GetCertSubject(pCertContext, static_cast<WCHAR**>(pvValue), pdwLength, CERT_SIMPLE_NAME_STR);
    case CERTINFO_ISSUER_DN: return GetCertIssuer(pCertContext, static_cast<WCHAR**>(pvValue), pdwLength);
    case CERTINFO_SERIAL_NUMBER: return GetCertSerialNumber(static_cast<BYTE**>(pvValue), pCertContext, pdwLength);
    case CERTINFO_PROVIDER_NAME: return GetCertProviderName(pCertContext, static_cast<WCHAR**>(pvValue), pdwLength);
    case CERTINFO_NOT_AFTER: return GetCertToDate(pCertContext, static_cast<SYSTEMTIME*>(pvValue), pdwLength);
    case CERTINFO_NOT_BEFORE: return GetCertFromDate(pCertContext, static_cast<SYSTEMTIME*>(pvValue), pdwLength);
    case CERTINFO_SUBJECT_KEY_ID: return GetCertSubjectKeyID(pCertContext, static_cast<BYTE**>(pvValue), pdwLength);
    case CERTINFO_KEY_USAGE: return GetCertKeyUsage(pCertContext, static_cast<DWORD*>(pvValue), pdwLength);
    case CERTINFO_CONTAINER_NAME: return GetCertContainerName(pCertContext, static_cast<WCHAR**>(pvValue), pdwLength);
    case CERTINFO_CN: return GetCertCN(pCertContext, static_cast<WCHAR**>(pvValue), pdwLength);
    // Any type not listed gives ORVA_E_QUERY_TYPE_UNSUPPORTED.
    default: CHECK_RESULT(false, ORVA_E_QUERY_TYPE_UNSUPPORTED, "Check the information type");
  }
  return hResult;
}

HRESULT GetProviderInfo(DWORD* pdwLength, HCRYPTPROV hProv, DWORD dwParam, BYTE** ppbBuffer) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pdwLength && hProv && ppbBuffer, E_INVALIDARG, "Check parameters");
  *ppbBuffer = nullptr;
  DWORD cb = 0;
  // The first call, with a null buffer, asks only for the size. The second fills a
  // zero-initialised buffer of that size and may lower cb, which is what *pdwLength reports.
  CHECK_RESULT(CryptGetProvParam(hProv, dwParam, nullptr, &cb, 0), paxlet::LastErrorResult(),
               "CryptGetProvParam for the size");
  // A parameter of size zero counts as failure, so success always hands out a non-empty buffer
  // that the caller owns.
  CHECK_RESULT(cb != 0, E_FAIL, "Check the parameter size");
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[cb]());
  CHECK_RESULT(buffer, E_OUTOFMEMORY, "Allocate the parameter buffer");
  CHECK_RESULT(CryptGetProvParam(hProv, dwParam, buffer.get(), &cb, 0), paxlet::LastErrorResult(), "CryptGetProvParam");
  *ppbBuffer = buffer.release();
  *pdwLength = cb;
  return hResult;
}

HRESULT CheckCertSubjectName(const std::vector<std::u16string>& vecFilters, PCCERT_CONTEXT pCertContext) {
  HRESULT hResult = ORVA_OK;
  // An empty filter list passes without reading the name. Otherwise the X.500 subject text must
  // pass MatchAlternatives.
  if (vecFilters.empty()) return hResult;
  WCHAR* pwszName = nullptr;
  CHECK_HR(GetCertSubject(pCertContext, &pwszName, nullptr, CERT_X500_NAME_STR), "GetCertSubject");
  std::unique_ptr<WCHAR[]> name(pwszName);
  return MatchAlternatives(vecFilters, name.get());
}

HRESULT CheckCertIssuer(const std::vector<std::u16string>& vecFilters, PCCERT_CONTEXT pCertContext) {
  HRESULT hResult = ORVA_OK;
  // Same rule as the subject check, applied to the issuer's X.500 text.
  if (vecFilters.empty()) return hResult;
  WCHAR* pwszName = nullptr;
  CHECK_HR(GetCertIssuer(pCertContext, &pwszName, nullptr), "GetCertIssuer");
  std::unique_ptr<WCHAR[]> name(pwszName);
  return MatchAlternatives(vecFilters, name.get());
}

HRESULT CheckCSPName(const std::vector<std::u16string>& vecFilters, PCCERT_CONTEXT pCertContext) {
  HRESULT hResult = ORVA_OK;
  if (vecFilters.empty()) return hResult;
  DWORD cb = 0;
  // The usual size-then-data pair on CERT_KEY_PROV_INFO_PROP_ID. A certificate without that
  // property fails the first call and is rejected.
  CHECK_RESULT(CertGetCertificateContextProperty(pCertContext, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb),
               paxlet::LastErrorResult(), "CertGetCertificateContextProperty for the size");
  std::vector<uint8_t> buffer(cb);
  CHECK_RESULT(CertGetCertificateContextProperty(pCertContext, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &cb),
               paxlet::LastErrorResult(), "CertGetCertificateContextProperty");
  // info is read from the vector's bytes, so buffer must stay alive while pwszProvName is used.
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  // Only real alternatives count here: an empty one does not admit a
  // certificate by itself ("||" lists have no empty members).
  for (const std::u16string& alternative : vecFilters)
    if (ContainsNoCase(info->pwszProvName, alternative)) return ORVA_OK;
  return E_FAIL;
}

HRESULT CheckCertKeyUsage(DWORD dwKeyUsageMask, PCCERT_CONTEXT pCertContext) {
  HRESULT hResult = ORVA_OK;
  // A mask of 0 is no criterion. Otherwise one shared bit is enough: usage 0xA0 passes mask 0x20
  // but fails mask 0x40 with ORVA_E_INVALID_CERT_USAGE.
  if (dwKeyUsageMask == 0) return hResult;
  DWORD dwKeyUsage = 0;
  CHECK_HR(GetCertKeyUsage(pCertContext, &dwKeyUsage, nullptr), "GetCertKeyUsage");
  CHECK_RESULT(dwKeyUsage & dwKeyUsageMask, ORVA_E_INVALID_CERT_USAGE, "Check the key usage bits");
  return hResult;
}

HRESULT CheckCertSubjectKeyID(const BYTE* pbKeyID, DWORD cbKeyID, PCCERT_CONTEXT pCertContext) {
  HRESULT hResult = ORVA_OK;
  // A null or zero-length filter key id is no criterion.
  if (!pbKeyID || cbKeyID == 0) return hResult;
  BYTE* pbRaw = nullptr;
  DWORD cb = 0;
  CHECK_HR(GetCertSubjectKeyID(pCertContext, &pbRaw, &cb), "GetCertSubjectKeyID");
  std::unique_ptr<BYTE[]> keyId(pbRaw);
  // Only the certificate's cb bytes are compared. A filter that starts with the certificate's id
  // passes even if it is longer; a shorter filter fails.
  CHECK_RESULT(cbKeyID >= cb && std::memcmp(pbKeyID, keyId.get(), cb) == 0, E_FAIL, "Compare the key identifier");
  return hResult;
}

HRESULT CheckCertSerialNumber(PCCERT_CONTEXT pCertContext, const BYTE* pbSerialNumber, DWORD cbSerialNumber) {
  HRESULT hResult = ORVA_OK;
  if (!pbSerialNumber || cbSerialNumber == 0) return hResult;
  BYTE* pbRaw = nullptr;
  DWORD cb = 0;
  CHECK_HR(GetCertSerialNumber(&pbRaw, pCertContext, &cb), "GetCertSerialNumber");
  std::unique_ptr<BYTE[]> serial(pbRaw);
  // From the least significant end over the certificate's length; filter
  // octets missing at the high end count as zero, octets beyond are ignored.
  for (DWORD i = 0; i < cb; ++i) {
    // Take the certificate serial 01 9A 00, least significant first. Filter 01 9A passes, its
    // missing third byte counting as 0. Filter 01 9A 00 05 also passes, since 05 lies beyond the
    // certificate's length.
    BYTE filterByte = i < cbSerialNumber ? pbSerialNumber[i] : 0;
    CHECK_RESULT(filterByte == serial[i], E_FAIL, "Compare the serial number");
  }
  return hResult;
}

HRESULT CheckCertSignatureAlg(const char* pszPrefix, PCCERT_CONTEXT pCertContext) {
  HRESULT hResult = ORVA_OK;
  // A null or empty prefix is no criterion. Otherwise the dotted signature OID must begin with
  // these characters, so prefix "1.2.840" passes any OID starting that way. An OID shorter than
  // the prefix fails.
  if (!pszPrefix || !*pszPrefix) return hResult;
  const paxlet::CertFields* fields = paxlet::CertContextFields(pCertContext);
  CHECK_RESULT(fields, E_INVALIDARG, "Check parameters");
  CHECK_RESULT(fields->strSignatureAlgOid.compare(0, std::strlen(pszPrefix), pszPrefix) == 0, E_FAIL,
               "Compare the signature algorithm");
  return hResult;
}

HRESULT CheckCertTimeValidity(const FILETIME* pTime, PCCERT_CONTEXT pCertContext) {
  HRESULT hResult = ORVA_OK;
  if (!pTime) return hResult;
  // CertVerifyTimeValidity returns 0 only when pTime lies within the validity period, so
  // certificates not yet valid and expired ones both fail.
  CHECK_RESULT(CertVerifyTimeValidity(pTime, pCertContext) == 0, E_FAIL, "CertVerifyTimeValidity");
  return hResult;
}

// Splits at every '#', keeping empty pieces: "CN=A#O=B" gives {"CN=A", "O=B"}, "A#" gives {"A",
// ""}, and "" gives one empty alternative. A null text adds nothing. Results are appended to
// vecFilters without clearing it first.
void ParseFilters(LPCWSTR pwszText, std::vector<std::u16string>& vecFilters) {
  if (!pwszText) return;
  std::u16string_view rest(pwszText, wcslen16(pwszText));
  for (;;) {
    size_t pos = rest.find(u'#');
    // min() is needed because pos is npos for the last piece; each piece is then cut to
    // kMaxFilterChars.
    vecFilters.emplace_back(rest.substr(0, std::min(pos, rest.size())).substr(0, kMaxFilterChars));
    if (pos == std::u16string_view::npos) return;
    rest = rest.substr(pos + 1);
  }
}

HRESULT ExtractCertificatesFromStore(HCERTSTORE hStore, CertContextList& vecCerts) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(hStore, E_INVALIDARG, "Check parameters");
  PCCERT_CONTEXT pCert = nullptr;
  // CertEnumCertificatesInStore releases the context it is passed, so each kept entry is a
  // duplicate that the list owns. The loop ends on the null returned after the last certificate.
  while ((pCert = CertEnumCertificatesInStore(hStore, pCert)) != nullptr)
    vecCerts.emplace_back(CertDuplicateCertificateContext(pCert));
  return hResult;
}

HRESULT ExtractCertificatesFromLocalStore(CertContextList& vecCerts) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  // Opens the current user's "MY" store read-only; the store wrapper holds the handle.
  paxlet::CertStoreRef store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                           CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"MY"));
  CHECK_RESULT(store, paxlet::LastErrorResult(), "CertOpenStore");
  hResult = ExtractCertificatesFromStore(store.Get(), vecCerts);
  // On failure the list is cleared, including entries the caller already had in it.
  if (FAILED(hResult)) vecCerts.clear();
  return hResult;
}

HRESULT FilterCertificates(const CertificateFilter* pFilter, CertContextList& vecOutput,
                           const CertContextList& vecInput) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  const CertificateFilter empty;
  // A null filter is replaced by a default-constructed one.
  const CertificateFilter& filter = pFilter ? *pFilter : empty;
  std::vector<std::u16string> vecSubjects, vecIssuers, vecProviders;
  ParseFilters(filter.pwszSubjectDN, vecSubjects);
  ParseFilters(filter.pwszIssuerDN, vecIssuers);
  // Provider names go through SplitStrings rather than the '#' splitter.
  SplitStrings(filter.pwszCSPName, vecProviders);
  // An absent name filter is no criterion; an empty text is one empty
  // alternative, which every certificate passes.
  for (const paxlet::CertContextRef& cert : vecInput) {
    PCCERT_CONTEXT p = cert.Get();
    // The chain stops at the first failing check. A certificate failing any check is skipped, not
    // reported, so the function still returns ORVA_OK.
    if (FAILED(CheckCertSubjectName(vecSubjects, p)) || FAILED(CheckCertIssuer(vecIssuers, p)) ||
        FAILED(CheckCertKeyUsage(filter.dwKeyUsage, p)) ||
        FAILED(CheckCertSubjectKeyID(filter.pbSubjectKeyID, filter.cbSubjectKeyID, p)) ||
        FAILED(CheckCertSerialNumber(p, filter.pbSerialNumber, filter.cbSerialNumber)) ||
        FAILED(CheckCertTimeValidity(filter.pCheckTime, p)) ||
        FAILED(CheckCertSignatureAlg(filter.pszSignatureAlgPrefix, p)) || FAILED(CheckCSPName(vecProviders, p)))
      continue;
    // Only the value 1 demands a private key: the certificate is kept only if its key provider can
    // be acquired.
    if (filter.dwRequirePrivateKey == 1) {
      paxlet::CryptProvRef prov;
      DWORD dwKeySpec = 0;
      BOOL bFree = FALSE;
      if (!CryptAcquireCertificatePrivateKey(p, 0, nullptr, &prov, &dwKeySpec, &bFree)) continue;
    }
    // Appends a duplicate, so vecOutput owns its entries apart from vecInput.
    vecOutput.emplace_back(CertDuplicateCertificateContext(p));
  }
  return hResult;
}

HRESULT FilterCertificatesfromLocalStore(const CertificateFilter* pFilter, CertContextList& vecOutput) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CertContextList vecStore;
  CHECK_HR(ExtractCertificatesFromLocalStore(vecStore), "ExtractCertificatesFromLocalStore");
  // The store is read into a local list first. vecOutput is cleared if filtering fails, including
  // anything it held before.
  hResult = FilterCertificates(pFilter, vecOutput, vecStore);
  if (FAILED(hResult)) vecOutput.clear();
  return hResult;
}

bool GetAlgorithmIdentifiers(const char** ppszSignatureOID, const char** ppszHashOID, ALG_ID algHash) {
  struct Row {
    ALG_ID alg;
    const char* hash;
    const char* signature;
  };
  static const Row kRows[] = {
      {CALG_MD5, "1.2.840.113549.2.5", "1.2.840.113549.1.1.4"},
      // SHA-1 is written with rsaEncryption, as the system always has.
      {CALG_SHA1, "1.3.14.3.2.26", "1.2.840.113549.1.1.1"},
      {CALG_SHA_256, "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11"},
      {CALG_SHA_384, "2.16.840.1.101.3.4.2.2", "1.2.840.113549.1.1.12"},
      {CALG_SHA_512, "2.16.840.1.101.3.4.2.3", "1.2.840.113549.1.1.13"},
      {CALG_SM3, "1.2.156.10197.1.401", "1.2.156.10197.1.301.1"},
  };
  // Sets whichever out pointers are non-null to the row's static strings. An unknown hash returns
  // false and leaves both untouched.
  for (const Row& row : kRows) {
    if (row.alg != algHash) continue;
    if (ppszSignatureOID) *ppszSignatureOID = row.signature;
    if (ppszHashOID) *ppszHashOID = row.hash;
    return true;
  }
  return false;
}

void SwapByteOrder(BYTE* pbData, DWORD dwCount) {
  // Reverses in place, so 01 02 03 becomes 03 02 01. A null pointer does nothing.
  if (pbData) std::reverse(pbData, pbData + dwCount);
}

HRESULT ConvertCertDataToX509(paxlet::X509Ptr* pCert, DWORD dwLength, const BYTE* pbData) {
  if (!pCert || !pbData || dwLength == 0) return -1;
  paxlet::BioPtr bio(BIO_new_mem_buf(pbData, static_cast<int>(dwLength)));
  if (!bio) return -1;
  // Tries PEM first. On failure it rewinds the memory BIO and parses DER from the start. The
  // result is -1 when the inputs are null or empty, the BIO cannot be made, or both parses fail.
  pCert->reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!*pCert) {
    BIO_reset(bio.get());
    pCert->reset(d2i_X509_bio(bio.get(), nullptr));
  }
  return *pCert ? ORVA_OK : -1;
}

HRESULT CheckX509KeyUsage(X509* pCert) {
  HRESULT hResult = ORVA_OK;
  if (!pCert) return -1;
  uint32_t flags = X509_get_extension_flags(pCert);
  // X509_get_extension_flags also computes the cached extension data. EXFLAG_INVALID means that
  // computation failed, which is answered with -1.
  CHECK_RESULT(!(flags & EXFLAG_INVALID), -1, "Compute the extension data");
  CHECK_RESULT(flags & EXFLAG_KUSAGE, ORVA_E_INVALID_CERT_USAGE, "Get the key usage extension");
  // A certificate with no key usage extension, or one lacking the bit tested by 0x20 (which the
  // trace names keyEncipherment), fails with ORVA_E_INVALID_CERT_USAGE.
  CHECK_RESULT(X509_get_key_usage(pCert) & 0x20, ORVA_E_INVALID_CERT_USAGE, "Check keyEncipherment");
  return hResult;
}

HRESULT CheckCertKeyUsage(DWORD dwLength, const BYTE* pbData) {
  paxlet::X509Ptr cert;
  // This overload works on encoded bytes. Input that parses as neither PEM nor DER returns -1;
  // otherwise the X509 key usage check decides.
  if (ConvertCertDataToX509(&cert, dwLength, pbData) != ORVA_OK) return -1;
  return CheckX509KeyUsage(cert.get());
}
