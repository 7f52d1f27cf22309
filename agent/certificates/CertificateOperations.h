// Certificate facts, the filter record and the filtered lists of the
// current user's personal store.
//
// Texts handed out are new zero-terminated buffers the caller releases with
// delete[]; byte copies likewise. A reader that fails leaves its outputs
// null.
#pragma once

#include <string>
#include <vector>

#include "paxlet/OpenSslTypes.h"
#include "paxlet/WinCrypt.h"

// The facts QueryCertContextInfo returns.
enum CertInfoType : DWORD {
  CERTINFO_SUBJECT_DN = 1,
  CERTINFO_SUBJECT_SIMPLE = 2,
  CERTINFO_ISSUER_DN = 3,
  CERTINFO_SERIAL_NUMBER = 4,
  CERTINFO_PROVIDER_NAME = 5,
  CERTINFO_NOT_AFTER = 6,
  CERTINFO_NOT_BEFORE = 7,
  CERTINFO_SUBJECT_KEY_ID = 8,
  CERTINFO_KEY_USAGE = 9,
  CERTINFO_CONTAINER_NAME = 10,
  CERTINFO_CN = 11,
};

// Name forms of GetCertSubject.
constexpr DWORD CERT_SIMPLE_NAME_STR = 1;
constexpr DWORD CERT_X500_NAME_STR = 3;

// Criteria by which certificates are chosen. Every field is optional: a
// null pointer, an empty text or a zero does not restrict. The record does
// not own what it points to.
struct CertificateFilter {
  LPCWSTR pwszSubjectDN = nullptr;  // alternatives separated by "#"
  LPCWSTR pwszIssuerDN = nullptr;   // alternatives separated by "#"
  LPCWSTR pwszCSPName = nullptr;    // alternatives separated by "||"
  const BYTE* pbSubjectKeyID = nullptr;
  DWORD cbSubjectKeyID = 0;
  const BYTE* pbSerialNumber = nullptr;  // least significant byte first
  DWORD cbSerialNumber = 0;
  DWORD dwKeyUsage = 0;           // mask over the first key-usage byte
  DWORD dwRequirePrivateKey = 0;  // 1: the private key must be obtainable
  const char* pszSignatureAlgPrefix = nullptr;
  const FILETIME* pCheckTime = nullptr;  // valid at that time
};

// A growable list of certificate contexts; each element holds its own
// reference, released when the element goes.
using CertContextList = std::vector<paxlet::CertContextRef>;

// Fact readers.
HRESULT GetCertCN(PCCERT_CONTEXT pCertContext, WCHAR** ppwszText, DWORD* pdwLength);
HRESULT GetCertSubject(PCCERT_CONTEXT pCertContext, WCHAR** ppwszText, DWORD* pdwLength, DWORD dwNameType);
HRESULT GetCertIssuer(PCCERT_CONTEXT pCertContext, WCHAR** ppwszText, DWORD* pdwLength);
HRESULT GetCertSerialNumber(BYTE** ppbSerialNumber, PCCERT_CONTEXT pCertContext, DWORD* pdwLength);
HRESULT GetCertKeyUsage(PCCERT_CONTEXT pCertContext, DWORD* pdwKeyUsage, DWORD* pdwLength);
// ppbKeyID null: only tests that the extension is there.
HRESULT GetCertSubjectKeyID(PCCERT_CONTEXT pCertContext, BYTE** ppbKeyID, DWORD* pdwLength);
HRESULT GetCertProviderName(PCCERT_CONTEXT pCertContext, WCHAR** ppwszText, DWORD* pdwLength);
HRESULT GetCertContainerName(PCCERT_CONTEXT pCertContext, WCHAR** ppwszText, DWORD* pdwLength);
HRESULT GetCertToDate(PCCERT_CONTEXT pCertContext, SYSTEMTIME* pTime, DWORD* pdwLength);
HRESULT GetCertFromDate(PCCERT_CONTEXT pCertContext, SYSTEMTIME* pTime, DWORD* pdwLength);
// pvValue by type: WCHAR** for texts, BYTE** for bytes, SYSTEMTIME* for
// times, DWORD* for the key usage.
HRESULT QueryCertContextInfo(DWORD* pdwLength, void* pvValue, PCCERT_CONTEXT pCertContext, DWORD dwType);
// A provider parameter as a new buffer (delete[]) with its size.
HRESULT GetProviderInfo(DWORD* pdwLength, HCRYPTPROV hProv, DWORD dwParam, BYTE** ppbBuffer);

// Tests: 0 when the certificate passes.
HRESULT CheckCertSubjectName(const std::vector<std::u16string>& vecFilters, PCCERT_CONTEXT pCertContext);
HRESULT CheckCertIssuer(const std::vector<std::u16string>& vecFilters, PCCERT_CONTEXT pCertContext);
HRESULT CheckCSPName(const std::vector<std::u16string>& vecFilters, PCCERT_CONTEXT pCertContext);
HRESULT CheckCertKeyUsage(DWORD dwKeyUsageMask, PCCERT_CONTEXT pCertContext);
HRESULT CheckCertSubjectKeyID(const BYTE* pbKeyID, DWORD cbKeyID, PCCERT_CONTEXT pCertContext);
HRESULT CheckCertSerialNumber(PCCERT_CONTEXT pCertContext, const BYTE* pbSerialNumber, DWORD cbSerialNumber);
HRESULT CheckCertSignatureAlg(const char* pszPrefix, PCCERT_CONTEXT pCertContext);
HRESULT CheckCertTimeValidity(const FILETIME* pTime, PCCERT_CONTEXT pCertContext);

// Lists.
void ParseFilters(LPCWSTR pwszText, std::vector<std::u16string>& vecFilters);
HRESULT ExtractCertificatesFromStore(HCERTSTORE hStore, CertContextList& vecCerts);
HRESULT ExtractCertificatesFromLocalStore(CertContextList& vecCerts);
HRESULT FilterCertificates(const CertificateFilter* pFilter, CertContextList& vecOutput,
                           const CertContextList& vecInput);
HRESULT FilterCertificatesfromLocalStore(const CertificateFilter* pFilter, CertContextList& vecOutput);

// Helpers.
// Static texts for a CryptoAPI hash identifier; false (nothing filled) for
// an identifier not in the table.
bool GetAlgorithmIdentifiers(const char** ppszSignatureOID, const char** ppszHashOID, ALG_ID algHash);
void SwapByteOrder(BYTE* pbData, DWORD dwCount);
// PEM first, then DER; -1 when neither parses.
HRESULT ConvertCertDataToX509(paxlet::X509Ptr* pCert, DWORD dwLength, const BYTE* pbData);
// keyEncipherment (0x20) required; ORVA_E_INVALID_CERT_USAGE otherwise.
HRESULT CheckX509KeyUsage(X509* pCert);
HRESULT CheckCertKeyUsage(DWORD dwLength, const BYTE* pbData);
