/*
 * Encrypts and decrypts text messages for the crypto agent in two ways: as CMS envelopes addressed
 * to a certificate, and with a shared symmetric key carried as text. The agent methods at the end
 * convert wide-string inputs to UTF-8, call the byte-level helpers above them, and hand back
 * Base64 or UTF-16 results as BSTRs. SetEncryptCert or SelectEncryptCert must succeed before
 * EncryptMsgCMSEnvelope or GetEncryptCertInfo, because both fill m_EncryptCert, which those calls
 * read. RSA envelopes go through CryptEncryptMessage and CryptDecryptMessage. SM2 envelopes are
 * opened by finding the recipient's container among the listed providers, unwrapping the SM4
 * content key there and decrypting with SM4-CBC. A small process-wide memo of recent recipient
 * lookups spares repeated container walks.
 */
#include "MessageEncryption.h"

#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "ASN1EngineEx.h"
#include "Base64Utility.h"
#include "CMSEnvelopeOperations.h"
#include "CryptoAgent.h"
#include "DataEncryption.h"
#include "MessageSigning.h"
#include "Misc.h"
#include "OperationIO.h"
#include "PKCS7SignedDataOperations.h"
#include "RSADataEncryption.h"
#include "SMFileCertOperations.h"
#include "paxlet/LastError.h"
#include "paxlet/Providers.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"

namespace {

// Encrypts or decrypts a buffer with the selected cipher: SM4 through the
// SM4-CBC routines, Triple-DES through SymEncrypt / SymDecrypt. A -1 from
// them becomes 6000 or 6001; any other failure is normalised.
HRESULT RunMessageCipher(const SYM_KEY_SELECTION& sel, bool bEncrypt, const BYTE* pbIn, DWORD cbIn, BYTE** ppbOut,
                         DWORD* pcbOut) {
  HRESULT hResult = ORVA_OK;
  // The key length alone picks the cipher: a selection whose cbKey equals SM4_KEY_SIZE runs SM4,
  // and every other selection goes to the Triple-DES routines.
  if (sel.cbKey == SM4_KEY_SIZE) {
    // The SM4 decrypt call passes SM4_BLOCK_SIZE as the IV length, so sel.pbIV must hold at least
    // that many octets.
    hResult = bEncrypt ? SM4_Encrypt_CBC(sel.pbIV, sel.pbKey, pbIn, cbIn, ppbOut, pcbOut)
                       : SM4_Decrypt_CBC(sel.pbIV, sel.pbKey, pbIn, cbIn, SM4_BLOCK_SIZE, sel.cbKey, ppbOut, pcbOut);
  } else {
    hResult = bEncrypt ? SymEncrypt(sel.pbKey, pbIn, cbIn, sel.pbIV, ppbOut, pcbOut)
                       : SymDecrypt(sel.pbKey, pbIn, cbIn, sel.pbIV, ppbOut, pcbOut);
  }
  if (hResult == -1) hResult = bEncrypt ? ERROR_ENCRYPTION_FAILED : ERROR_DECRYPTION_FAILED;
  hResult = NormalizeResultCode(hResult);
  CHECK_HR(hResult, bEncrypt ? "Encrypt the message" : "Decrypt the message");
  return hResult;
}

// The length is passed explicitly, so zero octets inside the first cchText octets are kept, and an
// empty input still yields an allocated empty BSTR rather than null.
HRESULT NewBstrFromUtf8(const char* pszText, size_t cchText, BSTR* pbstr) {
  const std::u16string strWide = paxlet::Utf8ToUtf16(std::string_view(pszText, cchText));
  *pbstr = SysAllocStringLen(strWide.data(), static_cast<uint32_t>(strWide.size()));
  return *pbstr ? ORVA_OK : E_OUTOFMEMORY;
}

// Sets the encryption certificate (the agent's selection, empty on
// entry): SM2 in its container record, RSA as it is. An SM2 certificate
// without a container gets a record with empty names: it seals, never opens.
HRESULT KeepEncryptCert(DWORD dwType, paxlet::CertContextRef cert, UnregisteredCertPtr record,
                        CSelectedCert& selected) {
  HRESULT hResult = ORVA_OK;
  // Every non-SM2 family takes this path: the bare context is handed to the selection, which takes
  // ownership through Detach.
  if (dwType != CERT_TYPE_SM2) {
    selected.SelectStoreCert(cert.Detach());
    return hResult;
  }
  // A record that came from ChooseCertificate is kept as it is; SetEncryptCert passes none, so one
  // is built here with zeroed container and provider names.
  if (!record) {
    record.reset(new (std::nothrow) UNREGISTERED_CERT_CONTEXT{});
    CHECK_RESULT(record, E_OUTOFMEMORY, "Allocate the record");
    record->pCertContext = cert.Detach();
  }
  // release() passes ownership of the record, and the context inside it, to selected.
  selected.SelectUnregisteredCert(record.release());
  return hResult;
}

}  // namespace

// Requires odd parity in each of the DES3_KEY_SIZE key octets; a null key is rejected before any
// octet is read.
HRESULT CheckDES3Key(const BYTE* pbKey) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pbKey, E_INVALIDARG, "Check parameters");
  for (DWORD i = 0; i < DES3_KEY_SIZE; ++i) {
    // The three xor-folds leave the parity of all eight bits in bit 0. For 0x03: 0x03^0x00=0x03,
    // ^0x00=0x03, ^0x01=0x02, so bit 0 is 0 and the octet is rejected; 0x01 folds to 0x01 and
    // passes.
    BYTE by = pbKey[i];
    by ^= by >> 4;
    by ^= by >> 2;
    by ^= by >> 1;
    CHECK_RESULT(by & 1, ORVA_E_INVALID_KEY_ALG, "Check odd parity of every key octet");
  }
  return hResult;
}

