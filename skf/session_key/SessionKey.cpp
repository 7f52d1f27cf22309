/*
 * Runs a session key's symmetric cipher on the device and an SM3 hash in process. SetSymmKey
 * registers a CSessionKey; Start sends the key, plus an IV for the CBC entries, in one APDU and
 * records the padding type. Encrypt and Decrypt then pad or check the data and stream it through
 * RunChunks, one send and one fetch APDU per chunk, with Encrypt keeping the partial chunk's
 * result for EncryptFinal. CHashHandle keeps an OpenSSL digest context that Start seeds, Update
 * feeds and Finish reads through a copy.
 */
#include "session_key/SessionKey.h"

#include "frame/SkfLength.h"
#include "paxlet/Sm2Toolkit.h"

namespace skf {
namespace {

// Largest data length sent in one APDU; RunChunks writes each chunk's length as a single uint8_t
// byte.
constexpr size_t kChunk = UK_APDU_CHUNK_MAX;

struct CipherCode {
  ULONG ulAlgId;
  uint8_t code;
  bool bIv;
};
const CipherCode kCipherCodes[] = {
    {SGD_SM1_CBC, 0x10, true},   {SGD_SSF33_ECB, 0x04, false}, {SGD_SSF33_CBC, 0x14, true},
    {SGD_SMS4_ECB, 0x01, false}, {SGD_SMS4_CBC, 0x11, true},
};

// The key's code for an algorithm (0x00, without IV, for any other, SM1-ECB included).
CipherCode CodeOf(ULONG ulAlgId) {
  for (const auto& c : kCipherCodes) {
    if (c.ulAlgId == ulAlgId) return c;
  }
  return {ulAlgId, 0x00, false};
}

// Block padding: 16 - r bytes of value 16 - r; with padding type 0 nothing
// is added to whole blocks.
void Pad(SecretBytes& data, ULONG ulPadding) {
  // Example: 20 bytes give r = 4 and twelve bytes of 0x0C, 32 in all; with a nonzero type, 32
  // bytes gain a whole block of sixteen 0x10; type 0 still pads a partial block.
  size_t r = data.size() % 16;
  if (ulPadding == 0 && r == 0) return;
  data.insert(data.end(), 16 - r, static_cast<uint8_t>(16 - r));
}

}  // namespace

// Always SAR_OK; the device handle is not checked here, only when Start or a data call looks it
// up.
ULONG SetSymmKey(DEVHANDLE hDev, const BYTE* pbKey, ULONG ulAlgId, HANDLE* phKey) {
  *phKey = CSkfModule::Instance().Register(std::make_shared<CSessionKey>(hDev, pbKey, ulAlgId));
  return SAR_OK;
}

// Null when the handle is unknown or names an object of another type, as Find's dynamic cast
// yields.
std::shared_ptr<CSessionKey> FindSessionKey(HANDLE hKey) { return CSkfModule::Instance().Find<CSessionKey>(hKey); }
std::shared_ptr<CHashHandle> FindHash(HANDLE hHash) { return CSkfModule::Instance().Find<CHashHandle>(hHash); }

ULONG CSessionKey::Start(const BLOCKCIPHERPARAM& param, bool bDecrypt) {
  Log().Write(LOG_DEBUG, "FeedBitLen[%u] IVLen[%u] PaddingType[%u]", param.FeedBitLen, param.IVLen, param.PaddingType);
  // The device is looked up on each call, so a key whose device handle was closed fails with
  // SAR_INVALIDHANDLEERR.
  auto dev = FindDevice(m_hDev);
  if (dev == nullptr) return SAR_INVALIDHANDLEERR;
  m_ulPadding = param.PaddingType;
  CipherCode c = CodeOf(m_ulAlgId);
  // The fifth byte is the data length: 16 key bytes alone give 0x10, key plus 16 IV bytes give
  // 0x20; decrypting adds UK_APDU_CIPHER_DECRYPT to the algorithm code.
  SecretBytes cmd = {UK_APDU_CLA, UK_APDU_INS_CIPHER, UK_APDU_CIPHER_START,
                     static_cast<uint8_t>(c.code + (bDecrypt ? UK_APDU_CIPHER_DECRYPT : 0)),
                     static_cast<uint8_t>(c.bIv ? 0x20 : 0x10)};
  cmd.insert(cmd.end(), m_key, m_key + 16);
  if (c.bIv) cmd.insert(cmd.end(), param.IV, param.IV + 16);
  UK_RV rv = dev->Apdu(cmd.data(), cmd.size());
  if (rv != UKR_OK) {
    Log().Write(LOG_ERROR, "---->_FuncList[0]->SendAPDUCmd ERR:[%#x]......", rv);
    Log().Write(LOG_ERROR, bDecrypt ? "DF_DecryptInit ERR[%#x]" : "DF_EncryptInit ERR[%#x]", rv);
    return SAR_FAIL;
  }
  return SAR_OK;
}

ULONG CSessionKey::RunChunks(CSkfDevice& dev, const SecretBytes& data, SecretBytes& full, SecretBytes& tail) {
  full.clear();
  tail.clear();
  // Example: 2 × kChunk + 5 bytes give fullLen = 2 × kChunk, so the two whole chunks' results go
  // to full and the 5-byte chunk's to tail; an exact multiple of kChunk leaves tail empty. Errors
  // 1 and 2 mark the send and fetch of a whole chunk, 3 and 4 those of the last one.
  size_t fullLen = data.size() - data.size() % kChunk;
  for (size_t off = 0; off < data.size(); off += kChunk) {
    size_t n = std::min(kChunk, data.size() - off);
    bool bLast = off >= fullLen;
    SecretBytes send = {UK_APDU_CLA, UK_APDU_INS_CIPHER, UK_APDU_CIPHER_SEND, 0x00, static_cast<uint8_t>(n)};
    send.insert(send.end(), data.begin() + off, data.begin() + off + n);
    UK_RV rv = dev.Apdu(send.data(), send.size());
    if (rv != UKR_OK) {
      Log().Write(LOG_ERROR, "---->_FuncList[0]->SendAPDUCmd ERR%d:[%zu][%#x]......", bLast ? 3 : 1, off, rv);
      return SAR_FAIL;
    }
    const uint8_t fetch[] = {UK_APDU_CLA, UK_APDU_INS_CIPHER, UK_APDU_CIPHER_FETCH, 0x00, static_cast<uint8_t>(n)};
    Bytes result;
    rv = dev.Apdu(fetch, sizeof fetch, &result);
    if (rv != UKR_OK) {
      Log().Write(LOG_ERROR, "---->_FuncList[0]->SendAPDUCmd ERR%d:[%zu][%#x]......", bLast ? 4 : 2, off, rv);
      return SAR_FAIL;
    }
    SecretBytes& into = bLast ? tail : full;
    into.insert(into.end(), result.begin(), result.end());
    paxlet::WipeMemory(result.data(), result.size());
  }
  return SAR_OK;
}

ULONG CSessionKey::Encrypt(const BYTE* pbIn, ULONG ulIn, BYTE* pbOut, ULONG* pulOut, bool bUpdate) {
  if (ulIn > kResultStoreSize) {  // checked before the input is read
    Log().Write(LOG_ERROR, "Data len err[%#x]: more than %zu bytes in one call", ulIn, kResultStoreSize);
    return SAR_INDATALENERR;
  }
  SecretBytes data(pbIn, pbIn + ulIn);
  Pad(data, m_ulPadding);
  // Padding can add up to 16 bytes, so the padded length is checked again.
  if (data.size() > kResultStoreSize) {
    Log().Write(LOG_ERROR, "Data len err[%#zx]: more than %zu bytes in one call", data.size(), kResultStoreSize);
    return SAR_INDATALENERR;
  }
  bool bWrite = false;
  // Room is checked against the padded length; when CheckOutputRoom says not to write, its result
  // is returned before any APDU is sent.
  ULONG r = CheckOutputRoom(data.size(), pbOut, pulOut, bWrite);
  if (!bWrite) return r;
  auto dev = FindDevice(m_hDev);
  if (dev == nullptr) return SAR_INVALIDHANDLEERR;
  ULONG rv = RunChunks(*dev, data, m_encUpdate, m_encFinal);
  if (rv != SAR_OK) {
    Log().Write(LOG_ERROR, "DF_Encrypt ERR[%#x]", rv);
    return SAR_FAIL;
  }
  // An update hands back only the whole chunks and keeps the partial chunk's result in m_encFinal;
  // a one-shot call returns both.
  SecretBytes out = m_encUpdate;
  if (!bUpdate) out.insert(out.end(), m_encFinal.begin(), m_encFinal.end());
  return PutOutput(out.data(), out.size(), pbOut, pulOut);
}

ULONG CSessionKey::EncryptFinal(BYTE* pbOut, ULONG* pulOut) {
  // Returns whatever the last Encrypt or update left in m_encFinal and clears nothing, so a second
  // call returns the same bytes.
  return PutOutput(m_encFinal.data(), m_encFinal.size(), pbOut, pulOut);
}

ULONG CSessionKey::Decrypt(const BYTE* pbIn, ULONG ulIn, BYTE* pbOut, ULONG* pulOut) {
  // Ciphertext is whole blocks: anything else is refused before it is read
  // (padding it up would write past the room the size query answered).
  if (ulIn % 16 != 0 || ulIn > kResultStoreSize) {
    Log().Write(LOG_ERROR, "Data len err[%#x]: not whole blocks of at most %zu bytes", ulIn, kResultStoreSize);
    return SAR_INDATALENERR;
  }
  SecretBytes data(pbIn, pbIn + ulIn);
  bool bWrite = false;
  // Plaintext is never longer than the ciphertext, so room for ulIn bytes suffices.
  ULONG r = CheckOutputRoom(ulIn, pbOut, pulOut, bWrite);
  if (!bWrite) return r;
  auto dev = FindDevice(m_hDev);
  if (dev == nullptr) return SAR_INVALIDHANDLEERR;
  SecretBytes full, tail;
  ULONG rv = RunChunks(*dev, data, full, tail);
  full.insert(full.end(), tail.begin(), tail.end());
  if (rv != SAR_OK) {
    Log().Write(LOG_ERROR, "DF_Decrypt ERR[%#x]", rv);
    return SAR_FAIL;
  }
  if (m_ulPadding != 0) {
    uint8_t pad = full.empty() ? 0 : full.back();
    // Only the last byte is read: 0x05 drops five bytes, while 0 or a value above the length is
    // refused.
    if (pad == 0 || pad > full.size()) {  // not a padded plaintext
      Log().Write(LOG_ERROR, "DF_Decrypt ERR[%#x]: padding byte %u", SAR_DECRYPTPADERR, pad);
      return SAR_DECRYPTPADERR;
    }
    full.resize(full.size() - pad);
  }
  if (!full.empty()) std::memcpy(pbOut, full.data(), full.size());
  *pulOut = static_cast<ULONG>(full.size());
  m_decrypted = std::move(full);  // the earlier plaintext is wiped as it goes
  return SAR_OK;
}

// Decrypt already returned all its plaintext, so this writes nothing and reports length 0.
ULONG CSessionKey::DecryptFinal(BYTE*, ULONG* pulOut) {
  *pulOut = 0;
  return SAR_OK;
}

ULONG CHashHandle::Start(const ECCPUBLICKEYBLOB& pub, const uint8_t* pbId, size_t cbId) {
  uint8_t xy[64], z[32];
  std::memcpy(xy, pub.XCoordinate + 32, 32);  // the blob keeps each coordinate in the low half of 64 bytes
  std::memcpy(xy + 32, pub.YCoordinate + 32, 32);
  // The 32 bytes ComputeZ yields from the key and the ID are hashed ahead of any data; a missing
  // context or any failing step gives SAR_FAIL.
  if (!m_ctx || !paxlet::sm2::ComputeZ(xy, pbId, cbId, z) || EVP_DigestInit_ex(m_ctx.get(), EVP_sm3(), nullptr) != 1 ||
      EVP_DigestUpdate(m_ctx.get(), z, 32) != 1) {
    Log().Write(LOG_ERROR, "DF_HashInit_SM3 ERR[%#x]", SAR_HASHERR);
    return SAR_FAIL;
  }
  return SAR_OK;
}

ULONG CHashHandle::Update(const BYTE* pb, ULONG cb) {
  // Zero length returns before OpenSSL is called, so pb may then be null.
  if (cb == 0) return SAR_OK;
  return EVP_DigestUpdate(m_ctx.get(), pb, cb) == 1 ? SAR_OK : SAR_FAIL;
}

ULONG CHashHandle::Finish(uint8_t out[32]) {
  ossl::EvpMdCtxPtr copy(EVP_MD_CTX_new());
  unsigned int n = 0;
  // Finalizing a copy leaves m_ctx open, so more updates may follow a Finish; out must hold the
  // 32-byte SM3 result.
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), m_ctx.get()) != 1 || EVP_DigestFinal_ex(copy.get(), out, &n) != 1) {
    return SAR_FAIL;
  }
  return SAR_OK;
}

}  // namespace skf
