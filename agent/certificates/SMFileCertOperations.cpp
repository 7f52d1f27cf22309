/*
 * Finds certificates that live only in the key containers of cryptographic providers, and wraps
 * each one in a record naming its provider, its container and its key slot.
 * FilterUnregisteredCertificatesfromCSP turns a provider list into names and walks each provider
 * with FilterUnregisteredCertificatesfromSpecifiedCSP. That walk reads both key slots of every
 * container through ReadUnregisteredCert and keeps the records that pass
 * CheckUnregisteredCertficate. Contexts built from container bytes are shared through one
 * process-wide cache of eight slots, guarded by a mutex. Separate helpers parse a PEM or DER
 * certificate with OpenSSL and return its SM2 public point or its subject key identifier in new
 * buffers.
 */
#include "SMFileCertOperations.h"

#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "Misc.h"
#include "OperationIO.h"
#include "paxlet/LastError.h"
#include "paxlet/OpenSslPtr.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"

namespace {

// Copies a name into a record field; a name that does not fit is refused.
bool CopyName(WCHAR (&field)[MAX_UNREGISTERED_NAME], LPCWSTR pwszName) {
  size_t n = wcslen16(pwszName);
  // The bound leaves room for the terminator. With 260 slots, a name of 259 characters fits and
  // one of 260 is refused.
  if (n >= MAX_UNREGISTERED_NAME) return false;
  std::memcpy(field, pwszName, n * sizeof(WCHAR));
  field[n] = 0;
  return true;
}

// Contexts of the certificates read from containers lately. Opening an
// envelope walks the containers for its recipient every time, and making a
// context of the same bytes again would decode the certificate again
// (OpenSSL 3 builds its public key through the provider decoders: about a
// third of an SM2 decryption). An entry is found by the whole certificate;
// nobody sets properties on these contexts, so a shared one reads exactly
// as a fresh one would.
class ContainerCertCache {
 public:
  // The size is compared before memcmp, so memcmp never reads past a shorter encoding, and empty
  // slots fail the null test. A hit returns a new reference for the caller, so the cache keeps its
  // own.
  PCCERT_CONTEXT Find(const BYTE* pb, DWORD cb) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_entries) {
      PCCERT_CONTEXT p = entry.Get();
      if (p && p->cbCertEncoded == cb && std::memcmp(p->pbCertEncoded, pb, cb) == 0)
        return CertDuplicateCertificateContext(p);
    }
    return nullptr;
  }
  void Add(PCCERT_CONTEXT pCertContext) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Round-robin replacement: assigning the slot drops the reference it held. The index then
    // wraps modulo eight, so the ninth Add overwrites the first slot.
    m_entries[m_nNext] = paxlet::CertContextRef(CertDuplicateCertificateContext(pCertContext));
    m_nNext = (m_nNext + 1) % m_entries.size();
  }

 private:
  // Guards both the slots and m_nNext.
  std::mutex m_mutex;
  std::array<paxlet::CertContextRef, 8> m_entries;
  // The next slot to overwrite; it stays below the slot count.
  size_t m_nNext = 0;
};

ContainerCertCache& ContainerCerts() {
  // A local static is initialised once, even under concurrent first calls, as the language
  // requires.
  static ContainerCertCache cache;
  return cache;
}

}  // namespace

void CertFreeUnregisteredCertContext(UNREGISTERED_CERT_CONTEXT* pRecord) {
  if (!pRecord) return;
  // Releases the reference the record took in CertCreateUnregisteredCertContext, then frees the
  // record itself.
  CertFreeCertificateContext(pRecord->pCertContext);
  delete pRecord;
}

HRESULT CertCreateUnregisteredCertContext(LPCWSTR pwszContainerName, LPCWSTR pwszProviderName,
                                          PCCERT_CONTEXT pCertContext, DWORD dwKeySpec,
                                          UNREGISTERED_CERT_CONTEXT** ppRecord) {
  HRESULT hResult = ORVA_OK;
  // ppRecord is checked on its own first, so that *ppRecord is cleared before any later argument
  // check can fail.
  CHECK_RESULT(ppRecord, E_INVALIDARG, "Check parameters");
  *ppRecord = nullptr;
  CHECK_RESULT(HasText(pwszContainerName) && HasText(pwszProviderName) && pCertContext, E_INVALIDARG,
               "Check parameters");
  // Value-initialised with {}, so both name arrays start zeroed and pCertContext is null until it
  // is set below. Until release(), the deleter frees the half-built record on any failure.
  UnregisteredCertPtr record(new (std::nothrow) UNREGISTERED_CERT_CONTEXT{});
  CHECK_RESULT(record, E_OUTOFMEMORY, "Allocate the record");
  CHECK_RESULT(
      CopyName(record->wszContainerName, pwszContainerName) && CopyName(record->wszProviderName, pwszProviderName),
      E_INVALIDARG, "Copy the names");
  record->dwKeySpec = dwKeySpec;
  // The record takes its own reference; the caller's context stays the caller's to free.
  record->pCertContext = CertDuplicateCertificateContext(pCertContext);
  *ppRecord = record.release();
  return hResult;
}