// The selection points into material without copying: the IV is the first octets and the key
// follows, so material must stay alive and unchanged for as long as the selection is used.
HRESULT SelectSymCipher(const char* pszAlg, const paxlet::SecureBytes& material, SYM_KEY_SELECTION* pSelection) {
  HRESULT hResult = ORVA_OK;
  // material must be exactly SYM_KEY_MATERIAL_SIZE octets, so the fixed key and IV offsets below
  // always fall inside it.
  CHECK_RESULT(pszAlg && pSelection && material.size() == SYM_KEY_MATERIAL_SIZE, E_INVALIDARG, "Check parameters");
  // strcasecmp makes the name case-insensitive: "sm4" and "SM4" select the same cipher.
  if (strcasecmp(pszAlg, "3DES") == 0) {
    // A Triple-DES key that fails the parity test is refused before *pSelection is written.
    CHECK_HR(NormalizeResultCode(CheckDES3Key(material.data() + DES3_IV_SIZE)), "CheckDES3Key");
    *pSelection = {NID_des_ede3_cbc, material.data() + DES3_IV_SIZE, DES3_KEY_SIZE, material.data()};
  } else if (strcasecmp(pszAlg, "SM4") == 0) {
    *pSelection = {NID_sm4_cbc, material.data() + 16, 16, material.data()};
  } else {
    // CHECK_RESULT on false always returns E_INVALIDARG here, leaving *pSelection as it was.
    CHECK_RESULT(false, E_INVALIDARG, "Invalid symmetrical encrypt algorithm.");
  }
  return hResult;
}

// ---- envelopes --------------------------------------------------------------------

HRESULT GetEncryptionParameters(const char* pszContentEncryptionOID, CRYPT_ENCRYPT_MESSAGE_PARA* pPara) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pszContentEncryptionOID != nullptr && pPara != nullptr, E_INVALIDARG, "Check parameters");
  *pPara = CRYPT_ENCRYPT_MESSAGE_PARA{};
  pPara->cbSize = sizeof *pPara;
  pPara->dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  // A zero provider handle lets the platform pick the provider for the content encryption.
  pPara->hCryptProv = 0;
  pPara->pvEncryptionAuxInfo = nullptr;
  // Recipients are named by subject key identifier, which is why EncryptDatatoEnvelope first
  // checks that each certificate has one.
  pPara->dwFlags = CRYPT_MESSAGE_KEYID_RECIPIENT_FLAG;
  pPara->dwInnerContentType = 0;
  if (std::strcmp(pszContentEncryptionOID, szOID_RSA_DES_EDE3_CBC) == 0) {
    pPara->ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_DES_EDE3_CBC);
  } else if (std::strcmp(pszContentEncryptionOID, szOID_RSA_RC4) == 0) {
    pPara->ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_RC4);
  }
  return hResult;
}

// On success the envelope is a new[] buffer released to the caller, who frees it with delete[];
// *pcbEnvelope is its real length.
HRESULT EncryptDatatoEnvelope(PCCERT_CONTEXT rgpRecipientCert[], DWORD cRecipientCert, const BYTE* pbData, DWORD cbData,
                              const char* pszContentEncryptionOID, BYTE** ppbEnvelope, DWORD* pcbEnvelope) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(rgpRecipientCert != nullptr && cRecipientCert != 0 && (pbData != nullptr || cbData == 0) &&
                   ppbEnvelope != nullptr && pcbEnvelope != nullptr,
               E_INVALIDARG, "Check parameters");
  // A recipient without a subject key identifier fails here, before any buffer is allocated or any
  // encryption runs.
  for (DWORD i = 0; i < cRecipientCert; ++i)
    CHECK_HR(GetCertSubjectKeyID(rgpRecipientCert[i], nullptr, nullptr), "GetCertSubjectKeyID");
  CRYPT_ENCRYPT_MESSAGE_PARA stPara{};
  CHECK_HR(GetEncryptionParameters(pszContentEncryptionOID, &stPara), "GetEncryptionParameters");
  // Every size pass of CryptEncryptMessage makes a whole envelope, so one
  // pass goes into a buffer that surely holds it: the padded content, and
  // per recipient its issuer, serial and wrapped key (each shorter than
  // its certificate) plus their framing. Only a surprise takes a second pass.
  size_t cbRoom = size_t{cbData} + 512;
  // Worked example: 100 octets of data and one 1,000-octet certificate give 100 + 512 + 1000 + 128
  // = 1,740 octets of room.
  for (DWORD i = 0; i < cRecipientCert; ++i) cbRoom += size_t{rgpRecipientCert[i]->cbCertEncoded} + 128;
  // Summing in size_t and checking against UINT32_MAX keeps the DWORD cast on the next line exact.
  CHECK_RESULT(cbRoom < UINT32_MAX, ORVA_E_DATA_EXCEEDS_LIMIT, "Check message size");
  DWORD cbEnvelope = static_cast<DWORD>(cbRoom);
  std::unique_ptr<BYTE[]> envelope(new (std::nothrow) BYTE[cbRoom]);
  CHECK_RESULT(envelope, E_OUTOFMEMORY, "New memory");
  if (!CryptEncryptMessage(&stPara, cRecipientCert, rgpRecipientCert, pbData, cbData, envelope.get(), &cbEnvelope)) {
    // ERROR_MORE_DATA is the only failure that is retried; with it, cbEnvelope holds the size the
    // call needs.
    CHECK_RESULT(GetLastError() == ERROR_MORE_DATA, paxlet::LastErrorResult(), "CryptEncryptMessage");
    // reset frees the first buffer before the second, larger call runs into the new one.
    envelope.reset(new (std::nothrow) BYTE[size_t{cbEnvelope} + 1]);
    CHECK_RESULT(envelope, E_OUTOFMEMORY, "New memory");
    CHECK_RESULT(
        CryptEncryptMessage(&stPara, cRecipientCert, rgpRecipientCert, pbData, cbData, envelope.get(), &cbEnvelope),
        paxlet::LastErrorResult(), "CryptEncryptMessage");
  }
  *ppbEnvelope = envelope.release();
  *pcbEnvelope = cbEnvelope;
  return hResult;
}

