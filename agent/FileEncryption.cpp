/*
 * Defines the agent's two symmetric file operations, each passing its result output to
 * PAXLET_NOT_BUILT.
 */
#include "CryptoAgent.h"
#include "NotBuilt.h"

HRESULT CCryptoAgent::SymEncryptFile(LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, VARIANT_BOOL* pbResult) {
  PAXLET_NOT_BUILT(pbResult);
}

HRESULT CCryptoAgent::SymDecryptFile(LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, VARIANT_BOOL* pbResult) {
  PAXLET_NOT_BUILT(pbResult);
}