HRESULT CertDuplicateUnregisteredCertContext(const UNREGISTERED_CERT_CONTEXT* pRecord,
                                             UNREGISTERED_CERT_CONTEXT** ppCopy) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppCopy, E_INVALIDARG, "Check parameters");
  *ppCopy = nullptr;
  // An empty name or a missing certificate is refused here. The copy then gets a fresh reference
  // through the create routine rather than sharing the original's pointer.
  CHECK_RESULT(pRecord && pRecord->pCertContext && pRecord->wszContainerName[0] && pRecord->wszProviderName[0],
               E_INVALIDARG, "Check the record");
  return CertCreateUnregisteredCertContext(pRecord->wszContainerName, pRecord->wszProviderName, pRecord->pCertContext,
                                           pRecord->dwKeySpec, ppCopy);
}

// Clearing runs UnregisteredCertDeleter on each record, releasing every certificate reference.
void RemoveAllUnregisteredCertificates(UnregisteredCertList& vecList) { vecList.clear(); }

namespace {

// The record of one key of a container already acquired. A certificate is
// nearly always under 4 KiB, so one read of it usually does.
HRESULT ReadUnregisteredCert(HCRYPTPROV hProv, LPCWSTR pwszProviderName, LPCWSTR pwszContainerName, DWORD dwKeySpec,
                             UNREGISTERED_CERT_CONTEXT** ppRecord) {
  HRESULT hResult = ORVA_OK;
  paxlet::CryptKeyRef key;
  // Fails when the container holds no key of this spec; the walk then treats that slot as having
  // nothing to read.
  CHECK_RESULT(CryptGetUserKey(hProv, dwKeySpec, &key), paxlet::LastErrorResult(), "CryptGetUserKey");
  std::vector<BYTE> buffer(4096);
  DWORD cb = static_cast<DWORD>(buffer.size());
  // On ERROR_MORE_DATA, cb holds the size needed, so the buffer grows to that size plus one and is
  // read once more. Any other error ends the read.
  if (!CryptGetKeyParam(key.Get(), KP_CERTIFICATE, buffer.data(), &cb, 0)) {
    CHECK_RESULT(GetLastError() == ERROR_MORE_DATA, paxlet::LastErrorResult(), "CryptGetKeyParam(KP_CERTIFICATE)");
    buffer.assign(size_t{cb} + 1, 0);
    CHECK_RESULT(CryptGetKeyParam(key.Get(), KP_CERTIFICATE, buffer.data(), &cb, 0), paxlet::LastErrorResult(),
                 "CryptGetKeyParam(KP_CERTIFICATE)");
  }
  // An empty certificate property cannot make a context.
  CHECK_RESULT(cb != 0, E_FAIL, "Check the certificate size");
  // Byte-identical certificates reuse a cached context. A miss creates one from exactly cb bytes
  // and stores it for the next reader.
  paxlet::CertContextRef cert(ContainerCerts().Find(buffer.data(), cb));
  if (!cert) {
    cert = paxlet::CertContextRef(CertCreateCertificateContext(X509_ASN_ENCODING, buffer.data(), cb));
    CHECK_RESULT(cert, paxlet::LastErrorResult(), "CertCreateCertificateContext");
    ContainerCerts().Add(cert.Get());
  }
  {
    // A certificate whose key the system can already reach through its own
    // properties is a store certificate, not one of this kind.
    paxlet::CryptProvRef certProv;
    DWORD dwSpec = 0;
    BOOL bFree = FALSE;
    // A successful acquire means the certificate is store-backed, so the reader returns
    // ORVA_E_NOT_UNREGISTERED_CERT; only a failed acquire lets a record be built.
    CHECK_RESULT(!CryptAcquireCertificatePrivateKey(cert.Get(), 0, nullptr, &certProv, &dwSpec, &bFree),
                 ORVA_E_NOT_UNREGISTERED_CERT, "CryptAcquireCertificatePrivateKey");
  }
  // The local reference in cert is dropped on return; the record holds its own duplicate.
  CHECK_HR(CertCreateUnregisteredCertContext(pwszContainerName, pwszProviderName, cert.Get(), dwKeySpec, ppRecord),
           "CertCreateUnregisteredCertContext");
  return hResult;
}

}  // namespace