HRESULT DecryptEnvelopeData(HCERTSTORE rghCertStore[], DWORD cCertStore, const BYTE* pbEnvelope, DWORD cbEnvelope,
                            BYTE** ppbContent, DWORD* pcbContent) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(rghCertStore != nullptr && cCertStore != 0 && pbEnvelope != nullptr && ppbContent != nullptr &&
                   pcbContent != nullptr,
               E_INVALIDARG, "Check parameters");
  CRYPT_DECRYPT_MESSAGE_PARA stPara{};
  stPara.cbSize = sizeof stPara;
  stPara.dwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  stPara.cCertStore = cCertStore;
  stPara.rghCertStore = rghCertStore;
  DWORD cbContent = 0;
  // The first call passes no output buffer and only learns the plaintext size.
  CHECK_RESULT(CryptDecryptMessage(&stPara, pbEnvelope, cbEnvelope, nullptr, &cbContent, nullptr),
               paxlet::LastErrorResult(), "CryptDecryptMessage");
  // The extra octet, zeroed with the rest, leaves room for a terminator after the real content.
  std::unique_ptr<BYTE[]> content(new (std::nothrow) BYTE[size_t{cbContent} + 1]());
  CHECK_RESULT(content, E_OUTOFMEMORY, "New memory");
  CHECK_RESULT(CryptDecryptMessage(&stPara, pbEnvelope, cbEnvelope, content.get(), &cbContent, nullptr),
               paxlet::LastErrorResult(), "CryptDecryptMessage");
  // The terminator goes after the length the second call reported, which may be shorter than the
  // size pass gave.
  content[cbContent] = 0;
  *ppbContent = content.release();
  *pcbContent = cbContent;
  return hResult;
}

HRESULT EncryptMsgCMSEnvelopeByCer(const BYTE* pbMessage, DWORD cbMessage, const char* pszEncryptAlg,
                                   PCCERT_CONTEXT pCertContext, BOOL bSM2, char** ppszEnvelope) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pCertContext != nullptr && ppszEnvelope != nullptr && (pbMessage != nullptr || cbMessage == 0),
               E_INVALIDARG, "Check parameters");
  *ppszEnvelope = nullptr;
  BYTE* pbEnvelope = nullptr;
  DWORD cbEnvelope = 0;
  // SM2 ignores pszEncryptAlg; the DER CMS helper takes the certificate's raw encoding, not the
  // context.
  if (bSM2) {
    hResult = EncryptDataToDerCMSEnvelope(&pbEnvelope, &cbEnvelope, pbMessage, cbMessage, pCertContext->pbCertEncoded,
                                          pCertContext->cbCertEncoded);
    // A -1 from the helper becomes ERROR_ENCRYPTION_FAILED before it is normalised.
    if (hResult == -1) hResult = ERROR_ENCRYPTION_FAILED;
    CHECK_HR(NormalizeResultCode(hResult), "EncryptDataToDerCMSEnvelope");
  } else {
    CHECK_RESULT(pszEncryptAlg != nullptr && *pszEncryptAlg != 0, E_INVALIDARG, "Check the algorithm name");
    const char* pszOid = nullptr;
    // Names match without case: "rc4" and "3des" are accepted, and anything else ends with
    // NTE_BAD_ALGID.
    if (strcasecmp(pszEncryptAlg, "RC4") == 0) {
      pszOid = szOID_RSA_RC4;
    } else if (strcasecmp(pszEncryptAlg, "3DES") == 0) {
      pszOid = szOID_RSA_DES_EDE3_CBC;
    }
    CHECK_RESULT(pszOid != nullptr, NTE_BAD_ALGID, "Check the algorithm name");
    PCCERT_CONTEXT rgpRecipient[] = {pCertContext};
    CHECK_HR(EncryptDatatoEnvelope(rgpRecipient, 1, pbMessage, cbMessage, pszOid, &pbEnvelope, &cbEnvelope),
             "EncryptDatatoEnvelope");
  }
  // Owns the binary envelope so it is freed whether or not encoding succeeds; only the Base64 text
  // leaves through *ppszEnvelope.
  std::unique_ptr<BYTE[]> envelope(pbEnvelope);
  size_t cchBase64 = 0;
  CHECK_HR(Base64EncodeEx(BASE64_FLAG_NOCRLF, ppszEnvelope, pbEnvelope, cbEnvelope, &cchBase64), "Base64EncodeEx");
  return hResult;
}

namespace {

// The container that answered a recipient lately, for as long as the
// providers' containers stay as they were (their stamp): opening envelopes
// for one recipient, one after another, then walks the containers once.
// An answer is kept only when exactly one container answered.
class RecipientMemo {
 public:
  // A hit needs the same stamp, provider list and key identifier, so any change to the containers
  // leaves older entries unmatched without removing them. Each hit returns a duplicate the caller
  // owns apart from the memo; if duplicating fails, the search goes on.
  UnregisteredCertPtr Find(const std::u16string& providers, const BYTE* pbKeyId, DWORD cbKeyId, uint64_t ulStamp) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The record test skips slots that were never filled.
    for (const Entry& entry : m_entries) {
      if (entry.record && entry.ulStamp == ulStamp && entry.providers == providers && entry.keyId.size() == cbKeyId &&
          std::equal(entry.keyId.begin(), entry.keyId.end(), pbKeyId)) {
        UNREGISTERED_CERT_CONTEXT* pCopy = nullptr;
        if (SUCCEEDED(CertDuplicateUnregisteredCertContext(entry.record.get(), &pCopy)))
          return UnregisteredCertPtr(pCopy);
      }
    }
    return nullptr;
  }
  void Remember(const std::u16string& providers, const BYTE* pbKeyId, DWORD cbKeyId, uint64_t ulStamp,
                const UNREGISTERED_CERT_CONTEXT* pRecord) {
    UNREGISTERED_CERT_CONTEXT* pCopy = nullptr;
    // The duplicate is made before the lock is taken, so the lock covers only the slot update.
    if (FAILED(CertDuplicateUnregisteredCertContext(pRecord, &pCopy))) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Slots are reused round-robin: the fifth Remember overwrites the first slot, so at most four
    // recipients are kept.
    Entry& entry = m_entries[m_nNext];
    m_nNext = (m_nNext + 1) % m_entries.size();
    entry.providers = providers;
    entry.keyId.assign(pbKeyId, pbKeyId + cbKeyId);
    entry.ulStamp = ulStamp;
    // reset frees whatever record the slot held before.
    entry.record.reset(pCopy);
  }

