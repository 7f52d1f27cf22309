/*
 * Implements ownership of a selected certificate and the agent's error description. A
 * CSelectedCert holds either a store certificate or a provider container record, plus an optional
 * token session. Every Select call first releases what was held, so the two kinds never coexist.
 * GetLastErrorDesc reads the code that the last operation stored and turns it into localised text.
 */
#include "CryptoAgent.h"

#include "SMFileCertOperations.h"

#include <cstdio>
#include <string>
#include <vector>

#include "paxlet/Messages.h"
#include "paxlet/Providers.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"

namespace {

constexpr size_t kDescriptionChars = 511;

}  // namespace

CSelectedCert::~CSelectedCert() { Release(); }

void CSelectedCert::Release() {
  // The token session is dropped before the certificate objects it was opened for are freed.
  m_keySession.reset();
  CertFreeUnregisteredCertContext(m_pUnregisteredCertContext);
  m_pUnregisteredCertContext = nullptr;
  CertFreeCertificateContext(m_pCertContext);
  m_pCertContext = nullptr;
  m_bUnregistered = 0;
}

void CSelectedCert::SelectStoreCert(PCCERT_CONTEXT pCertContext) {
  Release();
  m_pCertContext = pCertContext;
}

void CSelectedCert::SelectUnregisteredCert(UNREGISTERED_CERT_CONTEXT* pRecord) {
  Release();
  m_pUnregisteredCertContext = pRecord;
  m_bUnregistered = 1;
}

void CSelectedCert::HoldKeySession() {
  std::u16string strProvider;
  // The provider name comes from the record when that is in use; otherwise it comes from the store
  // certificate's key provider property, read in two calls, size first and then data. With no
  // name, or a failed read, any session already held is kept as it is.
  if (m_bUnregistered && m_pUnregisteredCertContext) {
    strProvider = m_pUnregisteredCertContext->wszProviderName;
  } else if (m_pCertContext) {
    DWORD cb = 0;
    if (!CertGetCertificateContextProperty(m_pCertContext, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb)) return;
    std::vector<uint8_t> buffer(cb);
    if (!CertGetCertificateContextProperty(m_pCertContext, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &cb)) return;
    const auto* pInfo = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    if (pInfo->pwszProvName) strProvider = pInfo->pwszProvName;
  }
  if (!strProvider.empty()) m_keySession = paxlet::HoldTokenSession(paxlet::Utf16ToUtf8(strProvider));
}

PCCERT_CONTEXT CSelectedCert::CertContext() const {
  if (m_bUnregistered) return m_pUnregisteredCertContext ? m_pUnregisteredCertContext->pCertContext : nullptr;
  return m_pCertContext;
}

CCryptoAgent::CCryptoAgent() = default;

// A PIN the page gave through ValidatePin lives no longer than the agent.
CCryptoAgent::~CCryptoAgent() { paxlet::ForgetTokenPins(); }

HRESULT CCryptoAgent::GetLastErrorDesc(BSTR* pbstrDescription) {
  TraceHelper trace(__func__);
  if (!pbstrDescription) return E_POINTER;
  *pbstrDescription = nullptr;

  // Codes with bit 0x20000000 set are looked up as string resources by their low 16 bits; all
  // other codes as system message text.
  const HRESULT code = static_cast<HRESULT>(m_dwLastError);
  const uint16_t language = paxlet::UserInterfaceLanguage();
  std::u16string text = (static_cast<uint32_t>(code) & 0x20000000u)
                            ? paxlet::LoadStringResource(static_cast<uint16_t>(code & 0xFFFF), language)
                            : paxlet::SystemMessageText(code, language);
  // The total never exceeds 511 characters because the suffix is cut to fit. Example: a
  // 505-character message keeps only the first 6 of the 13 suffix characters.
  if (text.size() > kDescriptionChars) text.resize(kDescriptionChars);

  char codeLine[16];
  std::snprintf(codeLine, sizeof codeLine, "\n(0x%08x)", static_cast<uint32_t>(code));
  std::u16string suffix = paxlet::Utf8ToUtf16(codeLine);
  text += suffix.substr(0, kDescriptionChars - text.size());

  paxlet::trace::DumpText(__func__, "Description", 0, std::u16string_view(text));
  *pbstrDescription = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
  return *pbstrDescription ? ORVA_OK : E_OUTOFMEMORY;
}