HRESULT GetUnregisteredCertfromContainer(LPCWSTR pwszProviderName, LPCWSTR pwszContainerName, DWORD dwKeySpec,
                                         UNREGISTERED_CERT_CONTEXT** ppRecord) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppRecord, E_INVALIDARG, "Check parameters");
  *ppRecord = nullptr;
  CHECK_RESULT(HasText(pwszProviderName) && HasText(pwszContainerName), E_INVALIDARG, "Check parameters");
  paxlet::CryptProvRef prov;
  // Flags 0 open an existing container under PROV_RSA_FULL. The provider handle goes on return,
  // and the record keeps only the names, the key spec and the certificate.
  CHECK_RESULT(CryptAcquireContext(&prov, pwszContainerName, pwszProviderName, PROV_RSA_FULL, 0),
               paxlet::LastErrorResult(), "CryptAcquireContext");
  CHECK_HR(ReadUnregisteredCert(prov.Get(), pwszProviderName, pwszContainerName, dwKeySpec, ppRecord),
           "ReadUnregisteredCert");
  return hResult;
}

HRESULT CheckUnregisteredCertficate(PCCERT_CONTEXT pCertContext, const CertificateFilter* pFilter) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pCertContext, E_INVALIDARG, "Check parameters");
  // A null filter passes every certificate.
  if (!pFilter) return hResult;
  std::vector<std::u16string> vecSubjects, vecIssuers;
  ParseFilters(pFilter->pwszSubjectDN, vecSubjects);
  ParseFilters(pFilter->pwszIssuerDN, vecIssuers);
  // The && chain stops at the first failing check. Any failure becomes E_FAIL, not the check's own
  // code. The filter's provider-name and private-key fields play no part here.
  bool bPass = SUCCEEDED(CheckCertSubjectName(vecSubjects, pCertContext)) &&
               SUCCEEDED(CheckCertIssuer(vecIssuers, pCertContext)) &&
               SUCCEEDED(CheckCertKeyUsage(pFilter->dwKeyUsage, pCertContext)) &&
               SUCCEEDED(CheckCertSubjectKeyID(pFilter->pbSubjectKeyID, pFilter->cbSubjectKeyID, pCertContext)) &&
               SUCCEEDED(CheckCertSerialNumber(pCertContext, pFilter->pbSerialNumber, pFilter->cbSerialNumber)) &&
               SUCCEEDED(CheckCertTimeValidity(pFilter->pCheckTime, pCertContext)) &&
               SUCCEEDED(CheckCertSignatureAlg(pFilter->pszSignatureAlgPrefix, pCertContext));
  CHECK_RESULT(bPass, E_FAIL, "Check the certificate against the filter");
  return hResult;
}

HRESULT FilterUnregisteredCertificatesfromSpecifiedCSP(LPCWSTR pwszProviderName, const CertificateFilter* pFilter,
                                                       UnregisteredCertList& vecList) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(HasText(pwszProviderName), E_INVALIDARG, "Check parameters");
  paxlet::CryptProvRef prov;
  // A verify-only context, with no container, is enough to list container names.
  CHECK_RESULT(CryptAcquireContext(&prov, nullptr, pwszProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT),
               paxlet::LastErrorResult(), "CryptAcquireContext");
  DWORD cbLongest = 0;
  CHECK_RESULT(CryptGetProvParam(prov.Get(), PP_ENUMCONTAINERS, nullptr, &cbLongest, CRYPT_FIRST),
               paxlet::LastErrorResult(), "CryptGetProvParam(PP_ENUMCONTAINERS) for the size");
  // One extra zero byte keeps the name terminated for Utf8ToUtf16, even when it fills the size
  // reported.
  std::vector<BYTE> name(cbLongest + 1, 0);
  // The size query above started the enumeration (CRYPT_FIRST lists the
  // containers); starting it again would list the folder a second time.
  for (;;) {
    // cb is reset on each pass, because the call overwrites it with the length of the name just
    // read.
    DWORD cb = static_cast<DWORD>(name.size());
    // Any failure ends the walk, normally the end of the list. A provider without containers
    // therefore adds nothing and still succeeds.
    if (!CryptGetProvParam(prov.Get(), PP_ENUMCONTAINERS, name.data(), &cb, CRYPT_NEXT)) break;
    std::u16string container = paxlet::Utf8ToUtf16(reinterpret_cast<const char*>(name.data()));
    // One acquisition for both keys of the container.
    paxlet::CryptProvRef containerProv;
    // A container that cannot be opened is skipped. The walk fails only when the provider itself
    // cannot be opened or the first size query fails.
    if (container.empty() ||
        !CryptAcquireContext(&containerProv, container.c_str(), pwszProviderName, PROV_RSA_FULL, 0))
      continue;
    for (DWORD dwKeySpec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
      UNREGISTERED_CERT_CONTEXT* pRaw = nullptr;
      HRESULT hrKey = ReadUnregisteredCert(containerProv.Get(), pwszProviderName, container.c_str(), dwKeySpec, &pRaw);
      // pRaw starts null and is set only when a record is made, so wrapping it before the test
      // frees whatever was built.
      UnregisteredCertPtr record(pRaw);
      if (FAILED(hrKey)) continue;  // traced by the reader; the walk goes on
      // Records are appended, so entries already in vecList stay. A record that misses the filter
      // is freed when the iteration ends.
      if (SUCCEEDED(CheckUnregisteredCertficate(record->pCertContext, pFilter))) vecList.push_back(std::move(record));
    }
  }
  return hResult;
}

