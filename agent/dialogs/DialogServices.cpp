/*
 * Gives this library a definition for each agent function its code calls. Each one looks up the
 * matching pointer in the table stored by SetDialogServices and calls it with the same arguments,
 * returning the agent's result unchanged. The table pointer is the only state here.
 * PaxletDialogsOpen stores it before handing out the entry table, so every call that enters
 * through ShowSelectCertificateDialog finds it in place. The forwarders call through the pointers
 * as they are, so SetDialogServices must have run first and every slot of the table must be
 * filled.
 */
#include "DialogServices.h"

#include "Misc.h"
#include "paxlet/LastError.h"
#include "paxlet/Messages.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"

// Every definition below stands in, inside this library only, for the
// agent's function of the same name and hands the call to it. The library
// is linked with --no-undefined, so a function the dialog starts to call
// and this file does not forward stops the build instead of the dialog.

namespace {
// This pointer refers to the agent's table and does not own it; nothing here frees it. The
// interface requires the table to outlive the process's use of the library.
const PaxletDialogServices* g_pServices = nullptr;
}  // namespace

// PaxletDialogsOpen calls this only after the size and version checks have passed. Opening the
// library a second time just replaces the pointer.
void SetDialogServices(const PaxletDialogServices* pServices) { g_pServices = pServices; }

HCERTSTORE CertOpenStore(CertStoreProvider lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv,
                         DWORD dwFlags, const void* pvPara) {
  // Each forwarder keeps the agent's signature exactly, so the dialog's code compiles against the
  // agent's headers unchanged and matches the slot types of the table.
  return g_pServices->pfnCertOpenStore(lpszStoreProvider, dwEncodingType, hCryptProv, dwFlags, pvPara);
}
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
  return g_pServices->pfnCertCloseStore(hCertStore, dwFlags);
}
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppStoreContext) {
  return g_pServices->pfnCertAddCertificateContextToStore(hCertStore, pCertContext, dwAddDisposition, ppStoreContext);
}
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  return g_pServices->pfnCertDuplicateCertificateContext(pCertContext);
}
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  return g_pServices->pfnCertFreeCertificateContext(pCertContext);
}
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData) {
  return g_pServices->pfnCertGetCertificateContextProperty(pCertContext, dwPropId, pvData, pcbData);
}
// The namespace qualifier binds this definition to the paxlet declaration. An unqualified
// definition would declare a new function and leave the declared one without a body.
const paxlet::CertFields* paxlet::CertContextFields(PCCERT_CONTEXT pCertContext) {
  return g_pServices->pfnCertContextFields(pCertContext);
}
HRESULT ExtractCertificatesFromStore(HCERTSTORE hStore, CertContextList& vecCerts) {
  return g_pServices->pfnExtractCertificatesFromStore(hStore, vecCerts);
}
HRESULT GetCertSubject(PCCERT_CONTEXT pCertContext, WCHAR** ppwszText, DWORD* pdwLength, DWORD dwNameType) {
  return g_pServices->pfnGetCertSubject(pCertContext, ppwszText, pdwLength, dwNameType);
}
HRESULT GetCertIssuer(PCCERT_CONTEXT pCertContext, WCHAR** ppwszText, DWORD* pdwLength) {
  return g_pServices->pfnGetCertIssuer(pCertContext, ppwszText, pdwLength);
}
HRESULT GetCertSerialNumber(BYTE** ppbSerialNumber, PCCERT_CONTEXT pCertContext, DWORD* pdwLength) {
  return g_pServices->pfnGetCertSerialNumber(ppbSerialNumber, pCertContext, pdwLength);
}
HRESULT GetCertFromDate(PCCERT_CONTEXT pCertContext, SYSTEMTIME* pTime, DWORD* pdwLength) {
  return g_pServices->pfnGetCertFromDate(pCertContext, pTime, pdwLength);
}
HRESULT GetCertToDate(PCCERT_CONTEXT pCertContext, SYSTEMTIME* pTime, DWORD* pdwLength) {
  return g_pServices->pfnGetCertToDate(pCertContext, pTime, pdwLength);
}

BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters,
                                       HCRYPTPROV* phCryptProvOrNCryptKey, DWORD* pdwKeySpec,
                                       BOOL* pfCallerFreeProvOrNCryptKey) {
  return g_pServices->pfnCryptAcquireCertificatePrivateKey(pCert, dwFlags, pvParameters, phCryptProvOrNCryptKey,
                                                           pdwKeySpec, pfCallerFreeProvOrNCryptKey);
}
BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  return g_pServices->pfnCryptGetProvParam(hProv, dwParam, pbData, pdwDataLen, dwFlags);
}
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  return g_pServices->pfnCryptReleaseContext(hProv, dwFlags);
}

HRESULT ConvertBinaryDataToString(WCHAR** ppwszText, DWORD dwCount, const BYTE* pbData, BOOL bReverse) {
  return g_pServices->pfnConvertBinaryDataToString(ppwszText, dwCount, pbData, bReverse);
}
uint16_t paxlet::UserInterfaceLanguage() { return g_pServices->pfnUserInterfaceLanguage(); }
std::u16string paxlet::LoadStringResource(uint16_t id, uint16_t language) {
  return g_pServices->pfnLoadStringResource(id, language);
}
std::u16string paxlet::Utf8ToUtf16(std::string_view text) { return g_pServices->pfnUtf8ToUtf16(text); }
std::string paxlet::Utf16ToUtf8(std::u16string_view text) { return g_pServices->pfnUtf16ToUtf8(text); }
size_t wcslen16(LPCWSTR text) { return g_pServices->pfnWcslen16(text); }

// The agent keeps the single per-thread last error, so a code set by a failing forwarded call is
// the one OnOK reads after CertDuplicateCertificateContext fails.
DWORD GetLastError() { return g_pServices->pfnGetLastError(); }
// This writes to the agent's slot as well, so the agent sees a code the dialog sets.
void SetLastError(DWORD dwError) { g_pServices->pfnSetLastError(dwError); }

// Enter and leave reach the agent's trace as a pair around the scope of each TraceHelper, as in
// DoModal and OnOK. The name pointer is kept for the destructor, so it must outlive the helper, as
// __func__ does.
TraceHelper::TraceHelper(const char* pszFunction) : m_pszFunction(pszFunction) {
  g_pServices->pfnTraceEnter(m_pszFunction);
}
TraceHelper::~TraceHelper() { g_pServices->pfnTraceLeave(m_pszFunction); }
// The function and step names are passed as they are; this library does no formatting of its own.
void paxlet::trace::WideSuccess(const char* function, const char* step) {
  g_pServices->pfnTraceSuccess(function, step);
}
void paxlet::trace::WideFailure(const char* source, int line, const char* function, const char* step, HRESULT code,
                                const char* reason) {
  g_pServices->pfnTraceFailure(source, line, function, step, code, reason);
}
