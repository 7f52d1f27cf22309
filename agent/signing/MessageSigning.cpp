/*
 * Offers choosing a signing certificate, reading its fields, checking its PIN, and making and
 * checking detached PKCS#7 signatures over text and files. SelectSignCert must run first. It lets
 * the user pick among store certificates and, when providers are named, key-container
 * certificates, and keeps the pick in m_SignCert, which every later signing or PIN call reads.
 * Each such call branches on that selection: a container (unregistered) certificate goes to the
 * SM2 routines, a store certificate to the RSA routines with a named hash. Verification needs no
 * selection and branches on the type found in the signature itself. Each CCryptoAgent method
 * records its outcome into m_dwLastError through LastErrorScope.
 */
#include "MessageSigning.h"

#include <openssl/crypto.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "Base64Utility.h"
#include "CertificateDialogs.h"
#include "CertificateOperations.h"
#include "CryptoAgent.h"
#include "CryptoErrors.h"
#include "DataSigning.h"
#include "MessageSigningKernel.h"
#include "Misc.h"
#include "OperationIO.h"
#include "PKCS7SignedDataOperations.h"
#include "SMFileCertOperations.h"
#include "paxlet/LastError.h"
#include "paxlet/OpenSslTypes.h"
#include "paxlet/Providers.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"

namespace {

// Bit tested against a certificate's key usage so that only certificates allowed to make digital
// signatures are offered; SelectSignCert hands it to the filter.
constexpr DWORD KEY_USAGE_DIGITAL_SIGNATURE = 0x80;

// Takes ownership of a text returned by the certificate helpers, copies it into a u16string and
// frees it with delete[]; a null pointer gives an empty string.
std::u16string TakeText(WCHAR* pwszText) {
  std::unique_ptr<WCHAR[]> owned(pwszText);
  return pwszText ? std::u16string(pwszText) : std::u16string();
}

// A validity time in the computer's time zone, "%Y-%m-%d %H:%M:%S".
HRESULT FormatLocalTime(const SYSTEMTIME& stUtc, std::u16string* pstrValue) {
  HRESULT hResult = ORVA_OK;
  struct tm tmUtc {};
  // struct tm counts years from 1900 and months from 0, so month 1 of a SYSTEMTIME becomes tm_mon
  // 0.
  tmUtc.tm_year = stUtc.wYear - 1900;
  tmUtc.tm_mon = stUtc.wMonth - 1;
  tmUtc.tm_mday = stUtc.wDay;
  tmUtc.tm_hour = stUtc.wHour;
  tmUtc.tm_min = stUtc.wMinute;
  tmUtc.tm_sec = stUtc.wSecond;
  // timegm reads the fields as UTC, unlike mktime, so the seconds since the epoch match the
  // certificate's UTC time before localtime_r shifts them into the local zone.
  const time_t tValue = timegm(&tmUtc);
  tzset();  // the current rules, also after TZ changed
  struct tm tmLocal {};
  CHECK_RESULT(localtime_r(&tValue, &tmLocal) != nullptr, NormalizeResultCode(WinErrorFromErrno(errno)),
               "SystemTimeToTzSpecificLocalTime");
  // The fixed format needs 19 characters plus the terminator, so 32 leaves room; strftime returns
  // 0 when the text does not fit, and that is reported as invalid data.
  char szText[32];
  CHECK_RESULT(std::strftime(szText, sizeof szText, "%Y-%m-%d %H:%M:%S", &tmLocal) != 0,
               NormalizeResultCode(ERROR_INVALID_DATA), "Format the time");
  *pstrValue = paxlet::Utf8ToUtf16(szText);
  return hResult;
}

// The PIN as zero-terminated UTF-8 in a buffer that wipes itself. It is
// converted one character at a time so no growing string ever holds it.
paxlet::SecureBytes PinToUtf8(LPCWSTR pwszPin) {
  // Each UTF-16 unit becomes at most three UTF-8 octets and a surrogate pair (two units) at most
  // four, so nChars*3 always holds the text; the extra octet is room for the terminator after the
  // last character.
  const size_t nChars = wcslen16(pwszPin);
  paxlet::SecureBytes pin(nChars * 3 + 1);
  size_t nUsed = 0;
  for (size_t i = 0; i < nChars; ++i) {
    // A high surrogate with another unit after it is converted together with that unit as one
    // pair; a high surrogate in the last position is converted alone.
    const bool bPair = pwszPin[i] >= 0xD800 && pwszPin[i] <= 0xDBFF && i + 1 < nChars;
    std::string strPiece = paxlet::Utf16ToUtf8(std::u16string_view(pwszPin + i, bPair ? 2 : 1));
    std::memcpy(pin.data() + nUsed, strPiece.data(), strPiece.size());
    nUsed += strPiece.size();
    // Each temporary piece is wiped before the string is destroyed at the end of the iteration, so
    // only the self-wiping buffer keeps the PIN.
    OPENSSL_cleanse(&strPiece[0], strPiece.size());
    if (bPair) ++i;
  }
  return pin;
}

}  // namespace

