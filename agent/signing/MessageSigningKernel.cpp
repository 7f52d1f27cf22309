/*
 * Hashes data or files with CryptoAPI and signs the hash with either a store certificate's RSA key
 * or an SM2 container key, then wraps the signature into PKCS#7 through the encapsulation helpers.
 * HashSource carries the input, and FeedHash is the one place that feeds memory, a path or an open
 * stream into a hash. The public signing entry points only build a HashSource and call the RSA or
 * SM2 pipeline. Memory signatures are checked with CryptVerifyDetachedMessageSignature, while
 * files are checked by decoding the message, locating its single signer, hashing the file again
 * and testing the encrypted digest against the signer's public key.
 */
#include "MessageSigningKernel.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "Base64Utility.h"
#include "CertificateOperations.h"
#include "CryptoErrors.h"
#include "DataSigning.h"
#include "PKCS7SignedDataOperations.h"
#include "SMFileCertOperations.h"
#include "paxlet/CryptMsg.h"
#include "paxlet/LastError.h"
#include "paxlet/Trace.h"

namespace {

using paxlet::Bytes;
using ByteArray = std::unique_ptr<BYTE[]>;
using FilePtr = std::unique_ptr<FILE, decltype(&fclose)>;
// Gives CryptMsgClose the form CryptHandle expects, so a CryptMsgRef closes its message on scope
// exit.
inline BOOL CloseMsg(HCRYPTMSG h) { return CryptMsgClose(h); }
using CryptMsgRef = paxlet::CryptHandle<HCRYPTMSG, CloseMsg>;

// Certificates and messages are read with both the X.509 and the PKCS#7 encoding.
constexpr DWORD MSG_ENCODING = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr ALG_ID CALG_3DES = 0x6603;
constexpr ALG_ID CALG_3DES_112 = 0x6609;

// What a hash is fed: bytes in memory, or a whole file.
struct HashSource {
  // Memory input; it may be null only when cbData is 0.
  const BYTE* pbData;
  size_t cbData;
  const char* pszFilePath;  // when set, the file is hashed and the bytes are ignored
  FILE* pFile = nullptr;    // or a file opened by the caller, at its start