 private:
  struct Entry {
    std::u16string providers;
    std::vector<BYTE> keyId;
    uint64_t ulStamp = 0;
    UnregisteredCertPtr record;
  };
  std::mutex m_mutex;
  std::array<Entry, 4> m_entries;
  size_t m_nNext = 0;
};

RecipientMemo& Recipients() {
  // Kept for the life of the process: an exit handler may still open an
  // envelope.
  static auto* const s_pMemo = new RecipientMemo;
  return *s_pMemo;
}

}  // namespace

HRESULT GetRecipientUnregisteredCert(const BYTE* pbSubjectKeyId, DWORD cbSubjectKeyId, LPCWSTR pwszCSPNameList,
                                     UNREGISTERED_CERT_CONTEXT** ppRecord) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppRecord != nullptr, E_INVALIDARG, "Check parameters");
  *ppRecord = nullptr;
  std::vector<std::u16string> vecProviders;
  // ProvidersToWalk turns the caller's list into the provider names that are searched and stamped.
  CHECK_HR(ProvidersToWalk(pwszCSPNameList, vecProviders), "ProvidersToWalk");
  std::vector<std::string> vecNames;
  std::u16string strJoined;
  for (const std::u16string& name : vecProviders) {
    vecNames.push_back(paxlet::Utf16ToUtf8(name));
    // A zero after each name keeps different lists apart: {"ab","c"} joins to "ab\0c\0" while
    // {"a","bc"} joins to "a\0bc\0".
    strJoined.append(name).push_back(u'\0');
  }
  // Taken before the walk: a change while it runs moves the stamp.
  const uint64_t ulStamp = paxlet::ContainersStamp(vecNames);
  // A zero stamp turns the memo off, both for the lookup here and for remembering below.
  if (ulStamp != 0) {
    if (UnregisteredCertPtr known = Recipients().Find(strJoined, pbSubjectKeyId, cbSubjectKeyId, ulStamp)) {
      *ppRecord = known.release();
      return hResult;
    }
  }
  CertificateFilter stFilter;
  stFilter.pbSubjectKeyID = pbSubjectKeyId;
  stFilter.cbSubjectKeyID = cbSubjectKeyId;
  // Only SM2 certificates whose subject key identifier matches are collected.
  stFilter.pszSignatureAlgPrefix = SM2_SIGNATURE_ALG_PREFIX;
  UnregisteredCertList vecFound;
  CHECK_HR(FilterUnregisteredCertificatesfromCSP(pwszCSPNameList, &stFilter, vecFound),
           "FilterUnregisteredCertificatesfromCSP");
  // Two containers answering to one identifier cannot be told apart: neither is used.
  CHECK_RESULT(vecFound.size() == 1, ORVA_E_NO_CERTIFICATE, "Check exactly one recipient certificate");
  // A duplicate goes out, so vecFound can free its own records on return.
  CHECK_HR(CertDuplicateUnregisteredCertContext(vecFound[0].get(), ppRecord), "CertDuplicateUnregisteredCertContext");
  // Stored under the stamp taken before the walk, so a container change during the walk leaves
  // this entry unmatched later.
  if (ulStamp != 0) Recipients().Remember(strJoined, pbSubjectKeyId, cbSubjectKeyId, ulStamp, *ppRecord);
  return hResult;
}

HRESULT DecryptSessionKeyByUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* pRecord, const BYTE* pbSM2Cipher,
                                            DWORD cbSM2Cipher, paxlet::SecureBytes* pContentKey) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pRecord != nullptr && pbSM2Cipher != nullptr && pContentKey != nullptr, E_INVALIDARG,
               "Check parameters");
  // Cleared first, so any failure leaves no key behind.
  pContentKey->clear();
  paxlet::CryptProvRef prov;
  // Opens the record's own container by its provider and container names, then takes the key of
  // the record's dwKeySpec.
  CHECK_RESULT(CryptAcquireContext(&prov, pRecord->wszContainerName, pRecord->wszProviderName, PROV_RSA_FULL, 0),
               paxlet::LastErrorResult(), "CryptAcquireContext");
  paxlet::CryptKeyRef key;
  CHECK_RESULT(CryptGetUserKey(prov.Get(), pRecord->dwKeySpec, &key), paxlet::LastErrorResult(), "CryptGetUserKey");
  BYTE* pbRaw = nullptr;
  DWORD cbRaw = 0;
  // Decode_SM2Cipher turns the DER ciphertext into raw octets, owned by raw from the next line on.
  CHECK_HR(Decode_SM2Cipher(&pbRaw, &cbRaw, pbSM2Cipher, cbSM2Cipher), "Decode_SM2Cipher");
  std::unique_ptr<BYTE[]> raw(pbRaw);
  // At least one octet of C2 is required; otherwise cbC2 would be zero or would wrap below zero.
  CHECK_RESULT(cbRaw > SM2_RAW_OVERHEAD, NormalizeResultCode(ERROR_INVALID_DATA), "Check the ciphertext size");
  // The provider takes the hash before the ciphertext: x || y || C3 || C2.
  const DWORD cbPoint = 2 * SM2_COORDINATE_SIZE, cbC2 = cbRaw - SM2_RAW_OVERHEAD;
  paxlet::SecureBytes buffer(cbRaw);
  // The raw form is x||y||C2||C3: the point is copied as it is, and the hash is taken from behind
  // C2 and placed ahead of it. With a 16-octet content key, cbC2 is 16 and the hash moves from
  // offset cbPoint+16 to offset cbPoint.
  std::memcpy(buffer.data(), pbRaw, cbPoint);
  std::memcpy(buffer.data() + cbPoint, pbRaw + cbPoint + cbC2, SM2_HASH_SIZE);
  std::memcpy(buffer.data() + cbPoint + SM2_HASH_SIZE, pbRaw + cbPoint, cbC2);
  DWORD cbPlain = cbRaw;
  // Decrypts in place as the final block; cbPlain comes back as the unwrapped key length.
  CHECK_RESULT(CryptDecrypt(key.Get(), nullptr, TRUE, 0, buffer.data(), &cbPlain), paxlet::LastErrorResult(),
               "CryptDecrypt");
  // The reported length must fit the buffer before it is used to trim it.
  CHECK_RESULT(cbPlain <= cbRaw, NormalizeResultCode(ERROR_INVALID_DATA), "Check the plaintext size");
  buffer.resize(cbPlain);
  *pContentKey = std::move(buffer);
  return hResult;
}