// Reads the certificate's own signature-algorithm OID, not its public key, and matches it by
// prefix; a null context or output pointer gives E_INVALIDARG.
HRESULT GetCertificateFamily(PCCERT_CONTEXT pCertContext, DWORD* pdwType) {
  HRESULT hResult = ORVA_OK;
  const paxlet::CertFields* pFields = paxlet::CertContextFields(pCertContext);
  CHECK_RESULT(pFields != nullptr && pdwType != nullptr, E_INVALIDARG, "Check parameters");
  const std::string& strOid = pFields->strSignatureAlgOid;
  // sizeof on the char array counts the terminator, hence the -1: only the prefix's characters are
  // compared, and an OID shorter than the prefix never matches.
  if (strOid.compare(0, sizeof SM2_SIGNATURE_ALG_PREFIX - 1, SM2_SIGNATURE_ALG_PREFIX) == 0) {
    *pdwType = CERT_TYPE_SM2;
  } else if (strOid.compare(0, sizeof RSA_SIGNATURE_ALG_PREFIX - 1, RSA_SIGNATURE_ALG_PREFIX) == 0) {
    *pdwType = CERT_TYPE_RSA;
  } else {
    CHECK_RESULT(false, ORVA_E_INVALID_KEY_ALG, "CheckCertSignatureAlg");
  }
  return hResult;
}

// Decodes the Base64 text to DER, builds a certificate context from it and classifies it with
// GetCertificateFamily; the decoded buffer and the context are released on every return.
HRESULT GetCertificateType(const char* pszBase64Certificate, DWORD* pdwType) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pszBase64Certificate != nullptr && *pszBase64Certificate != 0 && pdwType != nullptr, E_INVALIDARG,
               "Check parameters");
  BYTE* pbCertificate = nullptr;
  size_t cbCertificate = 0;
  CHECK_HR(Base64DecodeEx(static_cast<int64_t>(std::strlen(pszBase64Certificate)), &pbCertificate, pszBase64Certificate,
                          &cbCertificate),
           "Base64DecodeEx");
  std::unique_ptr<BYTE[]> certificate(pbCertificate);
  // CertCreateCertificateContext takes a DWORD length, so a decoded certificate above 4 GiB is
  // refused rather than cut short by the cast.
  CHECK_RESULT(cbCertificate <= UINT32_MAX, E_INVALIDARG, "Check the length");
  paxlet::CertContextRef context(
      CertCreateCertificateContext(X509_ASN_ENCODING, pbCertificate, static_cast<DWORD>(cbCertificate)));
  CHECK_RESULT(context, paxlet::LastErrorResult(), "CertCreateCertificateContext");
  CHECK_HR(GetCertificateFamily(context.Get(), pdwType), "GetCertificateFamily");
  return hResult;
}

// Converts the name to UTF-8 and compares it with each table entry, ignoring case; null or any
// other spelling, such as "SHA256" without the hyphen, gives 0, which callers treat as
// unsupported.
ALG_ID GetHashAlgorithmIDByName(LPCWSTR pwszName) {
  if (!pwszName) return 0;
  const std::string strName = paxlet::Utf16ToUtf8(pwszName);
  static const struct {
    const char* pszName;
    ALG_ID algId;
  } kHashes[] = {{"SHA-1", CALG_SHA1}, {"SHA-256", CALG_SHA_256}, {"SHA-384", CALG_SHA_384}, {"SHA-512", CALG_SHA_512}};
  for (const auto& hash : kHashes)
    if (strcasecmp(strName.c_str(), hash.pszName) == 0) return hash.algId;
  return 0;
}