  // Either file field makes the source a file, and a file's content can never be embedded in the
  // signed message.
  bool IsFile() const { return pszFilePath || pFile; }
};

// When several fields are set, an open stream wins, then a path, then the bytes.
HRESULT FeedHash(const HashSource& source, HCRYPTHASH hHash) {
  HRESULT hResult = ORVA_OK;
  if (source.pFile) {
    CHECK_HR(CalculateFileHash(source.pFile, hHash), "CalculateFileHash");
    return hResult;
  }
  if (source.pszFilePath) {
    CHECK_HR(CalculateFileHash(source.pszFilePath, hHash), "CalculateFileHash");
    return hResult;
  }
  // A null pointer is allowed only with zero length, and empty input hashes nothing.
  CHECK_RESULT(source.pbData || source.cbData == 0, E_INVALIDARG, "Check parameters");
  for (size_t nDone = 0; nDone < source.cbData;) {
    // Fed in BLOCK_SIZE pieces so that each CryptHashData length fits its DWORD even above 4 GiB;
    // for example, 2.5 blocks go in as two full blocks and one half block.
    const DWORD nPiece = static_cast<DWORD>(std::min<size_t>(BLOCK_SIZE, source.cbData - nDone));
    CHECK_RESULT(CryptHashData(hHash, source.pbData + nDone, nPiece, 0), paxlet::LastErrorResult(), "CryptHashData");
    nDone += nPiece;
  }
  return hResult;
}

// CryptSignHash into room for any key up to RSA-4096, asking for the size
// only when that is short (each pass opens the key); the signature as the
// provider gives it (least significant octet first).
HRESULT SignHash(HCRYPTHASH hHash, DWORD dwKeySpec, Bytes* pSignature) {
  HRESULT hResult = ORVA_OK;
  // 512 octets is a 4096-bit modulus; a 2048-bit key fills 256 of them, and the resize below trims
  // the buffer to that.
  pSignature->assign(512, 0);
  DWORD cbSignature = static_cast<DWORD>(pSignature->size());
  if (!CryptSignHash(hHash, dwKeySpec, nullptr, 0, pSignature->data(), &cbSignature)) {
    // Only a short buffer is retried, with the size the provider wrote into cbSignature; any other
    // failure returns at once.
    CHECK_RESULT(GetLastError() == ERROR_MORE_DATA, paxlet::LastErrorResult(), "CryptSignHash");
    pSignature->assign(cbSignature, 0);
    CHECK_RESULT(CryptSignHash(hHash, dwKeySpec, nullptr, 0, pSignature->data(), &cbSignature),
                 paxlet::LastErrorResult(), "CryptSignHash");
  }
  pSignature->resize(cbSignature);
  return hResult;
}

HRESULT HandOutSignature(const Bytes& signature, BYTE** ppbSignature, DWORD* pcbSignature) {
  HRESULT hResult = ORVA_OK;
  // At least one octet is allocated so that an empty signature still yields a non-null buffer; the
  // caller frees it with delete[].
  ByteArray out(new (std::nothrow) BYTE[std::max<size_t>(signature.size(), 1)]);
  CHECK_RESULT(out, E_OUTOFMEMORY, "New memory");
  if (!signature.empty()) std::memcpy(out.get(), signature.data(), signature.size());
  *ppbSignature = out.release();
  *pcbSignature = static_cast<DWORD>(signature.size());
  return hResult;
}

// Opens the certificate's private key, hashes the source with algHash in that key's provider,
// signs, and hands back a new buffer holding the signature most significant octet first.
HRESULT RsaHashAndSign(PCCERT_CONTEXT pCertContext, const HashSource& source, ALG_ID algHash, BYTE** ppbSignature,
                       DWORD* pcbSignature) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pCertContext && ppbSignature && pcbSignature, E_INVALIDARG, "Check parameters");
  *ppbSignature = nullptr;
  *pcbSignature = 0;
  // The provider may ask for its PIN here.
  paxlet::CryptProvRef prov;
  DWORD dwKeySpec = 0;
  BOOL bCallerFree = FALSE;
  CHECK_RESULT(CryptAcquireCertificatePrivateKey(pCertContext, 0, nullptr, &prov, &dwKeySpec, &bCallerFree),
               paxlet::LastErrorResult(), "CryptAcquireCertificatePrivateKey");
  paxlet::CryptHashRef hash;
  CHECK_RESULT(CryptCreateHash(prov.Get(), algHash, nullptr, 0, &hash), paxlet::LastErrorResult(), "CryptCreateHash");
  CHECK_HR(FeedHash(source, hash.Get()), "FeedHash");
  Bytes signature;
  CHECK_HR(SignHash(hash.Get(), dwKeySpec, &signature), "SignHash");
  // Reversing the whole signature turns the provider's octet order into the big-endian form that
  // PKCS#7 carries.
  std::reverse(signature.begin(), signature.end());
  CHECK_HR(HandOutSignature(signature, ppbSignature, pcbSignature), "HandOutSignature");
  return hResult;
}

// Opens the container named in the record, hashes with SM3 in that provider and signs with the
// record's key spec.
HRESULT Sm2HashAndSign(const UNREGISTERED_CERT_CONTEXT* pRecord, const HashSource& source, BYTE** ppbSignature,
                       DWORD* pcbSignature) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pRecord && ppbSignature && pcbSignature, E_INVALIDARG, "Check parameters");
  *ppbSignature = nullptr;
  *pcbSignature = 0;
  paxlet::CryptProvRef prov;
  CHECK_RESULT(CryptAcquireContext(&prov, pRecord->wszContainerName, pRecord->wszProviderName, PROV_RSA_FULL, 0),
               paxlet::LastErrorResult(), "CryptAcquireContext");
  // The provider's SM3 takes care of Z for the container's key.
  paxlet::CryptHashRef hash;
  CHECK_RESULT(CryptCreateHash(prov.Get(), CALG_SM3, nullptr, 0, &hash), paxlet::LastErrorResult(), "CryptCreateHash");
  CHECK_HR(FeedHash(source, hash.Get()), "FeedHash");
  // The digest is dumped only for memory input and only while information tracing is on; a failed
  // read of it is ignored.
  if (!source.IsFile() && paxlet::trace::Enabled(paxlet::trace::kInformation)) {
    BYTE abyDigest[SM3_DIGEST_SIZE];
    DWORD cbDigest = sizeof abyDigest;
    if (CryptGetHashParam(hash.Get(), HP_HASHVAL, abyDigest, &cbDigest, 0))
      paxlet::trace::Dump(__func__, "SM3 hash value", 0, abyDigest, cbDigest);
  }
  Bytes signature;
  CHECK_HR(SignHash(hash.Get(), pRecord->dwKeySpec, &signature), "SignHash");
  // Any size other than the raw r-and-s size is refused, because the halving below depends on it.
  CHECK_RESULT(signature.size() == SM2_RAW_RS_SIZE, NormalizeResultCode(ERROR_INVALID_DATA),
               "Check SM2 raw signature size");
  // Unlike the RSA path, each half is reversed on its own, so both components read most
  // significant octet first and keep their order.
  std::reverse(signature.begin(), signature.begin() + SM2_RS_HALF_SIZE);
  std::reverse(signature.begin() + SM2_RS_HALF_SIZE, signature.end());
  CHECK_HR(HandOutSignature(signature, ppbSignature, pcbSignature), "HandOutSignature");
  return hResult;
}

