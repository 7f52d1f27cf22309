/*
 * Each signing method of CCryptoAgent here answers E_NOTIMPL through PAXLET_NOT_BUILT. That macro
 * traces the call and records the code as the agent's last error. It also sets the method's output
 * pointer, when given, to VARIANT_FALSE or null before returning. Parameters are left unnamed
 * because none is read.
 */
#include "CryptoAgent.h"
#include "NotBuilt.h"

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