// Dispatches on the info-type name, ignoring case. Each branch takes an allocated result from a
// certificate helper, frees it once it is copied into *pstrValue, and returns the helper's failure
// unchanged.
HRESULT QueryCertInfoByName(PCCERT_CONTEXT pCertContext, LPCWSTR pwszInfoType, std::u16string* pstrValue) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pCertContext != nullptr && HasText(pwszInfoType) && pstrValue != nullptr, E_INVALIDARG,
               "Check parameters");
  const std::string strType = paxlet::Utf16ToUtf8(pwszInfoType);
  auto is = [&strType](const char* pszName) { return strcasecmp(strType.c_str(), pszName) == 0; };
  WCHAR* pwszText = nullptr;
  if (is("SubjectDN")) {
    CHECK_HR(GetCertSubject(pCertContext, &pwszText, nullptr, CERT_X500_NAME_STR), "GetCertSubject");
    *pstrValue = TakeText(pwszText);
  } else if (is("SubjectCN")) {
    CHECK_HR(GetCertCN(pCertContext, &pwszText, nullptr), "GetCertCN");
    *pstrValue = TakeText(pwszText);
    // A subject without a common name yields an empty text, which is reported as an unsupported
    // query rather than returned as an empty answer.
    CHECK_RESULT(!pstrValue->empty(), ORVA_E_QUERY_TYPE_UNSUPPORTED, "Check the name");
  } else if (is("SerialNumber")) {
    BYTE* pbSerial = nullptr;
    DWORD cbSerial = 0;
    CHECK_HR(GetCertSerialNumber(&pbSerial, pCertContext, &cbSerial), "GetCertSerialNumber");
    std::unique_ptr<BYTE[]> serial(pbSerial);
    // The serial's octets become a hexadecimal text; the serial buffer is freed by the unique_ptr
    // above on every path.
    CHECK_HR(ConvertBinaryDataToString(&pwszText, cbSerial, pbSerial, TRUE), "ConvertBinaryDataToString");
    *pstrValue = TakeText(pwszText);
  } else if (is("IssuerDN")) {
    CHECK_HR(GetCertIssuer(pCertContext, &pwszText, nullptr), "GetCertIssuer");
    *pstrValue = TakeText(pwszText);
  } else if (is("CertTimeFrom") || is("CertTimeOut")) {
    // Both validity bounds share the local-time formatting; only the getter differs.
    SYSTEMTIME stTime{};
    if (is("CertTimeFrom")) {
      CHECK_HR(GetCertFromDate(pCertContext, &stTime, nullptr), "GetCertFromDate");
    } else {
      CHECK_HR(GetCertToDate(pCertContext, &stTime, nullptr), "GetCertToDate");
    }
    CHECK_HR(FormatLocalTime(stTime, pstrValue), "FormatLocalTime");
  } else if (is("CertType")) {
    DWORD dwType = 0;
    CHECK_HR(GetCertificateFamily(pCertContext, &dwType), "GetCertificateFamily");
    *pstrValue = dwType == CERT_TYPE_SM2 ? u"SM2" : u"RSA";
  } else if (is("SubjectKeyID")) {
    BYTE* pbKeyId = nullptr;
    DWORD cbKeyId = 0;
    CHECK_HR(GetCertSubjectKeyID(pCertContext, &pbKeyId, &cbKeyId), "GetCertSubjectKeyID");
    std::unique_ptr<BYTE[]> keyId(pbKeyId);
    char* pszHex = nullptr;
    // This overload writes 8-bit hex text, which is then widened to UTF-16.
    CHECK_HR(ConvertBinaryDataToString(cbKeyId, &pszHex, pbKeyId), "ConvertBinaryDataToString");
    std::unique_ptr<char[]> hex(pszHex);
    *pstrValue = paxlet::Utf8ToUtf16(pszHex);
  } else if (is("CertContent")) {
    char* pszBase64 = nullptr;
    size_t cchBase64 = 0;
    // The whole DER encoding of the certificate becomes one line of Base64; the returned length is
    // used, not a terminator.
    CHECK_HR(Base64EncodeEx(BASE64_FLAG_NOCRLF, &pszBase64, pCertContext->pbCertEncoded, pCertContext->cbCertEncoded,
                            &cchBase64),
             "Base64EncodeEx");
    std::unique_ptr<char[]> base64(pszBase64);
    *pstrValue = paxlet::Utf8ToUtf16(std::string_view(pszBase64, cchBase64));
  } else {
    CHECK_RESULT(false, E_INVALIDARG, "Check the info type");
  }
  return hResult;
}