// algHash must be a hash other than SM3 that has known OIDs; otherwise NTE_BAD_ALGID is returned
// before any key is opened.
HRESULT RsaSignAndEncapsulate(BSTR* pbstrSignature, const HashSource& source, PCCERT_CONTEXT pCertContext,
                              ALG_ID algHash, BOOL bIncludeContent) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pbstrSignature, E_INVALIDARG, "Check parameters");
  *pbstrSignature = nullptr;
  // An identifier with no OIDs is refused before the provider is troubled.
  CHECK_RESULT(algHash != CALG_SM3 && GetAlgorithmIdentifiers(nullptr, nullptr, algHash), NTE_BAD_ALGID,
               "GetAlgorithmIdentifiers");
  // Content is embedded only from memory and only up to 4 GiB, because its length is passed on as
  // a DWORD; file sources are always detached.
  CHECK_RESULT(!bIncludeContent || (!source.IsFile() && source.cbData <= UINT32_MAX), E_INVALIDARG,
               "Check the content");
  BYTE* pbSignature = nullptr;
  DWORD cbSignature = 0;
  CHECK_HR(RsaHashAndSign(pCertContext, source, algHash, &pbSignature, &cbSignature), "RsaHashAndSign");
  ByteArray signature(pbSignature);
  // Without bIncludeContent the content pointer is null, while cbData is still passed unchanged.
  CHECK_HR(EncapsulatePKCS7(pbstrSignature, nullptr, pCertContext, algHash, pbSignature, cbSignature,
                            bIncludeContent ? source.pbData : nullptr, static_cast<DWORD>(source.cbData)),
           "EncapsulatePKCS7");
  return hResult;
}

// Follows the same content rule as the RSA pipeline; the hash is always SM3, done in the
// container's provider.
HRESULT Sm2SignAndEncapsulate(BSTR* pbstrSignature, const HashSource& source, const UNREGISTERED_CERT_CONTEXT* pRecord,
                              BOOL bIncludeContent) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pbstrSignature, E_INVALIDARG, "Check parameters");
  *pbstrSignature = nullptr;
  CHECK_RESULT(!bIncludeContent || (!source.IsFile() && source.cbData <= UINT32_MAX), E_INVALIDARG,
               "Check the content");
  BYTE* pbRaw = nullptr;
  DWORD cbRaw = 0;
  CHECK_HR(Sm2HashAndSign(pRecord, source, &pbRaw, &cbRaw), "Sm2HashAndSign");
  ByteArray raw(pbRaw);
  CHECK_HR(SM2EncapsulateRawSignature(pbstrSignature, pRecord, pbRaw, cbRaw, bIncludeContent ? source.pbData : nullptr,
                                      static_cast<DWORD>(source.cbData)),
           "SM2EncapsulateRawSignature");
  return hResult;
}

