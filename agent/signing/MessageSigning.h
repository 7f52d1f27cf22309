// Helpers of the signing unit that other units use too.
#pragma once

#include <string>

#include "CertificateOperations.h"
#include "SMFileCertOperations.h"
#include "paxlet/WinCrypt.h"

// Signature-algorithm OID prefixes of the two certificate families.
constexpr char SM2_SIGNATURE_ALG_PREFIX[] = "1.2.156.10197";
constexpr char RSA_SIGNATURE_ALG_PREFIX[] = "1.2.840.113549";
constexpr DWORD CERT_TYPE_RSA = 1;
constexpr DWORD CERT_TYPE_SM2 = 2;

// The family of a certificate by its own signature algorithm (SM2 tested
// first): CERT_TYPE_SM2 or CERT_TYPE_RSA; ORVA_E_INVALID_KEY_ALG otherwise.
HRESULT GetCertificateFamily(PCCERT_CONTEXT pCertContext, DWORD* pdwType);
// The same for a Base64 certificate (8-bit text); E_INVALIDARG when empty.
HRESULT GetCertificateType(const char* pszBase64Certificate, DWORD* pdwType);
// "SHA-1", "SHA-256", "SHA-384", "SHA-512" (any case) -> CALG_ value; 0 else.
ALG_ID GetHashAlgorithmIDByName(LPCWSTR pwszName);

// One field of a certificate by its info-type name, any case: SubjectDN,
// SubjectCN, SerialNumber, IssuerDN, CertTimeFrom, CertTimeOut (local time,
// "%Y-%m-%d %H:%M:%S"), CertType, SubjectKeyID, CertContent. E_INVALIDARG for
// any other name.
HRESULT QueryCertInfoByName(PCCERT_CONTEXT pCertContext, LPCWSTR pwszInfoType, std::u16string* pstrValue);

// The user's choice among the certificates of the personal store (RSA) and,
// when pwszCSPNameList names providers, of those providers' key containers
// (SM2) that pass the filter; pFilter's serial number and algorithm prefix
// are set here from pwszSNFilter. The candidates are offered container
// certificates first when bContainersFirst is set, store certificates first
// otherwise. Out: the chosen certificate (a new
// reference) and, when it came from a container, a copy of its container
// record (the caller frees both). ORVA_E_NO_CERTIFICATE without candidates;
// the dialog's code (ORVA_E_USER_CANCELED after Cancel).
HRESULT ChooseCertificate(CertificateFilter* pFilter, LPCWSTR pwszSNFilter, LPCWSTR pwszCSPNameList,
                          BOOL bContainersFirst, paxlet::CertContextRef* pChosen, UNREGISTERED_CERT_CONTEXT** ppRecord);