// Sets pFilter's serial-number and algorithm-prefix fields, gathers matching certificates from the
// named providers' containers and from the local store, offers them in one dialog, and maps the
// choice back to its container record when it has one.
HRESULT ChooseCertificate(CertificateFilter* pFilter, LPCWSTR pwszSNFilter, LPCWSTR pwszCSPNameList,
                          BOOL bContainersFirst, paxlet::CertContextRef* pChosen,
                          UNREGISTERED_CERT_CONTEXT** ppRecord) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pFilter != nullptr && pChosen != nullptr && ppRecord != nullptr, E_INVALIDARG, "Check parameters");
  *ppRecord = nullptr;
  std::unique_ptr<BYTE[]> serial;
  if (HasText(pwszSNFilter)) {
    // Hexadecimal digits, most significant first; an odd count is read as
    // the number it spells, as if a leading zero were there.
    std::u16string strSerial(pwszSNFilter);
    // Example: "ABC" becomes "0ABC" and then the two octets 0x0A and 0xBC.
    if (strSerial.size() % 2) strSerial.insert(strSerial.begin(), u'0');
    BYTE* pbSerial = nullptr;
    DWORD cbSerial = 0;
    CHECK_HR(ConvertStringToBinaryData(&cbSerial, strSerial.c_str(), &pbSerial, TRUE), "ConvertStringToBinaryData");
    serial.reset(pbSerial);
    // The filter only borrows the buffer owned by serial, which lives until this function returns.
    pFilter->pbSerialNumber = pbSerial;
    pFilter->cbSerialNumber = cbSerial;
  }

  UnregisteredCertList vecContainerMatches;
  if (HasText(pwszCSPNameList)) {
    // The container search runs with the SM2 prefix, so only SM2 container certificates are
    // gathered.
    pFilter->pszSignatureAlgPrefix = SM2_SIGNATURE_ALG_PREFIX;
    CHECK_HR(FilterUnregisteredCertificatesfromCSP(pwszCSPNameList, pFilter, vecContainerMatches),
             "FilterUnregisteredCertificatesfromCSP");
  }
  // The store search always runs, and always with the RSA prefix, whether or not providers are
  // named.
  pFilter->pszSignatureAlgPrefix = RSA_SIGNATURE_ALG_PREFIX;
  CertContextList vecStoreMatches;
  CHECK_HR(FilterCertificatesfromLocalStore(pFilter, vecStoreMatches), "FilterCertificatesfromLocalStore");
  pFilter->pbSerialNumber = nullptr;  // the filter outlives the serial's buffer
  pFilter->cbSerialNumber = 0;
  CertContextList vecCandidates;
  // The order of this list is the order the dialog shows: store matches first here, or appended
  // after the container matches below.
  if (!bContainersFirst) vecCandidates = vecStoreMatches;
  for (const UnregisteredCertPtr& record : vecContainerMatches)
    vecCandidates.emplace_back(CertDuplicateCertificateContext(record->pCertContext));
  if (bContainersFirst) vecCandidates.insert(vecCandidates.end(), vecStoreMatches.begin(), vecStoreMatches.end());
  // When neither source matched, no dialog is shown.
  CHECK_RESULT(!vecCandidates.empty(), ORVA_E_NO_CERTIFICATE, "Check the candidates");

  CertificateSelectionOptions stOptions{};
  stOptions.dwKind = 0;
  // The dialog is given the module that contains this code, found from the address of
  // ChooseCertificate itself.
  stOptions.stKind0.hModule = paxlet::ModuleHandleOf(reinterpret_cast<const void*>(&ChooseCertificate));
  stOptions.stKind0.dwAlwaysShow = 0;
  stOptions.stKind0.dwOwnerGiven = 1;
  // The dialog is owned by the window that is active for this thread.
  stOptions.stKind0.hwndOwner = GetActiveWindow();
  PCCERT_CONTEXT pCert = nullptr;
  CHECK_HR(NormalizeResultCode(CustomCryptUIDlgSelectCertificate(&stOptions, vecCandidates, &pCert)),
           "CustomCryptUIDlgSelectCertificate");
  // pChosen takes over the dialog's reference, so the caller releases the chosen certificate.
  pChosen->Reset(pCert);
  // A container certificate keeps its container: the same encoded octets.
  for (const UnregisteredCertPtr& record : vecContainerMatches) {
    // Only the encoded octets are compared, so a container certificate chosen through its
    // duplicated context is still recognised; when nothing matches, *ppRecord stays null, which
    // marks a store certificate.
    const CERT_CONTEXT* pCandidate = record->pCertContext;
    if (pCandidate->cbCertEncoded == pCert->cbCertEncoded &&
        std::memcmp(pCandidate->pbCertEncoded, pCert->pbCertEncoded, pCert->cbCertEncoded) == 0) {
      CHECK_HR(CertDuplicateUnregisteredCertContext(record.get(), ppRecord), "CertDuplicateUnregisteredCertContext");
      break;
    }
  }
  return hResult;
}

