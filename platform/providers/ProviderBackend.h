// What each kind of provider implements behind the Crypt* calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "paxlet/OpenSslTypes.h"
#include "paxlet/Providers.h"
#include "paxlet/WinCrypt.h"

namespace paxlet {

// One key pair of a container, open while its key handle lives.
class BackendKey {
 public:
  virtual ~BackendKey() = default;
  // The public half (RSA or SM2); never null for an opened key.
  EVP_PKEY* PublicKey() const { return m_publicKey.get(); }
  bool IsSm2() const;
  // The certificate kept with the pair; NTE_NOT_FOUND without one.
  virtual HRESULT Certificate(Bytes& out) = 0;
  // RSA: PKCS#1 v1.5 over DigestInfo(md, digest), most significant byte
  // first. SM2: r || s (64 bytes, each most significant first) over e.
  virtual HRESULT SignDigest(const EVP_MD* md, const Bytes& digest, Bytes& signature) = 0;
  // RSA: PKCS#1 v1.5, ciphertext most significant byte first.
  // SM2: x || y || C3 || C2.
  virtual HRESULT Decrypt(const uint8_t* pb, size_t cb, SecureBytes& plain) = 0;

 protected:
  EvpPkeyPtr m_publicKey;
};

// One acquired provider context.
class ProviderBackend {
 public:
  virtual ~ProviderBackend() = default;
  virtual HRESULT EnumContainers(std::vector<std::string>& names) = 0;
  // NTE_BAD_KEYSET when the container does not exist.
  virtual HRESULT CheckContainer(const std::string& container) = 0;
  // NTE_NO_KEY when the container has no pair of that kind (exchange or signature).
  virtual HRESULT OpenKey(const std::string& container, DWORD dwKeySpec, std::unique_ptr<BackendKey>& key) = 0;
  // Presents a PIN; SCARD_W_WRONG_CHV when refused.
  virtual HRESULT Login(DWORD dwKeySpec, const SecureBytes& pin) = 0;
};

// Moves each time the profile's providers.ini is read afresh (changed,
// removed or replaced).
uint64_t ProviderListGeneration();

HRESULT OpenSoftwareBackend(const ProviderInfo& info, std::unique_ptr<ProviderBackend>& backend);
HRESULT OpenTokenBackend(const ProviderInfo& info, std::unique_ptr<ProviderBackend>& backend);

// Helpers shared by the backends and the Crypt* layer.
// Two-pass copy into a caller's buffer: pbData null asks the size in
// *pdwDataLen; a short buffer fails with ERROR_MORE_DATA and the size needed.
BOOL CopyOut(const void* src, size_t n, BYTE* pbData, DWORD* pdwDataLen);
const EVP_MD* DigestOfAlgId(ALG_ID alg);
// The DER DigestInfo prefix that PKCS#1 v1.5 signing puts before a digest.
Bytes DigestInfoPrefix(const EVP_MD* md);
// Z of GB/T 32918 over the default ID "1234567812345678" for an SM2 key.
HRESULT Sm2ComputeZ(EVP_PKEY* pKey, uint8_t z[32]);
// r || s (64 bytes) <-> DER ECDSA-Sig-Value.
HRESULT Sm2RawToDer(const uint8_t* raw, Bytes& der);
HRESULT Sm2DerToRaw(const uint8_t* der, size_t cb, Bytes& raw);
// x || y || C3 || C2 -> the DER SM2Cipher OpenSSL decrypts.
HRESULT Sm2CipherToDer(const uint8_t* pb, size_t cb, Bytes& der);
// True for SM2 keys, also when OpenSSL typed them as EC on the SM2 curve.
bool IsSm2Key(EVP_PKEY* pKey);
// Builds an SM2 public key from its 32-byte coordinates.
EvpPkeyPtr Sm2PublicKeyFromXY(const uint8_t* x, const uint8_t* y);

}  // namespace paxlet
