// Removal of the CA certificates the authority has withdrawn.
#include <memory>
#include <string>

#include "CertificateChain.h"
#include "CertificateOperations.h"
#include "ChainResources.h"
#include "Misc.h"
#include "paxlet/Trace.h"
#include "paxlet/WinReg.h"

namespace {

// The filter of one withdrawn certificate: its names and serial number
// (least significant byte first, as the filter compares serials).
HRESULT BuildFilter(LPCWSTR pwszIssuerDN, LPCWSTR pwszSerial, LPCWSTR pwszSubjectDN, std::unique_ptr<BYTE[]>& serial,
                    CertificateFilter& filter) {
  HRESULT hResult = ORVA_OK;
  // All three strings are required; a null one fails with E_INVALIDARG before any serial buffer is
  // made.
  CHECK_RESULT(pwszIssuerDN && pwszSerial && pwszSubjectDN, E_INVALIDARG, "Check parameters");
  DWORD cbSerial = 0;
  BYTE* pbSerial = nullptr;
  // The callee allocates the serial bytes and reports their count in cbSerial; ownership moves to
  // serial on the next line.
  CHECK_HR(ConvertStringToBinaryData(&cbSerial, pwszSerial, &pbSerial, TRUE), "ConvertStringToBinaryData");
  serial.reset(pbSerial);
  // Reset first so no criterion from an earlier use survives; only names and serial are set. The
  // filter borrows serial's buffer, so the caller must keep serial alive while the filter is in
  // use, which is why both callers declare them side by side.
  filter = CertificateFilter();
  filter.pwszSubjectDN = pwszSubjectDN;
  filter.pwszIssuerDN = pwszIssuerDN;
  filter.pbSerialNumber = serial.get();
  filter.cbSerialNumber = cbSerial;
  return hResult;
}

// Each entry is dispatched by bRoot. A failure is only traced and the loop goes on, so one entry
// that cannot be removed does not stop the rest.
HRESULT RunTable(const DISCARD_CERT_ENTRY* pEntries, size_t nEntries) {
  for (size_t i = 0; i < nEntries; ++i) {
    const DISCARD_CERT_ENTRY& e = pEntries[i];
    HRESULT hResult = e.bRoot ? DeleteTrustedRootCert(e.pwszIssuerDN, e.pwszThumbprint, e.pwszSerial, e.pwszSubjectDN)
                              : DeleteIntermediateCert(e.pwszIssuerDN, e.pwszSerial, e.pwszSubjectDN);
    if (FAILED(hResult)) {
      TRACE_FAIL(e.bRoot ? "DeleteTrustedRootCert" : "DeleteIntermediateCert", hResult, "FAILED(hResult)");
    }
  }
  // Always success, whatever the entries returned, so DeleteRSADiscardCert and
  // DeleteSM2DiscardCert never report a failure.
  return ORVA_OK;
}

}  // namespace

HRESULT DeleteCertificateFromStore(DWORD dwFlag, const CertificateFilter& filter) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  // Only the CA store of the local machine or of the current user can be searched; any other
  // location flag is refused.
  CHECK_RESULT(CERT_SYSTEM_STORE_LOCAL_MACHINE == dwFlag || CERT_SYSTEM_STORE_CURRENT_USER == dwFlag, E_INVALIDARG,
               "(CERT_SYSTEM_STORE_LOCAL_MACHINE != dwFlag && CERT_SYSTEM_STORE_CURRENT_USER != dwFlag)");
  // An existing store only: a store nobody ever made has nothing to delete,
  // and is not made here.
  paxlet::CertStoreRef store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                           dwFlag | CERT_STORE_OPEN_EXISTING_FLAG, u"CA"));
  // A missing store reads as file not found, normalized to 0x80070002; that case counts as
  // success, while any other open failure is returned.
  if (!store && paxlet::LastErrorResult() == NormalizeResultCode(ERROR_FILE_NOT_FOUND)) {
    TRACE_OK("No CA store: nothing to delete");
    return ORVA_OK;
  }
  CHECK_RESULT(store, paxlet::LastErrorResult(), "CertOpenStore CA");
  CertContextList vecStore, vecSelected;
  // The store's certificates are listed into vecStore, then those matching the filter go to
  // vecSelected; no match leaves nothing to delete.
  CHECK_HR(ExtractCertificatesFromStore(store.Get(), vecStore), "ExtractCertificatesFromStore");
  CHECK_HR(FilterCertificates(&filter, vecSelected, vecStore), "FilterCertificates");
  for (paxlet::CertContextRef& cert : vecSelected) {
    // CertDeleteCertificateFromStore frees the context it is given even when it fails, so the
    // reference is detached first to avoid a second free.
    if (!CertDeleteCertificateFromStore(cert.Detach()))
      TRACE_FAIL("CertDeleteCertificateFromStore", paxlet::LastErrorResult(), "FALSE == bResult");
    else TRACE_OK("CertDeleteCertificateFromStore");
  }
  return ORVA_OK;
}