// The old certificate and the cached PINs are dropped before the dialog, so a cancel or failure
// leaves nothing selected and *pbResult false.
HRESULT CCryptoAgent::SelectSignCert(LPCWSTR bstrSubjectDNFilter, LPCWSTR bstrIssuerDNFilter, LPCWSTR bstrSNFilter,
                                     LPCWSTR bstrCSPNameList, VARIANT_BOOL* pbResult) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  LastErrorScope keep(m_dwLastError, hResult);
  CHECK_RESULT(pbResult != nullptr, E_INVALIDARG, "Check parameters");
  *pbResult = VARIANT_FALSE;
  m_SignCert.Release();
  // The PIN accepted for the certificate let go of serves no other.
  paxlet::ForgetTokenPins();

  CertificateFilter stFilter;
  stFilter.pwszSubjectDN = bstrSubjectDNFilter;
  stFilter.pwszIssuerDN = bstrIssuerDNFilter;
  stFilter.dwKeyUsage = KEY_USAGE_DIGITAL_SIGNATURE;
  // Only certificates with a reachable private key and the digital-signature key usage are
  // offered.
  stFilter.dwRequirePrivateKey = 1;
  paxlet::CertContextRef chosen;
  UNREGISTERED_CERT_CONTEXT* pRecord = nullptr;
  // TRUE offers container certificates before store certificates.
  CHECK_HR(ChooseCertificate(&stFilter, bstrSNFilter, bstrCSPNameList, TRUE, &chosen, &pRecord), "ChooseCertificate");
  UnregisteredCertPtr record(pRecord);

  DWORD dwType = 0;
  CHECK_HR(GetCertificateFamily(chosen.Get(), &dwType), "GetCertificateFamily");
  // An SM2 certificate from a container is kept with its record so SM2 signing can reach the
  // container; an RSA certificate, or an SM2 certificate without a record, is kept as a store
  // certificate.
  if (dwType == CERT_TYPE_SM2 && record) {
    m_SignCert.SelectUnregisteredCert(record.release());
  } else {
    m_SignCert.SelectStoreCert(chosen.Detach());
  }
  // One session and one login on the key for the whole selection.
  m_SignCert.HoldKeySession();
  *pbResult = VARIANT_TRUE;
  return hResult;
}

// Returns one field of the selected signing certificate as a BSTR, produced by
// QueryCertInfoByName; without a selection the call fails with ORVA_E_CERT_NOT_READY.
HRESULT CCryptoAgent::GetSignCertInfo(LPCWSTR bstrInfoType, BSTR* pbstrResult) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  LastErrorScope keep(m_dwLastError, hResult);
  CHECK_RESULT(pbstrResult != nullptr, E_INVALIDARG, "Check parameters");
  EmptyStringUnlessSet always(pbstrResult);
  CHECK_RESULT(HasText(bstrInfoType), E_INVALIDARG, "Check parameters");
  CHECK_RESULT(m_SignCert.IsSelected(), ORVA_E_CERT_NOT_READY, "Check the signing certificate");
  PCCERT_CONTEXT pCert = m_SignCert.CertContext();
  CHECK_RESULT(pCert != nullptr, ORVA_E_CERT_NOT_READY, "Check the signing certificate");
  std::u16string strValue;
  CHECK_HR(QueryCertInfoByName(pCert, bstrInfoType, &strValue), "QueryCertInfoByName");
  *pbstrResult = SysAllocStringLen(strValue.data(), static_cast<uint32_t>(strValue.size()));
  CHECK_RESULT(*pbstrResult != nullptr, E_OUTOFMEMORY, "SysAllocStringLen");
  return hResult;
}

