// CA certificate chain maintenance: removes the authority's withdrawn CA
// certificates, then installs its current chains into the local machine's
// stores (roots into the registry's ROOT store, intermediates into "CA").
// Needs the right to change the local machine's state; without it every
// write fails with access denied and nothing changes.
#pragma once

#include <string>

#include "paxlet/Module.h"
#include "paxlet/WinCrypt.h"

struct CertificateFilter;

// NP_Install's sequence; each step's result is only traced.
void InstallCertificateChains();

// ---- import (CertificateChainOperate) ----------------------------------------
constexpr int IDR_CHAIN_RSA_OPERATION = 104;
constexpr int IDR_CHAIN_RSA_TEST = 105;

HRESULT ImportCertificateChainfromResoure(int nResourceId);
// A copy of the resource of type "CERTIFICATE" with that number in the
// module (only the plug-in's own module has resources).
HRESULT LoadModuleResource(HMODULE hModule, int nResourceId, std::string& strData);
// One chain document: every part is read and checked before anything is
// written, so a damaged document installs nothing.
HRESULT ImportCertificateChainfromBlobData(const BYTE* pbData, size_t cbData);

// ---- deletion (CertificateChainDelete) ------------------------------------------
HRESULT DeleteRSADiscardCert();
HRESULT DeleteSM2DiscardCert();
HRESULT DeleteIntermediateCert(LPCWSTR pwszIssuerDN, LPCWSTR pwszSerial, LPCWSTR pwszSubjectDN);
HRESULT DeleteTrustedRootCert(LPCWSTR pwszIssuerDN, LPCWSTR pwszThumbprint, LPCWSTR pwszSerial, LPCWSTR pwszSubjectDN);
HRESULT DeleteCertificateFromStore(DWORD dwFlag, const CertificateFilter& filter);
HRESULT DeleteRegistryKey(LPCWSTR pwszThumbprint);

// The registry key below HKEY_LOCAL_MACHINE that holds the trusted roots.
constexpr const char16_t* kRootCertificatesKey = u"SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates";