HRESULT DeleteRegistryKey(LPCWSTR pwszThumbprint) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pwszThumbprint && *pwszThumbprint, E_INVALIDARG, "Check parameters");
  HKEY hKey = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRootCertificatesKey, 0, KEY_ALL_ACCESS, &hKey);
  // The handle is owned at once, so it is closed on every return; after a failed open it stays
  // null and nothing is closed.
  std::unique_ptr<RegKeyHandle, LSTATUS (*)(HKEY)> key(hKey, RegCloseKey);
  // Registry calls return positive Windows error numbers: access denied, 5, normalizes to
  // 0x80070005, E_ACCESSDENIED.
  CHECK_RESULT(status == ERROR_SUCCESS, NormalizeResultCode(status), "RegOpenKeyEx");
  // A root that was never installed has no such subkey and gives file not found, which RunTable
  // only traces.
  status = RegDeleteKeyW(hKey, pwszThumbprint);
  CHECK_RESULT(status == ERROR_SUCCESS, NormalizeResultCode(status), "RegDeleteKey");
  return hResult;
}

HRESULT DeleteIntermediateCert(LPCWSTR pwszIssuerDN, LPCWSTR pwszSerial, LPCWSTR pwszSubjectDN) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  std::unique_ptr<BYTE[]> serial;
  CertificateFilter filter;
  CHECK_HR(BuildFilter(pwszIssuerDN, pwszSerial, pwszSubjectDN, serial, filter), "BuildFilter");
  // The machine store is tried before the user's; a failure there skips the user store.
  CHECK_HR(DeleteCertificateFromStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, filter), "DeleteCertificateFromStore machine");
  CHECK_HR(DeleteCertificateFromStore(CERT_SYSTEM_STORE_CURRENT_USER, filter), "DeleteCertificateFromStore user");
  return hResult;
}

HRESULT DeleteTrustedRootCert(LPCWSTR pwszIssuerDN, LPCWSTR pwszThumbprint, LPCWSTR pwszSerial, LPCWSTR pwszSubjectDN) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  std::unique_ptr<BYTE[]> serial;
  CertificateFilter filter;
  CHECK_HR(BuildFilter(pwszIssuerDN, pwszSerial, pwszSubjectDN, serial, filter), "BuildFilter");
  // The registry entry is deleted only after the CA-store step succeeds; a missing CA store counts
  // as success there.
  CHECK_HR(DeleteCertificateFromStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, filter), "DeleteCertificateFromStore machine");
  CHECK_HR(DeleteRegistryKey(pwszThumbprint), "DeleteRegistryKey");
  return hResult;
}

HRESULT DeleteRSADiscardCert() {
  TraceHelper trace(__func__);
  // The count is passed as written and must not exceed the length of g_RSADiscardCerts; the same
  // holds for 8 and g_SM2DiscardCerts below.
  return RunTable(g_RSADiscardCerts, 9);
}

HRESULT DeleteSM2DiscardCert() {
  TraceHelper trace(__func__);
  return RunTable(g_SM2DiscardCerts, 8);
}