// Opens the key behind the selected certificate and offers the PIN to its provider. A refused PIN
// returns ORVA_OK with *pbResult false, while a missing selection, an empty PIN or an unreachable
// key returns an error.
HRESULT CCryptoAgent::ValidatePin(LPCWSTR bstrPin, VARIANT_BOOL* pbResult) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  LastErrorScope keep(m_dwLastError, hResult);
  CHECK_RESULT(pbResult != nullptr, E_INVALIDARG, "Check parameters");
  *pbResult = VARIANT_FALSE;
  CHECK_RESULT(HasText(bstrPin), E_INVALIDARG, "Check parameters");
  CHECK_RESULT(m_SignCert.IsSelected(), ORVA_E_CERT_NOT_READY, "Check the signing certificate");
  paxlet::CryptProvRef prov;
  const UNREGISTERED_CERT_CONTEXT* pRecord = m_SignCert.UnregisteredCertContext();
  if (m_SignCert.IsUnregistered() && pRecord) {
    // A container certificate opens its container by the names in its record; a store certificate
    // reaches its key through the certificate's private-key link.
    CHECK_RESULT(CryptAcquireContext(&prov, pRecord->wszContainerName, pRecord->wszProviderName, PROV_RSA_FULL, 0),
                 paxlet::LastErrorResult(), "CryptAcquireContext");
  } else {
    CHECK_RESULT(m_SignCert.StoreCertContext() != nullptr, E_INVALIDARG, "Check the signing certificate");
    DWORD dwKeySpec = 0;
    BOOL bFree = FALSE;
    CHECK_RESULT(
        CryptAcquireCertificatePrivateKey(m_SignCert.StoreCertContext(), 0, nullptr, &prov, &dwKeySpec, &bFree),
        paxlet::LastErrorResult(), "CryptAcquireCertificatePrivateKey");
  }
  // The PIN exists only in the self-wiping buffer, which PP_SIGNATURE_PIN reads as a
  // zero-terminated string.
  const paxlet::SecureBytes pin = PinToUtf8(bstrPin);
  if (CryptSetProvParam(prov.Get(), PP_SIGNATURE_PIN, pin.data(), 0)) {
    *pbResult = VARIANT_TRUE;
    TRACE_OK("CryptSetProvParam(PP_SIGNATURE_PIN)");
  } else {
    // A refused PIN is an answer, not a failure of the operation.
    TRACE_FAIL("CryptSetProvParam(PP_SIGNATURE_PIN)", paxlet::LastErrorResult(), "PIN not accepted");
  }
  return hResult;
}

namespace {

// A signature the SM2 checks reject (-1) is reported as the system reports
// a bad signature; other codes are normalised.
HRESULT SM2VerificationResult(HRESULT hResult) {
  // Only the value -1 is mapped; every other code, success included, goes through
  // NormalizeResultCode.
  return hResult == -1 ? NTE_BAD_SIGNATURE : NormalizeResultCode(hResult);
}

// The hash of an RSA signature by its name.
HRESULT GetRsaHashAlgorithm(LPCWSTR bstrHashAlg, ALG_ID* pAlgId) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(HasText(bstrHashAlg), E_INVALIDARG, "Check the hash algorithm");
  *pAlgId = GetHashAlgorithmIDByName(bstrHashAlg);
  // 0 from GetHashAlgorithmIDByName means the name is not one of the four SHA names.
  CHECK_RESULT(*pAlgId != 0, ORVA_E_INVALID_HASH_ALG, "GetHashAlgorithmIDByName");
  return hResult;
}

// UTF-16 input -> UTF-8 octets, refusing texts that do not convert.
HRESULT ToUtf8Octets(LPCWSTR pwszText, std::unique_ptr<char[]>* pText, size_t* pcbText) {
  HRESULT hResult = ORVA_OK;
  char* pszText = nullptr;
  // The converted octet count comes back through pcbText, and the signers and verifiers use it as
  // the data length.
  CHECK_HR(UTF16ToUTF8(pwszText, &pszText, pcbText), "UTF16ToUTF8");
  pText->reset(pszText);
  return hResult;
}

using FilePtr = std::unique_ptr<FILE, decltype(&fclose)>;

