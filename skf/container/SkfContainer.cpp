/*
 * Serves the SKF container calls: listing, creating, opening and deleting the key's containers,
 * their certificates and key pairs, signing, and session keys wrapped under a container's keys.
 * Each open container is a CSkfContainer registered in CSkfModule. It holds a copy of the key's
 * container record in m_rec and the device handle m_hDev, and Device() resolves that device again
 * on each call, so a vanished device gives SAR_INVALIDHANDLEERR. Which keys exist is judged from
 * m_rec's size codes, where 0 means no key and RSA bits are the code times 1024; generation and
 * import therefore update m_rec and write the header back to the key. Private-key work goes
 * through PrivateOp, and imported key pairs are first unwrapped with Unwrap and then decrypted
 * with DecryptWithSessionKey.
 */
#include "container/SkfContainer.h"

#include <cstring>

#include "crypto/RsaKeyDer.h"
#include "devlib/PrivateKeyOperation.h"
#include "frame/SkfLength.h"
#include "session_key/SessionKey.h"

namespace skf {
namespace {

// Containers the key lists beyond this many are dropped by ListContainers.
constexpr uint32_t kMaxContainers = 16;
// The largest certificate ReadCert is given room for.
constexpr size_t kCertBuffer = 4096;
constexpr ULONG kSm2Overhead = UK_SM2_CIPHER_OVERHEAD;
// Upper bound on an incoming CipherLen, checked before that many cipher bytes are copied.
constexpr ULONG kMaxSm2Cipher = 1024;

// Logs the inner code with the given format and always returns SAR_FAIL; callers that need a
// specific code call this and then return that code themselves.
ULONG Fail(const char* pszFormat, UK_RV inner) {
  Log().Write(LOG_ERROR, pszFormat, inner);
  return SAR_FAIL;
}

UK_RV ListContainers(CSkfDevice& dev, std::vector<UK_CONTAINER_RECORD>& records) {
  records.assign(kMaxContainers, UK_CONTAINER_RECORD{});
  uint32_t ulCount = kMaxContainers;
  UK_RV rv = dev.Lib()->EnumContainer(dev.Key(), records.data(), &ulCount);
  // The count from the key is clamped to kMaxContainers, and each name is forced to end in NUL so
  // strcmp and append can use it.
  records.resize(rv == UKR_OK ? std::min(ulCount, kMaxContainers) : 0);
  for (auto& r : records) r.szName[UK_CONTAINER_NAME_LEN - 1] = '\0';
  return rv;
}

const UK_CONTAINER_RECORD* FindByName(const std::vector<UK_CONTAINER_RECORD>& records, const char* pszName) {
  for (const auto& r : records) {
    if (std::strcmp(r.szName, pszName) == 0) return &r;
  }
  return nullptr;
}

// A key-file ID: the type byte, then the place byte of the record's field.
struct FileId {
  uint8_t b[2];
};
// Only field[1] is used and field[0] is ignored: type T with field {a, b} gives {T, b}.
FileId Id(uint8_t type, const uint8_t field[2]) { return FileId{{type, field[1]}}; }

bool IsRsa(const UK_CONTAINER_RECORD& r) { return r.byAlgorithm == UK_ALG_RSA; }

// Blob values are big-endian and right-aligned in their fields.
void PutRight(uint8_t* pField, size_t cbField, const uint8_t* pb, size_t cb) {
  // The field is zeroed first, so a short value is padded with leading zeros, while a value longer
  // than the field keeps its low-order bytes. A 3-byte value in an 8-byte field lands at bytes
  // 5..7.
  std::memset(pField, 0, cbField);
  if (cb > cbField) {
    pb += cb - cbField;
    cb = cbField;
  }
  std::memcpy(pField + cbField - cb, pb, cb);
}

void PutRight(uint8_t* pField, size_t cbField, const Bytes& v) { PutRight(pField, cbField, v.data(), v.size()); }

// A cipher string (04 || x1 || y1 || C2 || C3) from an ECCCIPHERBLOB.
Bytes CipherString(const ECCCIPHERBLOB& blob) {
  // The coordinates are read from bytes 32..63 of their 64-byte fields, where PutRight places
  // 32-byte values. C2 is CipherLen bytes and C3 is the 32-byte HASH, so a 16-byte C2 gives 1 + 32
  // + 32 + 16 + 32 = 113 bytes.
  Bytes s;
  s.push_back(0x04);
  s.insert(s.end(), blob.XCoordinate + 32, blob.XCoordinate + 64);
  s.insert(s.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
  s.insert(s.end(), blob.Cipher, blob.Cipher + blob.CipherLen);
  s.insert(s.end(), blob.HASH, blob.HASH + 32);
  return s;
}

void ToCipherBlob(const Bytes& s, ECCCIPHERBLOB* pBlob) {
  // C2's length is whatever is left after kSm2Overhead, so the string passed in must be at least
  // that long. C2 starts at byte 65 and the 32 hash bytes follow it.
  size_t cbC2 = s.size() - kSm2Overhead;
  std::memset(pBlob->XCoordinate, 0, 64);
  std::memset(pBlob->YCoordinate, 0, 64);
  std::memcpy(pBlob->XCoordinate + 32, &s[1], 32);
  std::memcpy(pBlob->YCoordinate + 32, &s[33], 32);
  std::memcpy(pBlob->Cipher, &s[65], cbC2);
  std::memcpy(pBlob->HASH, &s[65 + cbC2], 32);
  pBlob->CipherLen = static_cast<ULONG>(cbC2);
}

}  // namespace

std::shared_ptr<CSkfContainer> FindContainer(HANDLE hContainer) {
  return CSkfModule::Instance().Find<CSkfContainer>(hContainer);
}

std::shared_ptr<CSkfDevice> CSkfContainer::Device() const { return FindDevice(m_hDev); }

ULONG CreateContainer(CSkfDevice& dev, const char* pszName, HCONTAINER* phContainer) {
  // The length must be 1 to UK_CONTAINER_NAME_LEN - 1, so that the copy into the zeroed record
  // stays terminated.
  size_t len = std::strlen(pszName);
  if (len == 0) {
    Log().Write(LOG_ERROR, "containername len is 0");
    return SAR_INVALIDPARAMERR;
  }
  if (len > UK_CONTAINER_NAME_LEN - 1) {
    Log().Write(LOG_ERROR, "ContainerName too long...");
    return SAR_FAIL;
  }
  // Names of one kind replace the older generic container of that kind.
  const char* pszReplaced = nullptr;
  if (std::strcmp(pszName, "sm2_container256") == 0) pszReplaced = "sm2_container";
  if (std::strcmp(pszName, "rsa_container1024") == 0 || std::strcmp(pszName, "rsa_container2048") == 0) {
    pszReplaced = "rsa_container";
  }
  // Creation goes on whether or not the older container existed or could be deleted.
  if (pszReplaced != nullptr) (void)DeleteContainer(dev, pszReplaced);
  UK_CONTAINER_RECORD rec{};
  std::memcpy(rec.szName, pszName, len);
  UK_RV rv = dev.Lib()->CreateContainer(dev.Key(), &rec);
  if (rv != UKR_OK) return Fail("CreateContainer ERR[%#x]", rv);
  *phContainer = CSkfModule::Instance().Register(std::make_shared<CSkfContainer>(dev.Self(), rec));
  return SAR_OK;
}

ULONG DeleteContainer(CSkfDevice& dev, const char* pszName) {
  std::vector<UK_CONTAINER_RECORD> records;
  UK_RV rv = ListContainers(dev, records);
  if (rv != UKR_OK) return Fail("EnumContainer ERR[%#x]", rv);
  // The name must match exactly, with case. The enumerated record, with its index and file fields,
  // is what the key is asked to delete.
  const UK_CONTAINER_RECORD* rec = FindByName(records, pszName);
  if (rec == nullptr) {
    Log().Write(LOG_ERROR, "Not Found the cont[%s]", pszName);
    return SAR_FAIL;
  }
  rv = dev.Lib()->DeleteContainer(dev.Key(), rec);
  if (rv != UKR_OK) return Fail("DeleteContainer ERR[%#x]", rv);
  return SAR_OK;
}

ULONG OpenContainer(CSkfDevice& dev, const char* pszName, HCONTAINER* phContainer) {
  Log().Write(LOG_DEBUG, "容器名称[%s]", pszName);
  std::vector<UK_CONTAINER_RECORD> records;
  UK_RV rv = ListContainers(dev, records);
  if (rv != UKR_OK) return Fail("EnumContainer ERR[%#x]", rv);
  const UK_CONTAINER_RECORD* rec = FindByName(records, pszName);
  if (rec == nullptr) {
    Log().Write(LOG_ERROR, "Not Found the cont[%s]", pszName);
    return SAR_FAIL;
  }
  *phContainer = CSkfModule::Instance().Register(std::make_shared<CSkfContainer>(dev.Self(), *rec));
  return SAR_OK;
}

ULONG EnumContainers(CSkfDevice& dev, LPSTR szList, ULONG* pulSize) {
  std::vector<UK_CONTAINER_RECORD> records;
  UK_RV rv = ListContainers(dev, records);
  if (rv != UKR_OK) return Fail("EnumContainer ERR[%#x]", rv);
  if (szList == nullptr) {
    *pulSize = static_cast<ULONG>(records.size() * 129 + 2);
    return SAR_OK;
  }
  std::string list;
  for (const auto& r : records) list.append(r.szName).push_back('\0');
  list.push_back('\0');
  // An empty list is two NULs. Otherwise each name ends in NUL and one more NUL ends the list.
  if (records.empty()) list.push_back('\0');
  ULONG r = PutOutput(list.data(), list.size(), szList, pulSize);
  if (r != SAR_OK) Log().Write(LOG_ERROR, "Data len too short...");
  return r;
}

ULONG CSkfContainer::Type(ULONG* pulType) const {
  switch (m_rec.byAlgorithm) {
    // An algorithm byte of 0 reports 0. RSA reports 1 only once it has a key of either kind, and
    // SM2 reports 2 even without keys.
    case 0: *pulType = 0; return SAR_OK;
    case UK_ALG_RSA: *pulType = (m_rec.byExchangeSize != 0 || m_rec.bySignatureSize != 0) ? 1 : 0; return SAR_OK;
    case UK_ALG_SM2: *pulType = 2; return SAR_OK;
    default: Log().Write(LOG_ERROR, "获取算法信息失败AlgType=[%d]", m_rec.byAlgorithm); return SAR_FAIL;
  }
}

ULONG CSkfContainer::ImportCertificate(bool bSign, const BYTE* pbCert, ULONG ulCertLen) {
  Log().Write(LOG_DEBUG, "导入[%s]证书 (%u bytes)", bSign ? "签名" : "加密", ulCertLen);
  auto dev = Device();
  if (dev == nullptr) return SAR_INVALIDHANDLEERR;
  // The certificate's own length (its outer DER header) decides what is written.
  if (ulCertLen < 4 || pbCert[0] != 0x30) return Fail("WriteCert ERR[%#x]", SAR_INDATAERR);
  // Only the outer SEQUENCE header is read. The short form 30 45 gives 2 + 0x45 = 71 bytes, and 30
  // 82 04 1A gives 4 + 0x041A = 1054. Other length forms are refused, and bytes beyond total are
  // not written.
  size_t total = 0;
  if (pbCert[1] < 0x80) {
    total = 2u + pbCert[1];
  } else if (pbCert[1] == 0x81) {
    total = 3u + pbCert[2];
  } else if (pbCert[1] == 0x82) {
    total = 4u + (static_cast<size_t>(pbCert[2]) << 8 | pbCert[3]);
  } else {
    return Fail("WriteCert ERR[%#x]", SAR_INDATAERR);
  }
  if (total > ulCertLen) return Fail("WriteCert ERR[%#x]", SAR_INDATALENERR);
  // The signing certificate goes to the signature slot and the encryption certificate to the
  // exchange slot.
  FileId id = Id(UK_FILE_CERTIFICATE, bSign ? m_rec.abSignatureCert : m_rec.abExchangeCert);
  UK_RV rv = dev->Lib()->WriteCert(dev->Key(), id.b, pbCert, static_cast<uint32_t>(total));
  if (rv != UKR_OK) return Fail("WriteCert ERR[%#x]", rv);
  return SAR_OK;
}

ULONG CSkfContainer::ExportCertificate(bool bSign, BYTE* pbCert, ULONG* pulCertLen) {
  Log().Write(LOG_DEBUG, "获取[%s]证书", bSign ? "签名" : "加密");
  auto dev = Device();
  if (dev == nullptr) return SAR_INVALIDHANDLEERR;
  Bytes cert(kCertBuffer);
  uint32_t ulLen = kCertBuffer;
  FileId id = Id(UK_FILE_CERTIFICATE, bSign ? m_rec.abSignatureCert : m_rec.abExchangeCert);
  UK_RV rv = dev->Lib()->ReadCert(dev->Key(), id.b, cert.data(), &ulLen);
  // If the chosen certificate cannot be read, the exchange certificate is tried instead, so a
  // signing request may hand out the exchange one.
  if (rv != UKR_OK) {
    ulLen = kCertBuffer;
    id = Id(UK_FILE_CERTIFICATE, m_rec.abExchangeCert);
    rv = dev->Lib()->ReadCert(dev->Key(), id.b, cert.data(), &ulLen);
  }
  // A not-found result or an empty read is reported as no certificate rather than as a general
  // failure.
  if (rv == UKR_NOT_FOUND || (rv == UKR_OK && ulLen == 0)) {
    Log().Write(LOG_ERROR, "No Cert can read...");
    return SAR_CERTNOTFOUNTERR;
  }
  if (rv != UKR_OK) return Fail("ReadCert ERR[%#x]", rv);
  cert.resize(ulLen);
  if (IsRsa(m_rec)) cert.insert(cert.end(), 2, 0);  // RSA containers hand the certificate out with two zero bytes
  ULONG r = PutOutput(cert.data(), cert.size(), pbCert, pulCertLen);
  if (r != SAR_OK) Log().Write(LOG_ERROR, "cert buffer too small...");
  return r;
}

// ---------------------------------------------------------------------------
// Key pairs

namespace {

// Generates the signature pair, records it in the container and exports the
// public key: RSA gives the modulus in a, SM2 gives X in a and Y in b.
UK_RV GenerateSignaturePair(CSkfDevice& dev, UK_CONTAINER_RECORD& rec, uint32_t alg, uint32_t bits, uint8_t sizeCode,
                            Bytes& a, Bytes& b) {
  bool bRsa = alg == UK_ALG_RSA;
  FileId pub = Id(bRsa ? UK_FILE_RSA_PUBLIC : UK_FILE_SM2_PUBLIC, rec.abSignaturePublic);
  FileId priv = Id(bRsa ? UK_FILE_RSA_PRIVATE : UK_FILE_SM2_PRIVATE, rec.abSignaturePrivate);
  // The pair is generated into the record's signature slots. The container is then re-read, so the
  // header written back carries the key's current fields plus the new size code and algorithm.
  UK_RV rv = dev.Lib()->GenerateKeyPair(dev.Key(), alg, bits, 0, 0, pub.b, priv.b);
  if (rv != UKR_OK) return Log().Write(LOG_ERROR, "GenerateKeyPair ERR[%#x]", rv), rv;
  rv = dev.Lib()->ReadContainer(dev.Key(), &rec);
  if (rv != UKR_OK) return Log().Write(LOG_ERROR, "Read Container Info  ERR[%#x]", rv), rv;
  rec.bySignatureSize = sizeCode;
  rec.byAlgorithm = static_cast<uint8_t>(alg);
  rv = dev.Lib()->WriteContainer(dev.Key(), &rec, UK_CONTAINER_HEADER);
  if (rv != UKR_OK) return Log().Write(LOG_ERROR, "Update Container StateInfo  ERR[%#x]", rv), rv;
  // The buffers are sized for what ExportPublicKey fills: a 2048-bit RSA key gets a 256-byte
  // modulus and a 4-byte exponent, and SM2 gets two 32-byte coordinates.
  a.assign(bRsa ? bits / 8 : 32, 0);
  b.assign(bRsa ? 4 : 32, 0);
  UK_PUBLIC_KEY_BLOB blob{bits, a.data(), b.data()};
  rv = dev.Lib()->ExportPublicKey(dev.Key(), alg, pub.b, &blob);
  if (rv != UKR_OK) return Log().Write(LOG_ERROR, "ExportPublicKey  ERR[%#x]", rv), rv;
  return UKR_OK;
}

}  // namespace

ULONG CSkfContainer::GenRsaKeyPair(ULONG ulBits, RSAPUBLICKEYBLOB* pBlob) {
  auto dev = Device();
  if (dev == nullptr) return SAR_INVALIDHANDLEERR;
  if (ulBits != 1024 && ulBits != 2048) return Fail("DF_GenRSAKey err[%#x]", UKR_ARGUMENTS_BAD);
  Bytes modulus, exponent;
  UK_RV rv =
      GenerateSignaturePair(*dev, m_rec, UK_ALG_RSA, ulBits, static_cast<uint8_t>(ulBits / 1024), modulus, exponent);
  if (rv != UKR_OK) return Fail("DF_GenRSAKey err[%#x]", rv);
  std::memset(pBlob, 0, sizeof *pBlob);
  pBlob->AlgID = SGD_RSA;
  pBlob->BitLen = ulBits;
  PutRight(pBlob->Modulus, sizeof pBlob->Modulus, modulus);
  // The blob always carries the exponent 0x00010001; the exported exponent bytes are not used.
  const uint8_t e[4] = {0x00, 0x01, 0x00, 0x01};
  std::memcpy(pBlob->PublicExponent, e, 4);
  return SAR_OK;
}

ULONG CSkfContainer::GenEccKeyPair(ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
  if (ulAlgId != SGD_SM2_1) {
    Log().Write(LOG_ERROR, "not support alg [%#x]", ulAlgId);
    return SAR_INVALIDPARAMERR;
  }
  auto dev = Device();
  if (dev == nullptr) return SAR_INVALIDHANDLEERR;
  Bytes x, y;
  UK_RV rv = GenerateSignaturePair(*dev, m_rec, UK_ALG_SM2, 256, 1, x, y);
  if (rv != UKR_OK) return Fail("DF_GenKeyPair_ECC ERR[%#x]", rv);
  std::memset(pBlob, 0, sizeof *pBlob);
  pBlob->BitLen = 256;
  // The 32-byte coordinates land right-aligned in their 64-byte fields, at bytes 32..63.
  PutRight(pBlob->XCoordinate, 64, x);
  PutRight(pBlob->YCoordinate, 64, y);
  return SAR_OK;
}

ULONG CSkfContainer::ExportPublicKey(bool bSign, BYTE* pbBlob, ULONG* pulBlobLen) {
  bool bRsa = IsRsa(m_rec);
  if (!bRsa && m_rec.byAlgorithm != UK_ALG_SM2) {
    Log().Write(LOG_ERROR, "The Container not has PubKey [%#x]", m_rec.byAlgorithm);
    return SAR_KEYINFOTYPEERR;
  }
  bool bExchange = !bSign;
  // A signature request with no signature key falls back to the exchange key; an exchange request
  // has no fallback.
  if (bSign && m_rec.bySignatureSize == 0) {
    if (m_rec.byExchangeSize == 0) return Fail("Sign pub key not exist [%#x]", SAR_KEYNOTFOUNTERR);
    Log().Write(LOG_DEBUG, "Sign pub key  == Ex pub key");
    bExchange = true;
  }
  if (!bSign && m_rec.byExchangeSize == 0) return Fail("Ex pub key not exist [%#x]", SAR_KEYNOTFOUNTERR);
  ULONG ulNeed = bRsa ? sizeof(RSAPUBLICKEYBLOB) : sizeof(ECCPUBLICKEYBLOB);
  bool bWrite = false;
  // Room is checked before the device is touched, so when nothing is to be written no key call is
  // made.
  ULONG r = CheckOutputRoom(ulNeed, pbBlob, pulBlobLen, bWrite);
  if (!bWrite) {
    if (r != SAR_OK) Log().Write(LOG_ERROR, "Data Buffer too short...");
    return r;
  }
  auto dev = Device();
  if (dev == nullptr) return SAR_INVALIDHANDLEERR;
  const uint8_t* field = bExchange ? m_rec.abExchangePublic : m_rec.abSignaturePublic;
  uint8_t sizeCode = bExchange ? m_rec.byExchangeSize : m_rec.bySignatureSize;
  if (bRsa) {
    // Size code 2 gives 2048 bits and a 256-byte modulus buffer.
    uint32_t bits = sizeCode * 1024u;
    Bytes modulus(bits / 8), exponent(4);
    UK_PUBLIC_KEY_BLOB pub{bits, modulus.data(), exponent.data()};
    FileId id = Id(UK_FILE_RSA_PUBLIC, field);
    UK_RV rv = dev->Lib()->ExportPublicKey(dev->Key(), UK_ALG_RSA, id.b, &pub);
    if (rv != UKR_OK) return Fail("DF_ExportPubKey ERR[%#x]", rv);
    RSAPUBLICKEYBLOB blob{};
    blob.AlgID = SGD_RSA;
    blob.BitLen = bits;
    PutRight(blob.Modulus, sizeof blob.Modulus, modulus);
    const uint8_t e[4] = {0x00, 0x01, 0x00, 0x01};
    std::memcpy(blob.PublicExponent, e, 4);
    std::memcpy(pbBlob, &blob, sizeof blob);
  } else {
    Bytes x(32), y(32);
    UK_PUBLIC_KEY_BLOB pub{256, x.data(), y.data()};
    FileId id = Id(UK_FILE_SM2_PUBLIC, field);
    UK_RV rv = dev->Lib()->ExportPublicKey(dev->Key(), UK_ALG_SM2, id.b, &pub);
    if (rv != UKR_OK) return Fail("DF_ExportPubKey ERR[%#x]", rv);
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    PutRight(blob.XCoordinate, 64, x);
    PutRight(blob.YCoordinate, 64, y);
    std::memcpy(pbBlob, &blob, sizeof blob);
  }
  *pulBlobLen = ulNeed;
  return SAR_OK;
}

// ---------------------------------------------------------------------------
// Private-key operations on the key

UK_RV CSkfContainer::PrivateOp(bool bExchange, uint8_t byUsage, uint8_t byOperation, const uint8_t* pbIn, size_t cbIn,
                               SecretBytes& out) {
  auto dev = Device();
  if (dev == nullptr) return UKR_INVALID_HANDLE;
  // The key spec comes from the record's exchange or signature slot together with the usage and
  // operation asked for.
  UK_ASYM_KEY_SPEC spec = devlib::PrivateKeySpec(m_rec, bExchange, byUsage, byOperation);
  // Room for 2048 bytes is made for any result; out is cut to the returned length, or emptied on
  // failure.
  out.assign(2048, 0);
  uint32_t ulOut = static_cast<uint32_t>(out.size());
  devlib::PrivateKeyStep step = devlib::PrivateKeyStep::kDone;
  UK_RV rv = devlib::RunPrivateKeyOperation(dev->Lib(), dev->Key(), spec, 0, 0, pbIn, static_cast<uint32_t>(cbIn),
                                            out.data(), &ulOut, &step);
  if (rv != UKR_OK) {
    // The log line uses the step at which RunPrivateKeyOperation stopped to tell a failure to open
    // the key apart from a failed operation.
    const char* what = step == devlib::PrivateKeyStep::kOpenKey ? "AsymKeyInit  ERR[%#x]"
                       : byUsage == UK_USAGE_DECRYPT            ? "PrikeyDec  ERR[%#x]"
                                                                : "PrikeySign  ERR[%#x]";
    Log().Write(LOG_ERROR, what, rv);
  }
  out.resize(rv == UKR_OK ? ulOut : 0);
  return rv;
}

ULONG CSkfContainer::RsaSign(const BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen) {
  if (!IsRsa(m_rec)) {
    Log().Write(LOG_ERROR, "pConCtx->pContCtx->AlgType err[%#x]", m_rec.byAlgorithm);
    return SAR_FAIL;
  }
  // With no signature key, the exchange key signs.
  bool bExchange = m_rec.bySignatureSize == 0;
  uint8_t sizeCode = bExchange ? m_rec.byExchangeSize : m_rec.bySignatureSize;
  if (sizeCode == 0) return Fail("sign key not exist [%#x]", SAR_KEYNOTFOUNTERR);
  // The modulus is sizeCode * 128 bytes, and PKCS#1 v1.5 padding needs 11 of them, so a 2048-bit
  // key signs at most 256 - 11 = 245 bytes.
  ULONG ulModulus = sizeCode * 128u;
  if (ulDataLen > ulModulus - 11) return Fail("Data len err[%#x]", ulDataLen);
  bool bWrite = false;
  ULONG r = CheckOutputRoom(ulModulus, pbSignature, pulSignLen, bWrite);
  if (!bWrite) return r;
  SecretBytes sig;
  UK_RV rv = PrivateOp(bExchange, UK_USAGE_SIGN, UK_KEYOP_PKCS1, pbData, ulDataLen, sig);
  if (rv != UKR_OK) return Fail("DF_SignData_RSA ERR[%#x]", rv);
  return PutOutput(sig.data(), sig.size(), pbSignature, pulSignLen);
}

ULONG CSkfContainer::EccSign(const BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
  // Only a 32-byte value is accepted, and it is signed as given; no hashing is done here.
  if (ulDataLen != 32) return Fail("Data len err[%#x]", ulDataLen);
  if (m_rec.byAlgorithm != UK_ALG_SM2) {
    Log().Write(LOG_ERROR, "pConCtx->pContCtx->AlgType err[%#x]", m_rec.byAlgorithm);
    return SAR_FAIL;
  }
  bool bExchange = m_rec.bySignatureSize == 0;
  if (bExchange && m_rec.byExchangeSize == 0) return Fail("sign key not exist [%#x]", SAR_KEYNOTFOUNTERR);
  SecretBytes rs;
  UK_RV rv = PrivateOp(bExchange, UK_USAGE_SIGN, UK_KEYOP_PKCS1, pbData, 32, rs);
  if (rv != UKR_OK || rs.size() != UK_SM2_SIGNATURE_LEN) return Fail("DF_SignData_ECC ERR[%#x]", rv);
  // r and s are the two 32-byte halves of the result, each placed right-aligned in its 64-byte
  // field.
  std::memset(pSignature, 0, sizeof *pSignature);
  std::memcpy(pSignature->r + 32, rs.data(), 32);
  std::memcpy(pSignature->s + 32, rs.data() + 32, 32);
  return SAR_OK;
}

// ---------------------------------------------------------------------------
// Session keys

ULONG CSkfContainer::Unwrap(bool bExchange, const uint8_t* pbIn, size_t cbIn, uint8_t key[16]) {
  // A size code of 0 means the container has no such key.
  uint8_t sizeCode = bExchange ? m_rec.byExchangeSize : m_rec.bySignatureSize;
  if (sizeCode == 0) {
    Log().Write(LOG_ERROR, bExchange ? "Ex key not exist" : "sign key not exist");
    return SAR_KEYNOTFOUNTERR;
  }
  SecretBytes out;
  UK_RV rv;
  // RSA uses a raw private-key operation and SM2 a decryption. In both cases the session key is
  // the last 16 bytes of the result, so a padded RSA block yields its trailing 16 bytes.
  if (IsRsa(m_rec)) {
    rv = PrivateOp(bExchange, UK_USAGE_SIGN, UK_KEYOP_RAW, pbIn, cbIn, out);
  } else {
    rv = PrivateOp(bExchange, UK_USAGE_DECRYPT, UK_KEYOP_PKCS1, pbIn, cbIn, out);
  }
  if (rv != UKR_OK || out.size() < 16) {
    Log().Write(LOG_ERROR, "RSA_Decode_data ERR[%#x]", rv);
    return SAR_FAIL;
  }
  std::memcpy(key, out.data() + out.size() - 16, 16);
  return SAR_OK;
}

ULONG CSkfContainer::RsaExportSessionKey(ULONG ulAlgId, const RSAPUBLICKEYBLOB& pub, BYTE* pbData, ULONG* pulDataLen,
                                         HANDLE* phKey) {
  if (pub.BitLen != 1024) return Fail("DF_ExtRSAPubKeyOperation ERR[%#x]", pub.BitLen);  // the block is 128 bytes
  bool bWrite = false;
  ULONG r = CheckOutputRoom(128, pbData, pulDataLen, bWrite);
  if (!bWrite) return r;
  auto dev = Device();
  if (dev == nullptr) return SAR_INVALIDHANDLEERR;
  uint8_t block[128];
  // The block is 00 02, then 109 non-zero random bytes at 2..110, a 00 at 111 and the 16-byte
  // session key at 112..127: 2 + 109 + 1 + 16 = 128.
  block[0] = 0x00;
  block[1] = 0x02;
  uint8_t* key = block + 128 - 16;
  UK_RV rv = dev->Lib()->GenRandom(dev->Key(), key, 16);
  for (size_t i = 2; rv == UKR_OK && i < 111;) {  // 109 non-zero padding bytes
    uint8_t r[128];
    // Zero bytes are skipped, so fresh 128-byte draws continue until every padding place is filled
    // or GenRandom fails.
    rv = dev->Lib()->GenRandom(dev->Key(), r, sizeof r);
    for (size_t j = 0; rv == UKR_OK && j < sizeof r && i < 111; ++j) {
      if (r[j] != 0) block[i++] = r[j];
    }
  }
  block[111] = 0x00;
  if (rv != UKR_OK) return Fail("DF_GenRandom ERR[%#x]", rv);
  Bytes wrapped;
  // The block is raised to the public exponent using the 128 modulus bytes that start at offset
  // 128 of the Modulus field.
  bool ok = RsaPublicRaw(pub.Modulus + 128, 128, pub.PublicExponent, 4, block, sizeof block, wrapped);
  // The session key is registered from block before the block is wiped.
  if (ok) *phKey = CSkfModule::Instance().Register(std::make_shared<CSessionKey>(m_hDev, key, ulAlgId));
  paxlet::WipeMemory(block, sizeof block);
  if (!ok) return Fail("DF_ExtRSAPubKeyOperation ERR[%#x]", UKR_CRYPTO);
  std::memcpy(pbData, wrapped.data(), wrapped.size());
  *pulDataLen = static_cast<ULONG>(wrapped.size());
  return SAR_OK;
}

ULONG CSkfContainer::EccExportSessionKey(ULONG ulAlgId, const ECCPUBLICKEYBLOB& pub, ECCCIPHERBLOB* pData,
                                         HANDLE* phKey) {
  auto dev = Device();
  if (dev == nullptr) return SAR_INVALIDHANDLEERR;
  uint8_t key[16];
  // A fresh 16-byte session key is drawn from the key's generator and encrypted under the caller's
  // SM2 public key. It is wiped on both paths after use.
  UK_RV rv = dev->Lib()->GenRandom(dev->Key(), key, sizeof key);
  if (rv != UKR_OK) return Fail("DF_ECCExportSessionKey ERR[%#x]", rv);
  Bytes cipher;
  bool ok = Sm2Encrypt(pub.XCoordinate + 32, pub.YCoordinate + 32, key, sizeof key, cipher);
  if (ok) {
    ToCipherBlob(cipher, pData);
    *phKey = CSkfModule::Instance().Register(std::make_shared<CSessionKey>(m_hDev, key, ulAlgId));
  }
  paxlet::WipeMemory(key, sizeof key);
  if (!ok) return Fail("DF_ECCExportSessionKey ERR[%#x]", UKR_CRYPTO);
  return SAR_OK;
}

ULONG CSkfContainer::ImportSessionKey(ULONG ulAlgId, const BYTE* pbWrapped, ULONG ulWrappedLen, HANDLE* phKey) {
  uint8_t key[16];
  ULONG r;
  if (IsRsa(m_rec)) {
    // The wrapped key is one block of the exchange key's modulus.
    if (ulWrappedLen != m_rec.byExchangeSize * 128u || ulWrappedLen == 0) {
      Fail("DF_ImportSessionKey ERR[%#x]", SAR_INDATALENERR);
      return SAR_INDATALENERR;
    }
    // The length must be the exchange size times 128 and non-zero, so a 1024-bit exchange key
    // takes exactly 128 bytes. Both branches unwrap with the exchange key.
    r = Unwrap(true, pbWrapped, ulWrappedLen, key);
  } else {
    // The blob's own lengths must stay inside what the caller passed: the
    // wrapped key usually comes from another party.
    const auto* blob = reinterpret_cast<const ECCCIPHERBLOB*>(pbWrapped);
    // The header up to Cipher must fit, CipherLen must be 1..kMaxSm2Cipher, and the Cipher bytes
    // must fit after the header. The checks run in that order, so CipherLen is read only once the
    // header is known to be inside the input.
    if (!InsideInput(ulWrappedLen, 0, offsetof(ECCCIPHERBLOB, Cipher)) || blob->CipherLen == 0 ||
        blob->CipherLen > kMaxSm2Cipher ||
        !InsideInput(ulWrappedLen, offsetof(ECCCIPHERBLOB, Cipher), blob->CipherLen)) {
      Fail("DF_ImportSessionKey ERR[%#x]", SAR_INDATALENERR);
      return SAR_INDATALENERR;
    }
    Bytes s = CipherString(*blob);
    r = Unwrap(true, s.data(), s.size(), key);
  }
  if (r != SAR_OK) return Fail("DF_ImportSessionKey ERR[%#x]", r);
  *phKey = CSkfModule::Instance().Register(std::make_shared<CSessionKey>(m_hDev, key, ulAlgId));
  paxlet::WipeMemory(key, sizeof key);
  return SAR_OK;
}

ULONG CSkfContainer::DecryptWithSessionKey(ULONG ulAlgId, const uint8_t key[16], const uint8_t* pbIn, size_t cbIn,
                                           SecretBytes& out) {
  // A temporary session key object with zeroed block-cipher parameters is used. Output can be no
  // longer than the input and is cut to the length Decrypt reports.
  CSessionKey session(m_hDev, key, ulAlgId);
  BLOCKCIPHERPARAM param{};
  ULONG r = session.DecryptInit(param);
  if (r != SAR_OK) return Fail("DF_DecryptInit  ERR[%#x]", r);
  out.assign(cbIn, 0);
  ULONG ulOut = static_cast<ULONG>(out.size());
  r = session.Decrypt(pbIn, static_cast<ULONG>(cbIn), out.data(), &ulOut);
  if (r != SAR_OK) return Fail("DF_Decrypt  ERR[%#x]", r);
  out.resize(ulOut);
  return SAR_OK;
}

ULONG CSkfContainer::ImportRsaKeyPair(ULONG ulSymAlgId, const BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                      const BYTE* pbEncrypted, ULONG ulEncryptedLen) {
  Log().Write(LOG_DEBUG, "container[%s] ids[%02x%02x %02x%02x]", m_rec.szName, m_rec.abSignaturePrivate[0],
              m_rec.abSignaturePrivate[1], m_rec.abExchangePrivate[0], m_rec.abExchangePrivate[1]);
  auto dev = Device();
  if (dev == nullptr) return SAR_INVALIDHANDLEERR;
  if (!IsRsa(m_rec)) return Fail("DF_ImportRSAKeyPair err[%#x]", m_rec.byAlgorithm);
  // The wrapped key must be one block of the signature key's modulus and is unwrapped with the
  // signature key, while the decrypted pair is stored in the exchange slots below.
  if (ulWrappedKeyLen == 0 || ulWrappedKeyLen != m_rec.bySignatureSize * 128u) {
    Fail("DF_ImportRSAKeyPair err[%#x]", SAR_INDATALENERR);
    return SAR_INDATALENERR;
  }
  uint8_t key[16];
  ULONG r = Unwrap(false, pbWrappedKey, ulWrappedKeyLen, key);
  if (r != SAR_OK) return Fail("RSA_Decode_data  ERR[%#x]", r);
  SecretBytes der;
  r = DecryptWithSessionKey(ulSymAlgId, key, pbEncrypted, ulEncryptedLen, der);
  // The session key is wiped whether or not decryption worked.
  paxlet::WipeMemory(key, sizeof key);
  if (r != SAR_OK) return r;
  RsaPrivateParts parts;
  unsigned bits = 0;
  bool ok = DecodeRsaPrivateKeyDer(der.data(), der.size(), parts, bits);
  if (!ok) return Fail("DerDecodeRSAKey  ERR[%#x]", 0x80090005u);
  // Every value right-aligned in its length, as the key reads them.
  SecretBytes n, e, d, p, q, dp, dq, qinv, e4;
  // The modulus, exponents and d take bits/8 bytes and the CRT values bits/16, so a 2048-bit key
  // gives 256 and 128. e is also given as 4 bytes for the public-key import.
  size_t full = bits / 8, half = bits / 16;
  ok = RightAlign(parts.n, full, n) && RightAlign(parts.e, full, e) && RightAlign(parts.d, full, d) &&
       RightAlign(parts.p, half, p) && RightAlign(parts.q, half, q) && RightAlign(parts.dp, half, dp) &&
       RightAlign(parts.dq, half, dq) && RightAlign(parts.qinv, half, qinv) && RightAlign(parts.e, 4, e4);
  if (!ok) return Fail("DerDecodeRSAKey  ERR[%#x]", 0x80090005u);
  UK_RSA_PRIVATE_KEY_BLOB priv{bits,     n.data(),  e.data(),  d.data(),   p.data(),
                               q.data(), dp.data(), dq.data(), qinv.data()};
  FileId privId = Id(UK_FILE_RSA_PRIVATE, m_rec.abExchangePrivate);
  UK_RV rv = dev->Lib()->ImportPrivateKey(dev->Key(), UK_ALG_RSA, privId.b, &priv);
  if (rv != UKR_OK) return Fail("ImportPrivateKey  ERR[%#x]", rv);
  UK_PUBLIC_KEY_BLOB pub{bits, n.data(), e4.data()};
  FileId pubId = Id(UK_FILE_RSA_PUBLIC, m_rec.abExchangePublic);
  rv = dev->Lib()->ImportPublicKey(dev->Key(), UK_ALG_RSA, pubId.b, &pub);
  if (rv != UKR_OK) return Fail("ImportPublicKey  ERR[%#x]", rv);
  // m_rec is updated first. A fresh record is then read by index, so only the exchange size
  // changes in the header written back.
  m_rec.byExchangeSize = static_cast<uint8_t>(bits / 1024);
  UK_CONTAINER_RECORD fresh{};
  fresh.byIndex = m_rec.byIndex;
  rv = dev->Lib()->ReadContainer(dev->Key(), &fresh);
  if (rv != UKR_OK) return Fail("ReadContainer  ERR[%#x]", rv);
  fresh.byExchangeSize = m_rec.byExchangeSize;
  rv = dev->Lib()->WriteContainer(dev->Key(), &fresh, UK_CONTAINER_HEADER);
  if (rv != UKR_OK) return Fail("WriteContainer  ERR[%#x]", rv);
  return SAR_OK;
}

ULONG CSkfContainer::ImportEccKeyPair(const ENVELOPEDKEYBLOB& blob) {
  auto dev = Device();
  if (dev == nullptr) return SAR_INVALIDHANDLEERR;
  if (m_rec.byAlgorithm != UK_ALG_SM2) return Fail("DF_ImportECCKeyPair ERR[%#x]", m_rec.byAlgorithm);
  const ECCCIPHERBLOB& cipher = blob.ECCCipherBlob;
  // CipherLen is bounded before CipherString copies that many bytes from the blob.
  if (cipher.CipherLen == 0 || cipher.CipherLen > kMaxSm2Cipher) {
    return Fail("DF_ImportECCKeyPair ERR[%#x]", SAR_INDATALENERR);
  }
  uint8_t key[16];
  Bytes s = CipherString(cipher);
  // The envelope's cipher is unwrapped with the signature key.
  ULONG r = Unwrap(false, s.data(), s.size(), key);
  if (r != SAR_OK) return Fail("DF_ImportECCKeyPair ERR[%#x]", r);
  SecretBytes plain;
  // The whole cbEncryptedPriKey field is decrypted, and d is taken from the last 32 bytes of the
  // result.
  r = DecryptWithSessionKey(blob.ulSymmAlgID, key, blob.cbEncryptedPriKey, sizeof blob.cbEncryptedPriKey, plain);
  paxlet::WipeMemory(key, sizeof key);
  if (r != SAR_OK || plain.size() < 32) return Fail("DF_ImportECCKeyPair ERR[%#x]", r);
  uint8_t d[32];
  std::memcpy(d, plain.data() + plain.size() - 32, 32);
  UK_SM2_PRIVATE_KEY_BLOB priv{256, d};
  FileId privId = Id(UK_FILE_SM2_PRIVATE, m_rec.abExchangePrivate);
  UK_RV rv = dev->Lib()->ImportPrivateKey(dev->Key(), UK_ALG_SM2, privId.b, &priv);
  paxlet::WipeMemory(d, sizeof d);
  if (rv != UKR_OK) return Fail("---->ImportPrivateKey Error. Code[%#x]", rv);
  uint8_t x[32], y[32];
  // The public key's 32-byte coordinates are read from bytes 32..63 of the envelope's 64-byte
  // fields.
  std::memcpy(x, blob.PubKey.XCoordinate + 32, 32);
  std::memcpy(y, blob.PubKey.YCoordinate + 32, 32);
  UK_PUBLIC_KEY_BLOB pub{256, x, y};
  FileId pubId = Id(UK_FILE_SM2_PUBLIC, m_rec.abExchangePublic);
  rv = dev->Lib()->ImportPublicKey(dev->Key(), UK_ALG_SM2, pubId.b, &pub);
  if (rv != UKR_OK) return Fail("---->ImportPublicKey Error. Code[%#x]", rv);
  m_rec.byExchangeSize = 1;
  UK_CONTAINER_RECORD fresh{};
  fresh.byIndex = m_rec.byIndex;
  rv = dev->Lib()->ReadContainer(dev->Key(), &fresh);
  if (rv != UKR_OK) return Fail("---->ReadContainer Error. Code[%#x]", rv);
  // The fresh header is marked SM2 with exchange size 1, and its other fields stay as the key has
  // them.
  fresh.byAlgorithm = UK_ALG_SM2;
  fresh.byExchangeSize = 1;
  rv = dev->Lib()->WriteContainer(dev->Key(), &fresh, UK_CONTAINER_HEADER);
  if (rv != UKR_OK) return Fail("---->WriteContainer Error. Code[%#x]", rv);
  return SAR_OK;
}

}  // namespace skf
