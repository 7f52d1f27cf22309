// Containers (the key's container records, shared with the PKCS#11 module),
// their certificates, key pairs, signatures made on the key, and the session
// keys wrapped under container keys.
#ifndef SKF_CONTAINER_SKFCONTAINER_H
#define SKF_CONTAINER_SKFCONTAINER_H

#include "crypto/SoftCrypto.h"
#include "device/SkfDevice.h"

namespace skf {

class CSkfContainer : public CSkfHandle {
 public:
  CSkfContainer(HANDLE hDev, const UK_CONTAINER_RECORD& rec) : m_hDev(hDev), m_rec(rec) {}
  HANDLE DeviceHandle() const { return m_hDev; }
  HANDLE Owner() const override { return m_hDev; }
  UK_CONTAINER_RECORD& Record() { return m_rec; }

  ULONG Type(ULONG* pulType) const;
  ULONG ImportCertificate(bool bSign, const BYTE* pbCert, ULONG ulCertLen);
  ULONG ExportCertificate(bool bSign, BYTE* pbCert, ULONG* pulCertLen);

  ULONG GenRsaKeyPair(ULONG ulBits, RSAPUBLICKEYBLOB* pBlob);
  ULONG GenEccKeyPair(ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
  ULONG ExportPublicKey(bool bSign, BYTE* pbBlob, ULONG* pulBlobLen);
  ULONG RsaSign(const BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen);
  ULONG EccSign(const BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
  ULONG RsaExportSessionKey(ULONG ulAlgId, const RSAPUBLICKEYBLOB& pub, BYTE* pbData, ULONG* pulDataLen, HANDLE* phKey);
  ULONG EccExportSessionKey(ULONG ulAlgId, const ECCPUBLICKEYBLOB& pub, ECCCIPHERBLOB* pData, HANDLE* phKey);
  ULONG ImportSessionKey(ULONG ulAlgId, const BYTE* pbWrapped, ULONG ulWrappedLen, HANDLE* phKey);
  ULONG ImportRsaKeyPair(ULONG ulSymAlgId, const BYTE* pbWrappedKey, ULONG ulWrappedKeyLen, const BYTE* pbEncrypted,
                         ULONG ulEncryptedLen);
  ULONG ImportEccKeyPair(const ENVELOPEDKEYBLOB& blob);

 private:
  std::shared_ptr<CSkfDevice> Device() const;
  // A private-key operation on the key: sign (usage 4) or decrypt (usage 2).
  UK_RV PrivateOp(bool bExchange, uint8_t byUsage, uint8_t byOperation, const uint8_t* pbIn, size_t cbIn,
                  SecretBytes& out);
  // The 16 bytes of a session key unwrapped on the key with a pair's private key.
  ULONG Unwrap(bool bExchange, const uint8_t* pbIn, size_t cbIn, uint8_t key[16]);
  ULONG DecryptWithSessionKey(ULONG ulAlgId, const uint8_t key[16], const uint8_t* pbIn, size_t cbIn, SecretBytes& out);

  HANDLE m_hDev;
  UK_CONTAINER_RECORD m_rec;
};

std::shared_ptr<CSkfContainer> FindContainer(HANDLE hContainer);

ULONG CreateContainer(CSkfDevice& dev, const char* pszName, HCONTAINER* phContainer);
ULONG DeleteContainer(CSkfDevice& dev, const char* pszName);
ULONG OpenContainer(CSkfDevice& dev, const char* pszName, HCONTAINER* phContainer);
ULONG EnumContainers(CSkfDevice& dev, LPSTR szList, ULONG* pulSize);

}  // namespace skf

#endif