// An existing file a page named for reading, checked by the path rules and
// opened as checked: the operation reads that stream and nothing else.
HRESULT OpenSourceFile(LPCWSTR bstrFile, FilePtr* pFile) {
  HRESULT hResult = ORVA_OK;
  // The path is converted with its explicit length for stat, while OpenCheckedSourceFile receives
  // the original UTF-16 path.
  const std::string strPath = paxlet::Utf16ToUtf8(std::u16string_view(bstrFile, wcslen16(bstrFile)));
  struct stat st {};
  // A missing or unreachable path fails here with the errno-derived code, before the path rules
  // are applied.
  CHECK_RESULT(stat(strPath.c_str(), &st) == 0, ResultFromErrno(errno), "PathFileExists");
  FILE* pOpened = nullptr;
  CHECK_HR(OpenCheckedSourceFile(bstrFile, &pOpened), "OpenCheckedSourceFile");
  pFile->reset(pOpened);
  return hResult;
}

}  // namespace

// Signs the UTF-8 form of the text as a detached PKCS#7 signature with the selected certificate.
// An SM2 container ignores bstrHashAlg; a store certificate needs one of the SHA names.
HRESULT CCryptoAgent::SignMsgPKCS7(LPCWSTR bstrSourceData, LPCWSTR bstrHashAlg, VARIANT_BOOL bWithSourceData,
                                   BSTR* pbstrSignature) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  LastErrorScope keep(m_dwLastError, hResult);
  // The output is cleared first, before any parameter check, so a failure does not leave an
  // earlier value in it.
  ClearOutput(pbstrSignature);
  CHECK_RESULT(pbstrSignature != nullptr && HasText(bstrSourceData), E_INVALIDARG, "Check parameters");
  // Attached signatures are not made.
  CHECK_RESULT(VARIANT_FALSE == bWithSourceData, E_INVALIDARG, "VARIANT_FALSE != bWithSourceData");
  CHECK_RESULT(m_SignCert.IsSelected(), ORVA_E_CERT_NOT_READY, "Check the signing certificate");
  std::unique_ptr<char[]> text;
  size_t cbText = 0;
  // cbText is the UTF-8 octet count, and that form is what gets signed, not the UTF-16 text.
  CHECK_HR(ToUtf8Octets(bstrSourceData, &text, &cbText), "ToUtf8Octets");
  const BYTE* pbText = reinterpret_cast<const BYTE*>(text.get());
  if (m_SignCert.IsUnregistered()) {
    // The content flag is FALSE on both paths, matching the check above.
    CHECK_HR(NormalizeResultCode(SM2SignBinaryDatabyUnregisteredCert(m_SignCert.UnregisteredCertContext(), cbText,
                                                                     FALSE, pbText, pbstrSignature)),
             "SM2SignBinaryDatabyUnregisteredCert");
  } else {
    ALG_ID algHash = 0;
    CHECK_HR(GetRsaHashAlgorithm(bstrHashAlg, &algHash), "GetRsaHashAlgorithm");
    CHECK_HR(NormalizeResultCode(
                 SignBinaryData(pbstrSignature, pbText, m_SignCert.StoreCertContext(), cbText, algHash, FALSE)),
             "SignBinaryData");
  }
  return hResult;
}

// Verifies a Base64 detached signature against the UTF-8 form of the message. The signature's own
// type picks SM2 or RSA checking, and no certificate needs to be selected.
HRESULT CCryptoAgent::VerifyMsgSignaturePKCS7Detached(LPCWSTR bstrSignature, LPCWSTR bstrSourceMsg,
                                                      VARIANT_BOOL* pbResult) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  LastErrorScope keep(m_dwLastError, hResult);
  ClearOutput(pbResult);
  CHECK_RESULT(pbResult != nullptr && HasText(bstrSignature) && HasText(bstrSourceMsg), E_INVALIDARG,
               "Check parameters");
  std::unique_ptr<char[]> signature, message;
  size_t cchSignature = 0, cbMessage = 0;
  CHECK_HR(ToUtf8Octets(bstrSignature, &signature, &cchSignature), "ToUtf8Octets");
  CHECK_HR(ToUtf8Octets(bstrSourceMsg, &message, &cbMessage), "ToUtf8Octets");
  const BYTE* pbMessage = reinterpret_cast<const BYTE*>(message.get());
  DWORD dwType = 0;
  // The signature text is handed on as UTF-8 octets; Base64 characters are the same in both
  // encodings.
  CHECK_HR(GetPKCS7Type(signature.get(), cchSignature, &dwType), "GetPKCS7Type");
  if (dwType == SM2_SIGNED_DATA) {
    CHECK_HR(SM2VerificationResult(VerifySignature_PKCS7Detached(pbMessage, cbMessage, signature.get(), cchSignature)),
             "VerifySignature_PKCS7Detached");
  } else if (dwType == RSA_SIGNED_DATA) {
    CHECK_HR(NormalizeResultCode(VerifySignatureBase64(signature.get(), cchSignature, pbMessage, cbMessage, nullptr)),
             "VerifySignatureBase64");
  } else {
    CHECK_RESULT(false, ORVA_E_INVALID_SIGN_TYPE, "Check the signature type");
  }
  *pbResult = VARIANT_TRUE;
  return hResult;
}

