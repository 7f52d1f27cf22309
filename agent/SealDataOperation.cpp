/*
 * GetSealImage answers E_NOTIMPL through PAXLET_NOT_BUILT and nulls its output.
 */
#include "CryptoAgent.h"
#include "NotBuilt.h"

HRESULT CCryptoAgent::GetSealImage(LPCWSTR, BSTR* pbstrSealImage) { PAXLET_NOT_BUILT(pbstrSealImage); }