HRESULT DecryptByteMsgCMSEnvelope(const char* pszEnvelope, size_t cchEnvelope, LPCWSTR pwszCSPNameList,
                                  BYTE** ppbMessage, DWORD* pcbMessage) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(ppbMessage != nullptr && pcbMessage != nullptr, E_INVALIDARG, "Check parameters");
  *ppbMessage = nullptr;
  *pcbMessage = 0;
  DWORD dwType = 0;
  // The envelope type is read from the Base64 text before that text is decoded.
  CHECK_HR(GetPKCS7Type(pszEnvelope, cchEnvelope, &dwType), "GetPKCS7Type");
  BYTE* pbBlob = nullptr;
  size_t cbBlob = 0;
  CHECK_HR(Base64DecodeEx(static_cast<int64_t>(cchEnvelope), &pbBlob, pszEnvelope, &cbBlob), "Base64DecodeEx");
  std::unique_ptr<BYTE[]> blob(pbBlob);
  // Keeps the DWORD casts of cbBlob below exact.
  CHECK_RESULT(cbBlob <= UINT32_MAX, E_INVALIDARG, "Check the envelope size");

  std::unique_ptr<BYTE[]> content;
  DWORD cbContent = 0;
  if (dwType == SM2_ENVELOPED_DATA) {
    // A provider list is needed only for SM2; RSA envelopes are opened from the current user's
    // store.
    CHECK_RESULT(HasText(pwszCSPNameList), E_INVALIDARG, "Check the provider list");
    BYTE *pbKeyId = nullptr, *pbEncryptedKey = nullptr, *pbCipher = nullptr, *pbIV = nullptr;
    DWORD cbKeyId = 0, cbEncryptedKey = 0, cbCipher = 0, cbIV = 0, cchKeyOid = 0, cchContentOid = 0;
    char *pszKeyOid = nullptr, *pszContentOid = nullptr;
    hResult = Decode_CMSEnvelopeData(&pbKeyId, &cbKeyId, pbBlob, static_cast<DWORD>(cbBlob), &pbEncryptedKey,
                                     &cbEncryptedKey, &pbCipher, &cbCipher, &pszKeyOid, &cchKeyOid, &pszContentOid,
                                     &cchContentOid, &pbIV, &cbIV);
    // Every part is owned right after the call, so each is freed on every return path, a failed
    // decode included.
    std::unique_ptr<BYTE[]> keyId(pbKeyId), encryptedKey(pbEncryptedKey), cipher(pbCipher), iv(pbIV);
    std::unique_ptr<char[]> keyOid(pszKeyOid), contentOid(pszContentOid);
    if (hResult == -1) hResult = ORVA_E_INVALID_CMS_ENVELOPE;
    CHECK_HR(NormalizeResultCode(hResult), "Decode_CMSEnvelopeData");
    // Only SM2 key transport with SM4-CBC content is accepted.
    CHECK_RESULT(std::strcmp(pszKeyOid, OID_SM2_ENCRYPTION) == 0 && std::strcmp(pszContentOid, OID_SM4_CBC) == 0,
                 ORVA_E_INVALID_CMS_ENVELOPE, "Check the envelope's algorithms");
    UNREGISTERED_CERT_CONTEXT* pRecord = nullptr;
    CHECK_HR(GetRecipientUnregisteredCert(pbKeyId, cbKeyId, pwszCSPNameList, &pRecord), "GetRecipientUnregisteredCert");
    UnregisteredCertPtr record(pRecord);
    paxlet::SecureBytes contentKey;
    CHECK_HR(DecryptSessionKeyByUnregisteredCert(pRecord, pbEncryptedKey, cbEncryptedKey, &contentKey),
             "DecryptSessionKeyByUnregisteredCert");
    BYTE* pbPlain = nullptr;
    // The IV length comes from the envelope and the key length from the unwrapped key.
    hResult = SM4_Decrypt_CBC(pbIV, contentKey.data(), pbCipher, cbCipher, cbIV, static_cast<DWORD>(contentKey.size()),
                              &pbPlain, &cbContent);
    if (hResult == -1) hResult = ERROR_DECRYPTION_FAILED;
    CHECK_HR(NormalizeResultCode(hResult), "SM4_Decrypt_CBC");
    content.reset(pbPlain);
  } else if (dwType == RSA_ENVELOPED_DATA) {
    // The current user's personal system store is opened read-only and searched by
    // CryptDecryptMessage for the recipient.
    paxlet::CertStoreRef store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                             CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"MY"));
    CHECK_RESULT(store, paxlet::LastErrorResult(), "CertOpenStore");
    HCERTSTORE rghStores[] = {store.Get()};
    BYTE* pbPlain = nullptr;
    CHECK_HR(DecryptEnvelopeData(rghStores, 1, pbBlob, static_cast<DWORD>(cbBlob), &pbPlain, &cbContent),
             "DecryptEnvelopeData");
    content.reset(pbPlain);
  } else {
    CHECK_RESULT(false, ORVA_E_INVALID_ENVELOPE_TYPE, "Check the envelope type");
  }
  // Both branches end here: the content is copied into a fresh buffer with one zero octet after
  // it, so empty content gives a single zero octet and cbContent stays the true length.
  std::unique_ptr<BYTE[]> message(new (std::nothrow) BYTE[size_t{cbContent} + 1]);
  CHECK_RESULT(message, E_OUTOFMEMORY, "New memory");
  // An empty content skips the copy, so a null content pointer is never read.
  if (cbContent) std::memcpy(message.get(), content.get(), cbContent);
  message[cbContent] = 0;
  *ppbMessage = message.release();
  *pcbMessage = cbContent;
  return hResult;
}

