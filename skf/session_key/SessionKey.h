// Session keys and the block ciphers the key runs on them through the cipher
// APDUs (B0 9B: start, send a chunk, fetch its result), and the SM3 digest
// with the signer-identity value Z, computed in software.
#ifndef SKF_SESSION_KEY_SESSIONKEY_H
#define SKF_SESSION_KEY_SESSIONKEY_H

#include <cstring>

#include "crypto/SoftCrypto.h"
#include "device/SkfDevice.h"
#include "paxlet/OpenSslPtr.h"

namespace skf {

// One call handles at most this much padded data (the result store's size).
constexpr size_t kResultStoreSize = 20480;

class CSessionKey : public CSkfHandle {
 public:
  CSessionKey(HANDLE hDev, const uint8_t key[16], ULONG ulAlgId) : m_hDev(hDev), m_ulAlgId(ulAlgId) {
    std::memcpy(m_key, key, 16);
  }
  ~CSessionKey() override { paxlet::WipeMemory(m_key, sizeof m_key); }

  ULONG AlgId() const { return m_ulAlgId; }
  HANDLE DeviceHandle() const { return m_hDev; }
  HANDLE Owner() const override { return m_hDev; }
  ULONG EncryptInit(const BLOCKCIPHERPARAM& param) { return Start(param, false); }
  ULONG DecryptInit(const BLOCKCIPHERPARAM& param) { return Start(param, true); }
  // bUpdate: SKF_EncryptUpdate (only the full 128-byte chunks are returned).
  ULONG Encrypt(const BYTE* pbIn, ULONG ulIn, BYTE* pbOut, ULONG* pulOut, bool bUpdate);
  ULONG EncryptFinal(BYTE* pbOut, ULONG* pulOut);
  ULONG Decrypt(const BYTE* pbIn, ULONG ulIn, BYTE* pbOut, ULONG* pulOut);
  ULONG DecryptFinal(BYTE* pbOut, ULONG* pulOut);

 private:
  ULONG Start(const BLOCKCIPHERPARAM& param, bool bDecrypt);
  // Sends the data in chunks of 128 bytes; full-chunk results into pFull, the
  // last partial chunk's into pTail.
  ULONG RunChunks(CSkfDevice& dev, const SecretBytes& data, SecretBytes& full, SecretBytes& tail);

  HANDLE m_hDev;
  uint8_t m_key[16];
  ULONG m_ulAlgId;
  ULONG m_ulPadding = 0;
  // The result store of this key: the latest encryption's full-chunk and
  // last-chunk results, and the latest decryption's plaintext.
  SecretBytes m_encUpdate, m_encFinal, m_decrypted;
};

class CHashHandle : public CSkfHandle {
 public:
  explicit CHashHandle(HANDLE hDev) : m_hDev(hDev), m_ctx(EVP_MD_CTX_new()) {}
  HANDLE DeviceHandle() const { return m_hDev; }
  HANDLE Owner() const override { return m_hDev; }
  ULONG Start(const ECCPUBLICKEYBLOB& pub, const uint8_t* pbId, size_t cbId);
  ULONG Update(const BYTE* pb, ULONG cb);
  // The digest of everything so far; the handle stays usable.
  ULONG Finish(uint8_t out[32]);

 private:
  HANDLE m_hDev;
  ossl::EvpMdCtxPtr m_ctx;
};

ULONG SetSymmKey(DEVHANDLE hDev, const BYTE* pbKey, ULONG ulAlgId, HANDLE* phKey);
std::shared_ptr<CSessionKey> FindSessionKey(HANDLE hKey);
std::shared_ptr<CHashHandle> FindHash(HANDLE hHash);

}  // namespace skf

#endif
