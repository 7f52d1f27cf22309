// SM2 certificates held only in the key containers of providers: the record
// that remembers where each came from, and the walk that finds them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CertificateOperations.h"
#include "paxlet/WinCrypt.h"

constexpr size_t MAX_UNREGISTERED_NAME = 260;

// One certificate found in a provider's key container.
struct UNREGISTERED_CERT_CONTEXT {
  WCHAR wszProviderName[MAX_UNREGISTERED_NAME];
  WCHAR wszContainerName[MAX_UNREGISTERED_NAME];
  DWORD dwKeySpec;              // AT_KEYEXCHANGE or AT_SIGNATURE
  PCCERT_CONTEXT pCertContext;  // holds its own reference
};

// Releases the certificate reference and the record; accepts null.
void CertFreeUnregisteredCertContext(UNREGISTERED_CERT_CONTEXT* pRecord);

struct UnregisteredCertDeleter {
  void operator()(UNREGISTERED_CERT_CONTEXT* p) const { CertFreeUnregisteredCertContext(p); }
};
using UnregisteredCertPtr = std::unique_ptr<UNREGISTERED_CERT_CONTEXT, UnregisteredCertDeleter>;
// A list owns its records.
using UnregisteredCertList = std::vector<UnregisteredCertPtr>;

HRESULT CertCreateUnregisteredCertContext(LPCWSTR pwszContainerName, LPCWSTR pwszProviderName,
                                          PCCERT_CONTEXT pCertContext, DWORD dwKeySpec,
                                          UNREGISTERED_CERT_CONTEXT** ppRecord);
// Refuses an incomplete record (no certificate or an empty name) with
// E_INVALIDARG; the caller's record is left to the caller.
HRESULT CertDuplicateUnregisteredCertContext(const UNREGISTERED_CERT_CONTEXT* pRecord,
                                             UNREGISTERED_CERT_CONTEXT** ppCopy);
void RemoveAllUnregisteredCertificates(UnregisteredCertList& vecList);

HRESULT GetUnregisteredCertfromContainer(LPCWSTR pwszProviderName, LPCWSTR pwszContainerName, DWORD dwKeySpec,
                                         UNREGISTERED_CERT_CONTEXT** ppRecord);
HRESULT CheckUnregisteredCertficate(PCCERT_CONTEXT pCertContext, const CertificateFilter* pFilter);
HRESULT FilterUnregisteredCertificatesfromSpecifiedCSP(LPCWSTR pwszProviderName, const CertificateFilter* pFilter,
                                                       UnregisteredCertList& vecList);
// The providers a walk of this list visits, in its order: every installed
// provider for a null list; never the system's own software providers.
HRESULT ProvidersToWalk(LPCWSTR pwszProviderList, std::vector<std::u16string>& vecNames);
HRESULT FilterUnregisteredCertificatesfromCSP(LPCWSTR pwszProviderList, const CertificateFilter* pFilter,
                                              UnregisteredCertList& vecList);
// All installed provider names joined with "||"; a new buffer (delete[]).
HRESULT GetAllCSPName(WCHAR** ppwszNames);

// The public key of an SM2 certificate (PEM, else DER) as two new 32-octet
// buffers (delete[]). 0 or -1.
HRESULT GetPublicKeyXYFromSM2Cert(const BYTE* pbCertificate, DWORD cbCertificate, BYTE** ppbX, DWORD* pcbX, BYTE** ppbY,
                                  DWORD* pcbY);
// The subject key identifier (the content of the extension's OCTET STRING)
// as a new buffer (delete[]). 0, or -1 when the certificate cannot be read
// or has no such extension.
HRESULT GetSubjectKeyIDFromCert(BYTE** ppbKeyId, DWORD* pcbKeyId, const BYTE* pbCertificate, DWORD cbCertificate);
// The same two readings of a certificate already parsed: the coordinates
// into two 32-octet buffers of the caller, the identifier into a vector.
// 0 or -1.
HRESULT GetPublicKeyXYFromSM2X509(const X509* pCert, BYTE* pbX, BYTE* pbY);
HRESULT GetSubjectKeyIDFromX509(const X509* pCert, std::vector<BYTE>* pKeyId);
