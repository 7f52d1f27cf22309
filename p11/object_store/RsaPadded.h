// RSA mechanisms the module pads itself around the key's bare private
// operation: RSA-PSS signing (with or without a hash of its own) and
// verification, and OAEP decryption. A key that does
// not report the bare operation answers CKR_MECHANISM_INVALID to all of them.
#ifndef P11_OBJECT_STORE_RSAPADDED_H
#define P11_OBJECT_STORE_RSAPADDED_H

#include "object_store/P11Object.h"

namespace p11 {

bool IsRsaPssMechanism(CK_MECHANISM_TYPE mech);

// PSS with the private key at loc; key holds its modulus.
CK_RV RsaPssSignInit(const CK_MECHANISM& mech, const CP11Object& key, uint32_t loc, const DEVICE_REF& dev,
                     OperationPtr& op);
CK_RV RsaPssVerifyInit(const CK_MECHANISM& mech, const CP11Object& key, const DEVICE_REF& dev, OperationPtr& op);
CK_RV RsaOaepDecryptInit(const CK_MECHANISM& mech, const CP11Object& key, uint32_t loc, const DEVICE_REF& dev,
                         OperationPtr& op);

}  // namespace p11

#endif