// The message functions take a provider; the first of these that is
// installed serves, or none (the functions' own choice).
void AcquireMessageProvider(paxlet::CryptProvRef& prov) {
  static const char16_t* const kNames[] = {u"Microsoft Enhanced RSA and AES Cryptographic Provider",
                                           u"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)"};
  for (const char16_t* pwszName : kNames) {
    // Each name is tried in turn with a verify-only context, and the first success keeps its
    // handle in prov.
    if (CryptAcquireContext(&prov, nullptr, pwszName, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) return;
  }
  // With neither provider available, prov is empty and LegacyHandle gives 0, so the message
  // functions pick their own provider.
  prov.Reset();
}

HCRYPTPROV_LEGACY LegacyHandle(const paxlet::CryptProvRef& prov) {
  return reinterpret_cast<HCRYPTPROV_LEGACY>(prov.Get());
}

// The first call asks for the size and the second fills the buffer; pValue stays a little longer
// than cb.
HRESULT GetMsgParam(HCRYPTMSG hMsg, DWORD dwParam, Bytes* pValue) {
  HRESULT hResult = ORVA_OK;
  DWORD cb = 0;
  CHECK_RESULT(CryptMsgGetParam(hMsg, dwParam, 0, nullptr, &cb), paxlet::LastErrorResult(), "CryptMsgGetParam (size)");
  // Aligned for the records the parameter holds.
  pValue->assign(cb + sizeof(void*), 0);
  CHECK_RESULT(CryptMsgGetParam(hMsg, dwParam, 0, pValue->data(), &cb), paxlet::LastErrorResult(), "CryptMsgGetParam");
  return hResult;
}

// The DER of a Base64 signature text.
HRESULT DecodeSignatureText(const char* pszSignature, size_t cchSignature, ByteArray* pDer, DWORD* pcbDer) {
  HRESULT hResult = ORVA_OK;
  // Base64DecodeEx takes a signed 64-bit length, hence the INT64_MAX bound.
  CHECK_RESULT(pszSignature && cchSignature <= INT64_MAX, E_INVALIDARG, "Check parameters");
  BYTE* pbDer = nullptr;
  size_t cbDer = 0;
  CHECK_HR(Base64DecodeEx(static_cast<int64_t>(cchSignature), &pbDer, pszSignature, &cbDer), "Base64DecodeEx");
  // *pDer owns the decoded DER before the length check, so it is freed even when that check fails.
  pDer->reset(pbDer);
  // The DER length must fit the DWORD that the CryptoAPI calls take.
  CHECK_RESULT(cbDer <= UINT32_MAX, E_INVALIDARG, "Check the length");
  *pcbDer = static_cast<DWORD>(cbDer);
  return hResult;
}

}  // namespace

// Raw RSA signature of a memory block, big-endian, in a buffer the caller frees with delete[].
HRESULT CalculateHashandSign(PCCERT_CONTEXT pCertContext, const BYTE* pbData, size_t cbData, ALG_ID algHash,
                             BYTE** ppbSignature, DWORD* pcbSignature) {
  TraceHelper trace(__func__);
  return RsaHashAndSign(pCertContext, HashSource{pbData, cbData, nullptr}, algHash, ppbSignature, pcbSignature);
}

// The same for a file named by path; a null path is refused here, before any key is opened.
HRESULT CalculateFileHashandSign(PCCERT_CONTEXT pCertContext, const char* pszFilePath, ALG_ID algHash,
                                 BYTE** ppbSignature, DWORD* pcbSignature) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pszFilePath, E_INVALIDARG, "Check parameters");
  return RsaHashAndSign(pCertContext, HashSource{nullptr, 0, pszFilePath}, algHash, ppbSignature, pcbSignature);
}

// Memory block to a PKCS#7 signature in a BSTR; bIncludeContent embeds the data when it fits in a
// DWORD.
HRESULT SignBinaryData(BSTR* pbstrSignature, const BYTE* pbData, PCCERT_CONTEXT pCertContext, size_t cbData,
                       ALG_ID algHash, BOOL bIncludeContent) {
  TraceHelper trace(__func__);
  return RsaSignAndEncapsulate(pbstrSignature, HashSource{pbData, cbData, nullptr}, pCertContext, algHash,
                               bIncludeContent);
}

// File by path to a detached PKCS#7 signature; a file's content is never embedded.
HRESULT SignFile(BSTR* pbstrSignature, const char* pszFilePath, PCCERT_CONTEXT pCertContext, ALG_ID algHash) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pszFilePath, E_INVALIDARG, "Check parameters");
  return RsaSignAndEncapsulate(pbstrSignature, HashSource{nullptr, 0, pszFilePath}, pCertContext, algHash, FALSE);
}

// The stream must be at its start, because CalculateFileHash compares what it reads with the whole
// file size.
HRESULT SignFile(BSTR* pbstrSignature, FILE* pFile, PCCERT_CONTEXT pCertContext, ALG_ID algHash) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pFile, E_INVALIDARG, "Check parameters");
  return RsaSignAndEncapsulate(pbstrSignature, HashSource{nullptr, 0, nullptr, pFile}, pCertContext, algHash, FALSE);
}

// Raw SM2 signature of a memory block, with r and s each big-endian, in a buffer the caller frees
// with delete[].
HRESULT SM2CalculateHashandSignbyUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* pRecord, const BYTE* pbData,
                                                  size_t cbData, BYTE** ppbSignature, DWORD* pcbSignature) {
  TraceHelper trace(__func__);
  return Sm2HashAndSign(pRecord, HashSource{pbData, cbData, nullptr}, ppbSignature, pcbSignature);
}

HRESULT SM2CalculateFileHashandSignbyUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* pRecord, const char* pszFilePath,
                                                      BYTE** ppbSignature, DWORD* pcbSignature) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pszFilePath, E_INVALIDARG, "Check parameters");
  return Sm2HashAndSign(pRecord, HashSource{nullptr, 0, pszFilePath}, ppbSignature, pcbSignature);
}