HRESULT ProvidersToWalk(LPCWSTR pwszProviderList, std::vector<std::u16string>& vecNames) {
  HRESULT hResult = ORVA_OK;
  // Cleared first, so the result never mixes with earlier content.
  vecNames.clear();
  std::unique_ptr<WCHAR[]> allNames;
  if (!pwszProviderList) {
    WCHAR* pwszNames = nullptr;
    CHECK_HR(GetAllCSPName(&pwszNames), "GetAllCSPName");
    // allNames owns the fetched list until return, while pwszProviderList points into it.
    allNames.reset(pwszNames);
    pwszProviderList = allNames.get();
  }
  // SplitStrings stops at the first empty piece. For example, "a||||b" yields only "a", because
  // after "a" the next piece is empty.
  SplitStrings(pwszProviderList, vecNames);
  // The system's own software providers never hold key-container
  // certificates, and opening them would only cost time.
  vecNames.erase(std::remove_if(vecNames.begin(), vecNames.end(),
                                [](const std::u16string& name) { return name.find(u"Microsoft") != name.npos; }),
                 vecNames.end());
  return hResult;
}

HRESULT FilterUnregisteredCertificatesfromCSP(LPCWSTR pwszProviderList, const CertificateFilter* pFilter,
                                              UnregisteredCertList& vecList) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  std::vector<std::u16string> vecNames;
  CHECK_HR(ProvidersToWalk(pwszProviderList, vecNames), "ProvidersToWalk");
  // Providers are walked in list order, and every record lands in the same vecList.
  for (const std::u16string& name : vecNames) {
    HRESULT hrWalk = FilterUnregisteredCertificatesfromSpecifiedCSP(name.c_str(), pFilter, vecList);
    // A provider that fails is only traced. The function fails only when the list itself cannot be
    // built.
    if (FAILED(hrWalk)) TRACE_FAIL("Walk one provider", hrWalk, "FilterUnregisteredCertificatesfromSpecifiedCSP");
  }
  return hResult;
}

HRESULT GetAllCSPName(WCHAR** ppwszNames) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppwszNames, E_INVALIDARG, "Check parameters");
  *ppwszNames = nullptr;
  std::u16string text;
  for (DWORD dwIndex = 0;; ++dwIndex) {
    DWORD dwType = 0, cb = 0;
    // A failed size query ends the loop on ERROR_NO_MORE_ITEMS and otherwise skips that index. The
    // index still advances, so the loop moves on.
    if (!CryptEnumProviders(dwIndex, nullptr, 0, &dwType, nullptr, &cb)) {
      if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
      continue;
    }
    // cb is a byte count: cb / sizeof(WCHAR) characters plus one zero hold the name.
    std::vector<WCHAR> name(cb / sizeof(WCHAR) + 1, 0);
    if (!CryptEnumProviders(dwIndex, nullptr, 0, &dwType, name.data(), &cb)) continue;
    // The names are joined with the "||" that SplitStrings cuts on; providers A and B give "A||B".
    // With no providers, the buffer holds only the terminator.
    if (!text.empty()) text += u"||";
    text += name.data();
  }
  auto* buffer = new (std::nothrow) WCHAR[text.size() + 1];
  CHECK_RESULT(buffer, E_OUTOFMEMORY, "Allocate the names");
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  *ppwszNames = buffer;
  return hResult;
}