// The stream opened and checked by OpenSourceFile is what gets hashed, and FilePtr closes it on
// every return.
HRESULT CCryptoAgent::SignFilePKCS7Detached(LPCWSTR bstrSourceFile, LPCWSTR bstrHashAlg, BSTR* pbstrSignature) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  LastErrorScope keep(m_dwLastError, hResult);
  ClearOutput(pbstrSignature);
  CHECK_RESULT(pbstrSignature != nullptr && HasText(bstrSourceFile), E_INVALIDARG, "Check parameters");
  CHECK_RESULT(m_SignCert.IsSelected(), ORVA_E_CERT_NOT_READY, "Check the signing certificate");
  FilePtr file(nullptr, fclose);
  // The file is opened before the hash name is checked, so a missing file is reported before an
  // unknown hash.
  CHECK_HR(OpenSourceFile(bstrSourceFile, &file), "OpenSourceFile");
  if (m_SignCert.IsUnregistered()) {
    CHECK_HR(NormalizeResultCode(
                 SM2SignFilebyUnregisteredCert(m_SignCert.UnregisteredCertContext(), file.get(), pbstrSignature)),
             "SM2SignFilebyUnregisteredCert");
  } else {
    ALG_ID algHash = 0;
    CHECK_HR(GetRsaHashAlgorithm(bstrHashAlg, &algHash), "GetRsaHashAlgorithm");
    CHECK_HR(NormalizeResultCode(SignFile(pbstrSignature, file.get(), m_SignCert.StoreCertContext(), algHash)),
             "SignFile");
  }
  return hResult;
}

// Verifies a Base64 detached signature against a file's content; the file is opened through the
// same path checks as for signing.
HRESULT CCryptoAgent::VerifyFileSignaturePKCS7Detached(LPCWSTR bstrSignature, LPCWSTR bstrSourceFile,
                                                       VARIANT_BOOL* pbResult) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  LastErrorScope keep(m_dwLastError, hResult);
  ClearOutput(pbResult);
  CHECK_RESULT(pbResult != nullptr && HasText(bstrSignature) && HasText(bstrSourceFile), E_INVALIDARG,
               "Check parameters");
  FilePtr file(nullptr, fclose);
  CHECK_HR(OpenSourceFile(bstrSourceFile, &file), "OpenSourceFile");
  std::unique_ptr<char[]> signature;
  size_t cchSignature = 0;
  CHECK_HR(ToUtf8Octets(bstrSignature, &signature, &cchSignature), "ToUtf8Octets");
  DWORD dwType = 0;
  CHECK_HR(GetPKCS7Type(signature.get(), cchSignature, &dwType), "GetPKCS7Type");
  // The SM2 verifier's -1 becomes NTE_BAD_SIGNATURE; the RSA verifier's code is only normalised.
  if (dwType == SM2_SIGNED_DATA) {
    CHECK_HR(SM2VerificationResult(SM2_VerifyFileSignature_PKCS7Detached(signature.get(), cchSignature, file.get())),
             "SM2_VerifyFileSignature_PKCS7Detached");
  } else if (dwType == RSA_SIGNED_DATA) {
    CHECK_HR(NormalizeResultCode(VerifyFileSignatureBase64(signature.get(), cchSignature, file.get())),
             "VerifyFileSignatureBase64");
  } else {
    CHECK_RESULT(false, ORVA_E_INVALID_SIGN_TYPE, "Check the signature type");
  }
  *pbResult = VARIANT_TRUE;
  return hResult;
}