// Encodes the raw r-and-s signature with SM2EncodeRawSignature and wraps it together with the
// record's certificate; pbContent, when given, is passed on as the content.
HRESULT SM2EncapsulateRawSignature(BSTR* pbstrSignature, const UNREGISTERED_CERT_CONTEXT* pRecord, const BYTE* pbRaw,
                                   DWORD cbRaw, const BYTE* pbContent, DWORD cbContent) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pbstrSignature && pRecord, E_INVALIDARG, "Check parameters");
  BYTE* pbEncoded = nullptr;
  DWORD cbEncoded = 0;
  CHECK_HR(NormalizeResultCode(SM2EncodeRawSignature(&pbEncoded, &cbEncoded, pbRaw, cbRaw)), "SM2EncodeRawSignature");
  // The encoded form is freed on every return, after the wrapping has used it.
  ByteArray encoded(pbEncoded);
  CHECK_HR(
      SM2EncapsulatePKCS7(pbstrSignature, nullptr, pRecord->pCertContext, pbEncoded, cbEncoded, pbContent, cbContent),
      "SM2EncapsulatePKCS7");
  return hResult;
}

// Memory block to an SM2 PKCS#7 signature, with the content embedded when bIncludeContent is set.
HRESULT SM2SignBinaryDatabyUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* pRecord, size_t cbData,
                                            BOOL bIncludeContent, const BYTE* pbData, BSTR* pbstrSignature) {
  TraceHelper trace(__func__);
  return Sm2SignAndEncapsulate(pbstrSignature, HashSource{pbData, cbData, nullptr}, pRecord, bIncludeContent);
}

HRESULT SM2SignFilebyUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* pRecord, const char* pszFilePath,
                                      BSTR* pbstrSignature) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pszFilePath, E_INVALIDARG, "Check parameters");
  // File by path; always detached.
  return Sm2SignAndEncapsulate(pbstrSignature, HashSource{nullptr, 0, pszFilePath}, pRecord, FALSE);
}

HRESULT SM2SignFilebyUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* pRecord, FILE* pFile, BSTR* pbstrSignature) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pFile, E_INVALIDARG, "Check parameters");
  // The stream must be at its start for the same reason as in the RSA stream overload.
  return Sm2SignAndEncapsulate(pbstrSignature, HashSource{nullptr, 0, nullptr, pFile}, pRecord, FALSE);
}

// Maps a digest OID from a signer record to its ALG_ID by exact string match; an OID outside the
// table gives NTE_BAD_ALGID.
HRESULT GetHashALGID(const char* pszOID, ALG_ID* pAlgId) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pszOID && pAlgId, E_INVALIDARG, "Check parameters");
  static const struct {
    const char* pszOID;
    ALG_ID algId;
  } kHashes[] = {{"1.3.14.3.2.26", CALG_SHA1},
                 {"2.16.840.1.101.3.4.2.1", CALG_SHA_256},
                 {"2.16.840.1.101.3.4.2.2", CALG_SHA_384},
                 {"2.16.840.1.101.3.4.2.3", CALG_SHA_512},
                 {"1.2.840.113549.2.5", CALG_MD5}};
  *pAlgId = 0;
  for (const auto& hash : kHashes)
    if (std::strcmp(pszOID, hash.pszOID) == 0) *pAlgId = hash.algId;
  CHECK_RESULT(*pAlgId != 0, NTE_BAD_ALGID, "Check the digest algorithm");
  return hResult;
}

// Walks the installed providers by index until enumeration fails and returns the first name of
// type PROV_RSA_AES; E_FAIL when none is found.
HRESULT GetAESProviderName(std::u16string* pstrName) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pstrName, E_INVALIDARG, "Check parameters");
  for (DWORD dwIndex = 0;; ++dwIndex) {
    DWORD dwType = 0;
    DWORD cbName = 0;
    if (!CryptEnumProviders(dwIndex, nullptr, 0, &dwType, nullptr, &cbName)) break;
    // cbName counts bytes; it becomes characters plus one spare, and the resize below cuts the
    // string at the terminator the provider wrote.
    std::u16string strName(cbName / sizeof(char16_t) + 1, u'\0');
    if (!CryptEnumProviders(dwIndex, nullptr, 0, &dwType, &strName[0], &cbName)) break;
    if (dwType != PROV_RSA_AES) continue;
    strName.resize(std::char_traits<char16_t>::length(strName.c_str()));
    *pstrName = strName;
    return hResult;
  }
  CHECK_RESULT(false, E_FAIL, "No provider of type PROV_RSA_AES");
  return hResult;
}