// ---- agent operations ----------------------------------------------------------------

HRESULT CCryptoAgent::SelectEncryptCert(LPCWSTR bstrSubjectDNFilter, LPCWSTR bstrIssuerDNFilter, LPCWSTR bstrSNFilter,
                                        LPCWSTR bstrCSPNameList, VARIANT_BOOL* pbResult) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  LastErrorScope keep(m_dwLastError, hResult);
  ClearOutput(pbResult);
  const std::pair<const char*, LPCWSTR> inputs[] = {{"SubjectDNFilter", bstrSubjectDNFilter},
                                                    {"IssuerDNFilter", bstrIssuerDNFilter},
                                                    {"SNFilter", bstrSNFilter},
                                                    {"CSPNameList", bstrCSPNameList}};
  // Each filter is traced, a null one as empty text.
  for (const auto& input : inputs)
    paxlet::trace::DumpText(__func__, input.first, 0, std::u16string_view(input.second ? input.second : u""));
  // Released first: a failed selection leaves no certificate set.
  m_EncryptCert.Release();
  CHECK_RESULT(pbResult != nullptr, E_POINTER, "Check parameters");

  CertificateFilter stFilter;
  stFilter.pwszSubjectDN = bstrSubjectDNFilter;
  stFilter.pwszIssuerDN = bstrIssuerDNFilter;
  // Only certificates allowing key encipherment are offered, and no private key is required to
  // pick one.
  stFilter.dwKeyUsage = KEY_USAGE_KEY_ENCIPHERMENT;
  stFilter.dwRequirePrivateKey = 0;
  paxlet::CertContextRef chosen;
  UNREGISTERED_CERT_CONTEXT* pRecord = nullptr;
  // Besides the context, ChooseCertificate may yield a container record, which is passed on with
  // it.
  CHECK_HR(ChooseCertificate(&stFilter, bstrSNFilter, bstrCSPNameList, FALSE, &chosen, &pRecord), "ChooseCertificate");
  UnregisteredCertPtr record(pRecord);

  DWORD dwType = 0;
  CHECK_HR(GetCertificateFamily(chosen.Get(), &dwType), "CheckCertSignatureAlg");
  // Both moves hand ownership to m_EncryptCert; if the call fails, what was not taken is freed on
  // return.
  CHECK_HR(KeepEncryptCert(dwType, std::move(chosen), std::move(record), m_EncryptCert), "KeepEncryptCert");
  *pbResult = VARIANT_TRUE;
  return hResult;
}

HRESULT CCryptoAgent::SetEncryptCert(LPCWSTR bstrBase64Cert, VARIANT_BOOL* pbResult) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  LastErrorScope keep(m_dwLastError, hResult);
  ClearOutput(pbResult);
  // Released first: a failed call leaves no certificate set.
  m_EncryptCert.Release();
  CHECK_RESULT(pbResult != nullptr, E_POINTER, "Check parameters");
  CHECK_RESULT(HasText(bstrBase64Cert), E_INVALIDARG, "Check parameters");

  const std::string strBase64 = ToUtf8(bstrBase64Cert);
  DWORD dwType = 0;
  // The family is read from the Base64 text, before decoding.
  CHECK_HR(GetCertificateType(strBase64.c_str(), &dwType), "GetCertificateType");
  BYTE* pbCert = nullptr;
  size_t cbCert = 0;
  CHECK_HR(Base64DecodeEx(static_cast<int64_t>(strBase64.size()), &pbCert, strBase64.c_str(), &cbCert),
           "Base64DecodeEx");
  std::unique_ptr<BYTE[]> cert(pbCert);
  // Keeps the DWORD cast in the context creation exact.
  CHECK_RESULT(cbCert <= UINT32_MAX, E_INVALIDARG, "Check the certificate size");
  paxlet::CertContextRef context(
      CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, pbCert, static_cast<DWORD>(cbCert)));
  CHECK_RESULT(context, paxlet::LastErrorResult(), "CertCreateCertificateContext");
  // Key usage is checked before anything is stored, so a refused certificate leaves m_EncryptCert
  // empty.
  CHECK_HR(CheckCertKeyUsage(KEY_USAGE_ENCRYPT_CERT_SET, context.Get()), "CheckCertKeyUsage");
  // No record is passed, so an SM2 certificate gets one with empty names and can seal but not open
  // envelopes.
  CHECK_HR(KeepEncryptCert(dwType, std::move(context), nullptr, m_EncryptCert), "KeepEncryptCert");
  *pbResult = VARIANT_TRUE;
  return hResult;
}

HRESULT CCryptoAgent::GetEncryptCertInfo(LPCWSTR bstrInfoType, BSTR* pbstrResult) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  LastErrorScope keep(m_dwLastError, hResult);
  CHECK_RESULT(pbstrResult != nullptr, E_POINTER, "Check parameters");
  EmptyStringUnlessSet always(pbstrResult);
  CHECK_RESULT(HasText(bstrInfoType), E_INVALIDARG, "Check parameters");
  const PCCERT_CONTEXT pCert = m_EncryptCert.CertContext();
  // No certificate selected, or a last selection that failed, gives ORVA_E_CERT_NOT_READY.
  CHECK_RESULT(pCert != nullptr, ORVA_E_CERT_NOT_READY, "Check the encryption certificate");
  std::u16string strValue;
  // The value is looked up by the info type's name.
  CHECK_HR(QueryCertInfoByName(pCert, bstrInfoType, &strValue), "QueryCertInfoByName");
  *pbstrResult = SysAllocStringLen(strValue.data(), static_cast<uint32_t>(strValue.size()));
  CHECK_RESULT(*pbstrResult != nullptr, E_OUTOFMEMORY, "SysAllocStringLen");
  return hResult;
}