HRESULT GetPublicKeyXYFromSM2X509(const X509* pCert, BYTE* pbX, BYTE* pbY) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pCert && pbX && pbY, -1, "Check parameters");
  // The key is borrowed from the certificate and is not freed here.
  EVP_PKEY* pKey = X509_get0_pubkey(pCert);
  CHECK_RESULT(pKey && (EVP_PKEY_is_a(pKey, "EC") || EVP_PKEY_is_a(pKey, "SM2")), -1, "Check an EC public key");
  BIGNUM* pX = nullptr;
  BIGNUM* pY = nullptr;
  // The second fetch runs only if the first succeeded. BnPtr takes both pointers before the result
  // is tested, so they are freed on every path.
  const bool bHave = EVP_PKEY_get_bn_param(pKey, "qx", &pX) == 1 && EVP_PKEY_get_bn_param(pKey, "qy", &pY) == 1;
  ossl::BnPtr x(pX), y(pY);
  CHECK_RESULT(bHave, -1, "Get the public point");
  // Each coordinate is written big-endian and left-padded with zeros to 32 bytes. BN_bn2binpad
  // returns -1 for a coordinate longer than 32 bytes, which fails the check.
  CHECK_RESULT(BN_bn2binpad(x.get(), pbX, 32) == 32 && BN_bn2binpad(y.get(), pbY, 32) == 32, -1,
               "Write the coordinates");
  return hResult;
}

HRESULT GetPublicKeyXYFromSM2Cert(const BYTE* pbCertificate, DWORD cbCertificate, BYTE** ppbX, DWORD* pcbX, BYTE** ppbY,
                                  DWORD* pcbY) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pbCertificate && ppbX && pcbX && ppbY && pcbY, -1, "Check parameters");
  paxlet::X509Ptr cert;
  CHECK_RESULT(ConvertCertDataToX509(&cert, cbCertificate, pbCertificate) == ORVA_OK, -1, "Read the certificate");
  // Both buffers stay owned by unique_ptr until every step succeeds, so a failure frees them and
  // leaves the outputs untouched.
  std::unique_ptr<BYTE[]> xOut(new (std::nothrow) BYTE[32]), yOut(new (std::nothrow) BYTE[32]);
  CHECK_RESULT(xOut && yOut, -1, "New memory");
  CHECK_HR(GetPublicKeyXYFromSM2X509(cert.get(), xOut.get(), yOut.get()), "GetPublicKeyXYFromSM2X509");
  *ppbX = xOut.release();
  *ppbY = yOut.release();
  *pcbX = *pcbY = 32;
  return hResult;
}

HRESULT GetSubjectKeyIDFromX509(const X509* pCert, std::vector<BYTE>* pKeyId) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pCert && pKeyId, -1, "Check parameters");
  // The parsed identifier, so a long one (length octets past the first)
  // is read whole.
  const ASN1_OCTET_STRING* pIdentifier = X509_get0_subject_key_id(const_cast<X509*>(pCert));
  // An identifier of length zero is refused as if the extension were absent.
  CHECK_RESULT(pIdentifier && ASN1_STRING_length(pIdentifier) > 0, -1, "Find the subjectKeyIdentifier extension");
  const BYTE* pb = ASN1_STRING_get0_data(pIdentifier);
  // assign replaces any earlier content of the caller's vector.
  pKeyId->assign(pb, pb + ASN1_STRING_length(pIdentifier));
  return hResult;
}

HRESULT GetSubjectKeyIDFromCert(BYTE** ppbKeyId, DWORD* pcbKeyId, const BYTE* pbCertificate, DWORD cbCertificate) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppbKeyId && pcbKeyId && pbCertificate, -1, "Check parameters");
  paxlet::X509Ptr cert;
  CHECK_RESULT(ConvertCertDataToX509(&cert, cbCertificate, pbCertificate) == ORVA_OK, -1, "Read the certificate");
  std::vector<BYTE> keyId;
  CHECK_HR(GetSubjectKeyIDFromX509(cert.get(), &keyId), "GetSubjectKeyIDFromX509");
  // keyId has at least one byte here, because the reader refuses an empty identifier. The outputs
  // are written only after the copy.
  std::unique_ptr<BYTE[]> out(new (std::nothrow) BYTE[keyId.size()]);
  CHECK_RESULT(out, -1, "New memory");
  std::memcpy(out.get(), keyId.data(), keyId.size());
  *ppbKeyId = out.release();
  *pcbKeyId = static_cast<DWORD>(keyId.size());
  return hResult;
}