// Picks a verify-only provider able to hash algId: the full provider for 3DES, MD5 and SHA-1, an
// AES-type provider for SHA-2, and the base provider otherwise. The caller owns *phProv.
HRESULT CryptAcquireContextbyAlgorithm(ALG_ID algId, HCRYPTPROV* phProv) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(phProv, E_INVALIDARG, "Check parameters");
  *phProv = nullptr;
  switch (algId) {
    case CALG_3DES:
    case CALG_3DES_112:
    case CALG_MD5:
    case CALG_SHA1:
      CHECK_RESULT(CryptAcquireContext(phProv, nullptr, u"Microsoft Enhanced Cryptographic Provider v1.0",
                                       PROV_RSA_FULL, CRYPT_VERIFYCONTEXT),
                   paxlet::LastErrorResult(), "CryptAcquireContext");
      break;
    case CALG_SHA_256:
    case CALG_SHA_384:
    case CALG_SHA_512: {
      std::u16string strName;
      // Fails with E_FAIL when no PROV_RSA_AES provider is installed, before the default provider
      // of that type is acquired.
      CHECK_HR(GetAESProviderName(&strName), "GetAESProviderName");
      CHECK_RESULT(CryptAcquireContext(phProv, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT),
                   paxlet::LastErrorResult(), "CryptAcquireContext");
      break;
    }
    default:
      CHECK_RESULT(CryptAcquireContext(phProv, nullptr, u"Microsoft Base Cryptographic Provider v1.0", PROV_RSA_FULL,
                                       CRYPT_VERIFYCONTEXT),
                   paxlet::LastErrorResult(), "CryptAcquireContext");
  }
  return hResult;
}

// Checks a DER detached signature over one message block; on success *ppSignerCert, when asked
// for, receives a new reference to the signer's certificate.
HRESULT VerifySignature(const BYTE* pbSignature, DWORD cbSignature, const BYTE* pbMessage, size_t cbMessage,
                        PCCERT_CONTEXT* ppSignerCert) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pbSignature && cbSignature && (pbMessage || cbMessage == 0) && cbMessage <= UINT32_MAX, E_INVALIDARG,
               "Check parameters");
  if (ppSignerCert) *ppSignerCert = nullptr;
  paxlet::CryptProvRef prov;
  AcquireMessageProvider(prov);
  CRYPT_VERIFY_MESSAGE_PARA stPara{sizeof(CRYPT_VERIFY_MESSAGE_PARA), MSG_ENCODING, LegacyHandle(prov), nullptr,
                                   nullptr};
  // The message is passed as one block, whose length is bounded to a DWORD by the check above.
  const BYTE* rgpbToBeSigned[] = {pbMessage};
  const DWORD rgcbToBeSigned[] = {static_cast<DWORD>(cbMessage)};
  PCCERT_CONTEXT pSigner = nullptr;
  const BOOL bVerified = CryptVerifyDetachedMessageSignature(&stPara, 0, pbSignature, cbSignature, 1, rgpbToBeSigned,
                                                             rgcbToBeSigned, &pSigner);
  // The signer returned by the call is taken over before the result is checked, so it is released
  // on failure too.
  paxlet::CertContextRef signer(pSigner);
  CHECK_RESULT(bVerified, paxlet::LastErrorResult(), "CryptVerifyDetachedMessageSignature");
  if (ppSignerCert) *ppSignerCert = signer.Detach();
  return hResult;
}

HRESULT VerifySignatureBase64(const char* pszSignature, size_t cchSignature, const BYTE* pbMessage, size_t cbMessage,
                              PCCERT_CONTEXT* ppSignerCert) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  ByteArray der;
  DWORD cbDer = 0;
  CHECK_HR(DecodeSignatureText(pszSignature, cchSignature, &der, &cbDer), "DecodeSignatureText");
  CHECK_HR(VerifySignature(der.get(), cbDer, pbMessage, cbMessage, ppSignerCert), "VerifySignature");
  return hResult;
}

HRESULT VerifyFileSignature(const char* pszFilePath, const BYTE* pbSignature, DWORD cbSignature) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pszFilePath, E_INVALIDARG, "Check parameters");
  // Opens the file for binary reading and checks it with the stream overload; the stream closes on
  // return.
  FilePtr file(fopen(pszFilePath, "rb"), fclose);
  CHECK_RESULT(file, ResultFromErrno(errno), "Open the file");
  return VerifyFileSignature(file.get(), pbSignature, cbSignature);
}