HRESULT CCryptoAgent::EncryptMsgCMSEnvelope(LPCWSTR bstrMessage, LPCWSTR bstrEncryptAlg, BSTR* pbstrEnvelope) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  LastErrorScope keep(m_dwLastError, hResult);
  CHECK_RESULT(pbstrEnvelope != nullptr, E_POINTER, "Check parameters");
  EmptyStringUnlessSet always(pbstrEnvelope);
  CHECK_RESULT(HasText(bstrMessage), E_INVALIDARG, "Check parameters");
  PCCERT_CONTEXT pCert = m_EncryptCert.CertContext();
  CHECK_RESULT(pCert != nullptr, ORVA_E_CERT_NOT_READY, "Check the encryption certificate");
  // SM2 envelopes are always SM4: the name is read for RSA only.
  const std::string strAlg =
      m_EncryptCert.IsUnregistered() ? std::string() : ToUtf8(bstrEncryptAlg ? bstrEncryptAlg : u"");
  // For RSA only "3DES", in any case, passes here, although EncryptMsgCMSEnvelopeByCer would also
  // take RC4.
  CHECK_RESULT(m_EncryptCert.IsUnregistered() || strcasecmp(strAlg.c_str(), "3DES") == 0, E_INVALIDARG,
               "Check the algorithm name");
  const std::string strMessage = ToUtf8(bstrMessage);
  // Messages longer than INT32_MAX - 64 octets are refused before the DWORD cast.
  CHECK_RESULT(strMessage.size() <= INT32_MAX - 64, ORVA_E_DATA_EXCEEDS_LIMIT, "Check message size");
  char* pszBase64 = nullptr;
  CHECK_HR(EncryptMsgCMSEnvelopeByCer(reinterpret_cast<const BYTE*>(strMessage.data()),
                                      static_cast<DWORD>(strMessage.size()), strAlg.c_str(), pCert,
                                      m_EncryptCert.IsUnregistered(), &pszBase64),
           "EncryptMsgCMSEnvelopeByCer");
  std::unique_ptr<char[]> base64(pszBase64);
  CHECK_HR(NewBstrFromUtf8(pszBase64, std::strlen(pszBase64), pbstrEnvelope), "SysAllocStringLen");
  return hResult;
}

HRESULT CCryptoAgent::DecryptMsgCMSEnvelope(LPCWSTR bstrEnvelope, LPCWSTR bstrCSPNameList, BSTR* pbstrMessage) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  LastErrorScope keep(m_dwLastError, hResult);
  CHECK_RESULT(pbstrMessage != nullptr, E_POINTER, "Check parameters");
  EmptyStringUnlessSet always(pbstrMessage);
  CHECK_RESULT(HasText(bstrEnvelope), E_INVALIDARG, "Check parameters");
  const std::string strEnvelope = ToUtf8(bstrEnvelope);
  BYTE* pbMessage = nullptr;
  DWORD cbMessage = 0;
  // bstrCSPNameList may be empty for RSA envelopes; SM2 envelopes need it.
  CHECK_HR(DecryptByteMsgCMSEnvelope(strEnvelope.c_str(), strEnvelope.size(), bstrCSPNameList, &pbMessage, &cbMessage),
           "DecryptByteMsgCMSEnvelope");
  std::unique_ptr<BYTE[]> message(pbMessage);
  // The text ends at its zero octet, as a C string would.
  const char* pszMessage = reinterpret_cast<const char*>(pbMessage);
  // Octets after the first zero are dropped, and the terminator DecryptByteMsgCMSEnvelope appends
  // bounds strlen.
  CHECK_HR(NewBstrFromUtf8(pszMessage, std::strlen(pszMessage), pbstrMessage), "SysAllocStringLen");
  return hResult;
}

HRESULT CCryptoAgent::GenSymKey(LPCWSTR bstrSymAlg, BSTR* pbstrKey) {
  HRESULT hResult = ORVA_OK;
  TraceHelper trace(__func__);
  LastErrorScope keep(m_dwLastError, hResult);
  ClearOutput(pbstrKey);
  CHECK_RESULT(pbstrKey != nullptr, E_POINTER, "Check parameters");
  CHECK_RESULT(HasText(bstrSymAlg), E_INVALIDARG, "Check parameters");
  const std::string strAlg = ToUtf8(bstrSymAlg);
  paxlet::SecureBytes material(SYM_KEY_MATERIAL_SIZE);
  // Triple-DES draws a random IV, and GenerateSymKey fills the key that follows it.
  if (strcasecmp(strAlg.c_str(), "3DES") == 0) {
    CHECK_RESULT(RAND_bytes(material.data(), DES3_IV_SIZE) == 1,
                 NormalizeResultCode(GetLastError() ? GetLastError() : -1), "RAND_bytes");
    CHECK_HR(GenerateSymKey(material.data() + DES3_IV_SIZE), "GenerateSymKey");
  } else if (strcasecmp(strAlg.c_str(), "SM4") == 0) {
    // SM4 draws the IV and key together in one random run over the whole material.
    CHECK_RESULT(RAND_bytes(material.data(), SYM_KEY_MATERIAL_SIZE) == 1,
                 NormalizeResultCode(GetLastError() ? GetLastError() : -1), "RAND_bytes");
  } else {
    CHECK_RESULT(false, E_INVALIDARG, "Invalid symmetrical encrypt algorithm.");
  }
  WCHAR* pwszText = nullptr;
  // The text has two characters per octet, and the BSTR takes exactly that many, with no
  // terminator counted.
  CHECK_HR(ConvertBinaryDataToString(&pwszText, SYM_KEY_MATERIAL_SIZE, material.data(), 0),
           "ConvertBinaryDataToString");
  std::unique_ptr<WCHAR[]> text(pwszText);
  *pbstrKey = SysAllocStringLen(pwszText, 2 * SYM_KEY_MATERIAL_SIZE);
  // The key text is wiped before text frees it; only the BSTR copy leaves.
  OPENSSL_cleanse(pwszText, 2 * SYM_KEY_MATERIAL_SIZE * sizeof(WCHAR));
  CHECK_RESULT(*pbstrKey != nullptr, E_OUTOFMEMORY, "SysAllocStringLen");
  return hResult;
}

