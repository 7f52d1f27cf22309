#include "CryptoAgent.h"

#include <cstdio>
#include <string>

#include "paxlet/Messages.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"

namespace {

constexpr size_t kDescriptionChars = 511;

void ClearOutput(VARIANT_BOOL* pbResult) {
  if (pbResult) *pbResult = VARIANT_FALSE;
}
void ClearOutput(BSTR* pbstrResult) {
  if (pbstrResult) *pbstrResult = nullptr;
}

}  // namespace

// Operations whose work is not built yet answer E_NOTIMPL, and say so in
// the last error like any other outcome.
#define PAXLET_NOT_BUILT(output)                                       \
  do {                                                                 \
    TraceHelper trace(__func__);                                       \
    HRESULT hResult = E_NOTIMPL;                                       \
    LastErrorScope keep(m_dwLastError, hResult);                       \
    ClearOutput(output);                                               \
    TRACE_FAIL("Not available in this build", hResult, "E_NOTIMPL");  \
    return hResult;                                                    \
  } while (0)

CCryptoAgent::CCryptoAgent() = default;

CCryptoAgent::~CCryptoAgent() = default;

HRESULT CCryptoAgent::SelectSignCert(LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, VARIANT_BOOL* pbResult) {
  PAXLET_NOT_BUILT(pbResult);
}

HRESULT CCryptoAgent::GetSignCertInfo(LPCWSTR, BSTR* pbstrResult) { PAXLET_NOT_BUILT(pbstrResult); }

HRESULT CCryptoAgent::ValidatePin(LPCWSTR, VARIANT_BOOL* pbResult) { PAXLET_NOT_BUILT(pbResult); }

HRESULT CCryptoAgent::SignMsgPKCS7(LPCWSTR, LPCWSTR, VARIANT_BOOL, BSTR* pbstrSignature) {
  PAXLET_NOT_BUILT(pbstrSignature);
}

HRESULT CCryptoAgent::VerifyMsgSignaturePKCS7Detached(LPCWSTR, LPCWSTR, VARIANT_BOOL* pbResult) {
  PAXLET_NOT_BUILT(pbResult);
}

HRESULT CCryptoAgent::SignFilePKCS7Detached(LPCWSTR, LPCWSTR, BSTR* pbstrSignature) {
  PAXLET_NOT_BUILT(pbstrSignature);
}

HRESULT CCryptoAgent::VerifyFileSignaturePKCS7Detached(LPCWSTR, LPCWSTR, VARIANT_BOOL* pbResult) {
  PAXLET_NOT_BUILT(pbResult);
}

HRESULT CCryptoAgent::SelectEncryptCert(LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, VARIANT_BOOL* pbResult) {
  PAXLET_NOT_BUILT(pbResult);
}

HRESULT CCryptoAgent::SetEncryptCert(LPCWSTR, VARIANT_BOOL* pbResult) { PAXLET_NOT_BUILT(pbResult); }

HRESULT CCryptoAgent::GetEncryptCertInfo(LPCWSTR, BSTR* pbstrResult) { PAXLET_NOT_BUILT(pbstrResult); }

HRESULT CCryptoAgent::EncryptMsgCMSEnvelope(LPCWSTR, LPCWSTR, BSTR* pbstrEnvelope) {
  PAXLET_NOT_BUILT(pbstrEnvelope);
}

HRESULT CCryptoAgent::DecryptMsgCMSEnvelope(LPCWSTR, LPCWSTR, BSTR* pbstrMessage) { PAXLET_NOT_BUILT(pbstrMessage); }

HRESULT CCryptoAgent::GenSymKey(LPCWSTR, BSTR* pbstrKey) { PAXLET_NOT_BUILT(pbstrKey); }

HRESULT CCryptoAgent::SymEncryptMessage(LPCWSTR, LPCWSTR, LPCWSTR, BSTR* pbstrEncryptedMsg) {
  PAXLET_NOT_BUILT(pbstrEncryptedMsg);
}

HRESULT CCryptoAgent::SymDecryptMessage(LPCWSTR, LPCWSTR, LPCWSTR, BSTR* pbstrMessage) {
  PAXLET_NOT_BUILT(pbstrMessage);
}

HRESULT CCryptoAgent::SymEncryptFile(LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, VARIANT_BOOL* pbResult) {
  PAXLET_NOT_BUILT(pbResult);
}

HRESULT CCryptoAgent::SymDecryptFile(LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, VARIANT_BOOL* pbResult) {
  PAXLET_NOT_BUILT(pbResult);
}

HRESULT CCryptoAgent::GetSealImage(LPCWSTR, BSTR* pbstrSealImage) { PAXLET_NOT_BUILT(pbstrSealImage); }

HRESULT CCryptoAgent::GetLastErrorDesc(BSTR* pbstrDescription) {
  TraceHelper trace(__func__);
  if (!pbstrDescription) return E_POINTER;
  *pbstrDescription = nullptr;

  const HRESULT code = static_cast<HRESULT>(m_dwLastError);
  const uint16_t language = paxlet::UserInterfaceLanguage();
  std::u16string text = (static_cast<uint32_t>(code) & 0x20000000u)
                            ? paxlet::LoadStringResource(static_cast<uint16_t>(code & 0xFFFF), language)
                            : paxlet::SystemMessageText(code, language);
  if (text.size() > kDescriptionChars) text.resize(kDescriptionChars);

  char codeLine[16];
  std::snprintf(codeLine, sizeof codeLine, "\n(0x%08x)", static_cast<uint32_t>(code));
  std::u16string suffix = paxlet::Utf8ToUtf16(codeLine);
  text += suffix.substr(0, kDescriptionChars - text.size());

  paxlet::trace::DumpText(__func__, "Description", 0, std::u16string_view(text));
  *pbstrDescription = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
  return *pbstrDescription ? ORVA_OK : E_OUTOFMEMORY;
}