// Decodes the detached signature, finds its only signer's certificate among the message's
// certificates, and verifies by hashing the file with the signer's digest algorithm.
HRESULT VerifyFileSignature(FILE* pFile, const BYTE* pbSignature, DWORD cbSignature) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pFile && pbSignature && cbSignature, E_INVALIDARG, "Check parameters");
  paxlet::CryptProvRef prov;
  AcquireMessageProvider(prov);
  CryptMsgRef msg(CryptMsgOpenToDecode(MSG_ENCODING, CMSG_DETACHED_FLAG, 0, LegacyHandle(prov), nullptr, nullptr));
  CHECK_RESULT(msg, paxlet::LastErrorResult(), "CryptMsgOpenToDecode");
  CHECK_RESULT(CryptMsgUpdate(msg.Get(), pbSignature, cbSignature, TRUE), paxlet::LastErrorResult(), "CryptMsgUpdate");
  // A store over the certificates carried in the message: the signer's certificate must be inside
  // the signature.
  paxlet::CertStoreRef store(CertOpenStore(CERT_STORE_PROV_MSG, MSG_ENCODING, LegacyHandle(prov), 0, msg.Get()));
  CHECK_RESULT(store, paxlet::LastErrorResult(), "CertOpenStore");
  DWORD dwSigners = 0;
  DWORD cbSigners = sizeof dwSigners;
  CHECK_RESULT(CryptMsgGetParam(msg.Get(), CMSG_SIGNER_COUNT_PARAM, 0, &dwSigners, &cbSigners),
               paxlet::LastErrorResult(), "CryptMsgGetParam(CMSG_SIGNER_COUNT_PARAM)");
  // A message with zero signers fails here too, with the same code.
  CHECK_RESULT(dwSigners == 1, ORVA_E_TOO_MANY_SIGNERS, "Check the signer count");

  Bytes certInfo, signerInfo;
  CHECK_HR(GetMsgParam(msg.Get(), CMSG_SIGNER_CERT_INFO_PARAM, &certInfo), "CMSG_SIGNER_CERT_INFO_PARAM");
  CHECK_HR(GetMsgParam(msg.Get(), CMSG_SIGNER_INFO_PARAM, &signerInfo), "CMSG_SIGNER_INFO_PARAM");
  const auto* pCertInfo = reinterpret_cast<const CERT_INFO*>(certInfo.data());
  const auto* pSignerInfo = reinterpret_cast<const CMSG_SIGNER_INFO*>(signerInfo.data());
  // The signer's certificate is looked up by the issuer and serial number in its cert info.
  paxlet::CertContextRef signer(CertGetSubjectCertificateFromStore(store.Get(), MSG_ENCODING, pCertInfo));
  CHECK_RESULT(signer, paxlet::LastErrorResult(), "CertGetSubjectCertificateFromStore");
  ALG_ID algHash = 0;
  CHECK_HR(GetHashALGID(pSignerInfo->HashAlgorithm.pszObjId, &algHash), "GetHashALGID");
  // Copied into a writable buffer because VerifyHashSignedData reverses it in place, while the
  // signer record is read through a const pointer.
  Bytes digest(pSignerInfo->EncryptedHash.pbData,
               pSignerInfo->EncryptedHash.pbData + pSignerInfo->EncryptedHash.cbData);
  CHECK_RESULT(!digest.empty(), NTE_BAD_SIGNATURE, "Check the encrypted digest");
  CHECK_HR(VerifyHashSignedData(digest.data(), static_cast<DWORD>(digest.size()), algHash, signer.Get(), pFile),
           "VerifyHashSignedData");
  return hResult;
}

HRESULT VerifyFileSignatureBase64(const char* pszSignature, size_t cchSignature, const char* pszFilePath) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  ByteArray der;
  DWORD cbDer = 0;
  CHECK_HR(DecodeSignatureText(pszSignature, cchSignature, &der, &cbDer), "DecodeSignatureText");
  CHECK_HR(VerifyFileSignature(pszFilePath, der.get(), cbDer), "VerifyFileSignature");
  return hResult;
}

HRESULT VerifyFileSignatureBase64(const char* pszSignature, size_t cchSignature, FILE* pFile) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  ByteArray der;
  DWORD cbDer = 0;
  CHECK_HR(DecodeSignatureText(pszSignature, cchSignature, &der, &cbDer), "DecodeSignatureText");
  CHECK_HR(VerifyFileSignature(pFile, der.get(), cbDer), "VerifyFileSignature");
  return hResult;
}