HRESULT CCryptoAgent::SymEncryptMessage(LPCWSTR bstrSourceMsg, LPCWSTR bstrSymAlg, LPCWSTR bstrKey,
                                        BSTR* pbstrEncryptedMsg) {
  HRESULT hResult = ORVA_OK;
  TraceHelper trace(__func__);
  LastErrorScope keep(m_dwLastError, hResult);
  ClearOutput(pbstrEncryptedMsg);
  CHECK_RESULT(pbstrEncryptedMsg != nullptr, E_POINTER, "Check parameters");
  CHECK_RESULT(
      HasText(bstrSourceMsg) && HasText(bstrSymAlg) && HasText(bstrKey) && wcslen16(bstrKey) == SYM_KEY_TEXT_LENGTH,
      E_INVALIDARG, "Check parameters");
  paxlet::SecureBytes material;
  CHECK_HR(ConvertSymKeyText(bstrKey, &material), "ConvertSymKeyText");
  const std::string strMessage = ToUtf8(bstrSourceMsg);
  const std::string strAlg = ToUtf8(bstrSymAlg);
  // Messages longer than INT32_MAX - 32 octets are refused before the DWORD cast.
  CHECK_RESULT(strMessage.size() <= INT32_MAX - 32, ORVA_E_DATA_EXCEEDS_LIMIT, "Check message size");
  SYM_KEY_SELECTION sel{};
  // The selection points into material, which lives to the end of this method.
  CHECK_HR(SelectSymCipher(strAlg.c_str(), material, &sel), "SelectSymCipher");
  BYTE* pbCipher = nullptr;
  DWORD cbCipher = 0;
  CHECK_HR(RunMessageCipher(sel, true, reinterpret_cast<const BYTE*>(strMessage.data()),
                            static_cast<DWORD>(strMessage.size()), &pbCipher, &cbCipher),
           "RunMessageCipher");
  std::unique_ptr<BYTE[]> cipher(pbCipher);
  char* pszBase64 = nullptr;
  size_t cchBase64 = 0;
  // The cipher text is encoded without line breaks, and cchBase64 gives its exact length for the
  // conversion.
  CHECK_HR(Base64EncodeEx(BASE64_FLAG_NOCRLF, &pszBase64, pbCipher, cbCipher, &cchBase64), "Base64EncodeEx");
  std::unique_ptr<char[]> base64(pszBase64);
  const std::u16string strWide = paxlet::Utf8ToUtf16(std::string_view(pszBase64, cchBase64));
  *pbstrEncryptedMsg = SysAllocStringLen(strWide.data(), static_cast<uint32_t>(strWide.size()));
  CHECK_RESULT(*pbstrEncryptedMsg != nullptr, E_OUTOFMEMORY, "SysAllocStringLen");
  return hResult;
}

HRESULT CCryptoAgent::SymDecryptMessage(LPCWSTR bstrEncryptedMsg, LPCWSTR bstrSymAlg, LPCWSTR bstrKey,
                                        BSTR* pbstrMessage) {
  HRESULT hResult = ORVA_OK;
  TraceHelper trace(__func__);
  LastErrorScope keep(m_dwLastError, hResult);
  ClearOutput(pbstrMessage);
  CHECK_RESULT(pbstrMessage != nullptr, E_POINTER, "Check parameters");
  CHECK_RESULT(
      HasText(bstrEncryptedMsg) && HasText(bstrSymAlg) && HasText(bstrKey) && wcslen16(bstrKey) == SYM_KEY_TEXT_LENGTH,
      E_INVALIDARG, "Check parameters");
  paxlet::SecureBytes material;
  CHECK_HR(ConvertSymKeyText(bstrKey, &material), "ConvertSymKeyText");
  const std::string strBase64 = ToUtf8(bstrEncryptedMsg);
  const std::string strAlg = ToUtf8(bstrSymAlg);
  BYTE* pbCipher = nullptr;
  size_t cbCipher = 0;
  CHECK_HR(Base64DecodeEx(static_cast<int64_t>(strBase64.size()), &pbCipher, strBase64.c_str(), &cbCipher),
           "Base64DecodeEx");
  std::unique_ptr<BYTE[]> cipher(pbCipher);
  // Ciphertext longer than INT32_MAX - 32 octets is refused before the DWORD cast.
  CHECK_RESULT(cbCipher <= INT32_MAX - 32, ORVA_E_DATA_EXCEEDS_LIMIT, "Check message size");
  SYM_KEY_SELECTION sel{};
  CHECK_HR(SelectSymCipher(strAlg.c_str(), material, &sel), "SelectSymCipher");
  BYTE* pbPlain = nullptr;
  DWORD cbPlain = 0;
  CHECK_HR(RunMessageCipher(sel, false, pbCipher, static_cast<DWORD>(cbCipher), &pbPlain, &cbPlain),
           "RunMessageCipher");
  std::unique_ptr<BYTE[]> plain(pbPlain);
  // The text ends at its first zero octet, as a C string would.
  const std::string_view strPlain(reinterpret_cast<const char*>(pbPlain), cbPlain);
  // A plaintext with an embedded zero is cut there: "ab\0cd" comes back as "ab", and one without a
  // zero is kept whole.
  const std::u16string strWide = paxlet::Utf8ToUtf16(strPlain.substr(0, strPlain.find('\0')));
  *pbstrMessage = SysAllocStringLen(strWide.data(), static_cast<uint32_t>(strWide.size()));
  CHECK_RESULT(*pbstrMessage != nullptr, E_OUTOFMEMORY, "SysAllocStringLen");
  return hResult;
}
