// RSA-PSS and OAEP around the key's bare private operation: the module pads
// and checks blocks here, the key only raises them to the private exponent.
#ifndef P11_CRYPTO_RSAPADDING_H
#define P11_CRYPTO_RSAPADDING_H

#include <openssl/evp.h>

#include "common/Pkcs11.h"
#include "common/SecureBuffer.h"

namespace p11 {

// The hash of CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512; null otherwise.
const EVP_MD* HashOfMechanism(CK_MECHANISM_TYPE mech);
// The hash of an MGF1 code (CKG_MGF1_SHA1 ... CKG_MGF1_SHA512); null otherwise.
const EVP_MD* HashOfMgf(CK_RSA_PKCS_MGF_TYPE mgf);

// True when a PSS block for a modulus of ulModBits holds a hash of ulHash
// bytes and a salt of ulSalt bytes.
bool PssSaltFits(size_t ulModBits, size_t ulHash, size_t ulSalt);

// EMSA-PSS with MGF1 over a ready hash, into a block of the modulus length
// (the leading zero byte included) for the private operation.
CK_RV PssEncode(const Bytes& n, const EVP_MD* md, const EVP_MD* mgf, size_t ulSalt, const uint8_t* pbHash,
                size_t ulHash, Bytes& block);
// Checks an RSA-PSS signature over a ready hash with the public key.
CK_RV PssVerify(const Bytes& n, const Bytes& e, const EVP_MD* md, const EVP_MD* mgf, size_t ulSalt,
                const uint8_t* pbHash, size_t ulHash, const uint8_t* pbSig, size_t ulSig);
// The message of an OAEP block (the private operation's result, modulus length).
CK_RV OaepDecode(const EVP_MD* md, const EVP_MD* mgf, const Bytes& label, const SecureBytes& block, SecureBytes& out);

}  // namespace p11

#endif