HRESULT VerifyHashSignedData(BYTE* pbEncryptedDigest, DWORD cbEncryptedDigest, ALG_ID algHash,
                             PCCERT_CONTEXT pSignerCert, const char* pszFilePath) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pszFilePath, E_INVALIDARG, "Check parameters");
  // Opens the file for binary reading and defers to the stream overload.
  FilePtr file(fopen(pszFilePath, "rb"), fclose);
  CHECK_RESULT(file, ResultFromErrno(errno), "Open the file");
  return VerifyHashSignedData(pbEncryptedDigest, cbEncryptedDigest, algHash, pSignerCert, file.get());
}

// Hashes the whole stream with algHash in a provider chosen for it, imports the signer's public
// key and checks the encrypted digest; the caller's digest buffer stays reversed afterwards.
HRESULT VerifyHashSignedData(BYTE* pbEncryptedDigest, DWORD cbEncryptedDigest, ALG_ID algHash,
                             PCCERT_CONTEXT pSignerCert, FILE* pFile) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pbEncryptedDigest && cbEncryptedDigest && pSignerCert && pFile, E_INVALIDARG, "Check parameters");
  // CryptoAPI takes signatures least significant octet first.
  SwapByteOrder(pbEncryptedDigest, cbEncryptedDigest);
  paxlet::CryptProvRef prov;
  CHECK_HR(CryptAcquireContextbyAlgorithm(algHash, &prov), "CryptAcquireContextbyAlgorithm");
  paxlet::CryptHashRef hash;
  CHECK_RESULT(CryptCreateHash(prov.Get(), algHash, nullptr, 0, &hash), paxlet::LastErrorResult(), "CryptCreateHash");
  // The stream must be at its start, because CalculateFileHash insists on reading exactly the file
  // size.
  CHECK_HR(CalculateFileHash(pFile, hash.Get()), "CalculateFileHash");
  std::vector<uint8_t> publicKeyInfo;
  CHECK_HR(paxlet::CertPublicKeyInfo(pSignerCert, publicKeyInfo), "CertPublicKeyInfo");
  const CERT_PUBLIC_KEY_INFO stInfo{publicKeyInfo.data(), static_cast<DWORD>(publicKeyInfo.size())};
  paxlet::CryptKeyRef key;
  CHECK_RESULT(CryptImportPublicKeyInfo(prov.Get(), MSG_ENCODING, &stInfo, &key), paxlet::LastErrorResult(),
               "CryptImportPublicKeyInfo");
  CHECK_RESULT(CryptVerifySignature(hash.Get(), pbEncryptedDigest, cbEncryptedDigest, key.Get(), nullptr, 0),
               paxlet::LastErrorResult(), "CryptVerifySignature");
  return hResult;
}

HRESULT CalculateFileHash(const char* pszFilePath, HCRYPTHASH hHash) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pszFilePath && hHash, E_INVALIDARG, "Check parameters");
  // The file is closed when this returns, whatever the result.
  FilePtr file(fopen(pszFilePath, "rb"), fclose);
  CHECK_RESULT(file, ResultFromErrno(errno), "Open the file");
  return CalculateFileHash(file.get(), hHash);
}

HRESULT CalculateFileHash(FILE* pFile, HCRYPTHASH hHash) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pFile && hHash, E_INVALIDARG, "Check parameters");
  struct stat st {};
  CHECK_RESULT(fstat(fileno(pFile), &st) == 0, ResultFromErrno(errno), "Take the file size");
  // The size is 64-bit: every file is hashed whole, 2 GiB and more too. The
  // file is read to its end, and a length that changed meanwhile fails the
  // operation rather than sign or check something else than the file.
  const int64_t nSize = st.st_size;
  BYTE abyBlock[BLOCK_SIZE];
  int64_t nTotal = 0;
  for (;;) {
    // Blocks are read until fread returns 0, at end of file or on an error; ferror below tells the
    // two apart.
    const size_t nRead = fread(abyBlock, 1, sizeof abyBlock, pFile);
    if (nRead == 0) break;
    CHECK_RESULT(CryptHashData(hHash, abyBlock, static_cast<DWORD>(nRead), 0), paxlet::LastErrorResult(),
                 "CryptHashData");
    nTotal += static_cast<int64_t>(nRead);
  }
  // Example: a file that grows by 10 octets while it is hashed yields 10 octets more than fstat
  // reported, so the totals differ and ERROR_READ_FAULT is returned.
  CHECK_RESULT(!ferror(pFile) && nTotal == nSize, NormalizeResultCode(ERROR_READ_FAULT), "Read the whole file");
  return hResult;
}
