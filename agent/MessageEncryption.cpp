#include "CryptoAgent.h"
#include "NotBuilt.h"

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
