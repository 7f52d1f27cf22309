// Owning types for OpenSSL objects, shared by every component: the agent, the
// platform layer, both token modules, the virtual key, the tools and the tests.
// Each is a std::unique_ptr whose deleter calls the matching free function, so
// an object is released on every path and nobody writes a deleter of their own.
// Secrets (private BIGNUMs, buffers OpenSSL allocated for key material) have
// clearing variants that wipe the memory before giving it back.
#ifndef PAXLET_OPENSSLPTR_H
#define PAXLET_OPENSSLPTR_H

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <memory>

namespace ossl {

// The deleter of Ptr<T, Free>: calls Free, which accepts null like every
// OpenSSL free function.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

// Owns one OpenSSL object released with Free.
template <typename T, void (*Free)(T*)>
using Ptr = std::unique_ptr<T, Deleter<T, Free>>;

namespace detail {
inline void FreeX509Stack(STACK_OF(X509) * pStack) { sk_X509_pop_free(pStack, X509_free); }
inline void FreeX509StackOnly(STACK_OF(X509) * pStack) { sk_X509_free(pStack); }
inline void FreeAsn1Sequence(ASN1_SEQUENCE_ANY* pSeq) { sk_ASN1_TYPE_pop_free(pSeq, ASN1_TYPE_free); }
inline void FreeBuffer(unsigned char* p) { OPENSSL_free(p); }
inline void FreeText(char* p) { OPENSSL_free(p); }
}  // namespace detail

// Big numbers: BnPtr for public values, SecretBnPtr (BN_clear_free) for
// private keys, nonces and anything else that must not linger in memory.
using BnPtr = Ptr<BIGNUM, BN_free>;
using SecretBnPtr = Ptr<BIGNUM, BN_clear_free>;
using BnCtxPtr = Ptr<BN_CTX, BN_CTX_free>;

using EcGroupPtr = Ptr<EC_GROUP, EC_GROUP_free>;
using EcPointPtr = Ptr<EC_POINT, EC_POINT_free>;
using EcdsaSigPtr = Ptr<ECDSA_SIG, ECDSA_SIG_free>;

using EvpPkeyPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = Ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpMdPtr = Ptr<EVP_MD, EVP_MD_free>;
using EvpMdCtxPtr = Ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using EvpCipherCtxPtr = Ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

using OsslParamPtr = Ptr<OSSL_PARAM, OSSL_PARAM_free>;
using OsslParamBldPtr = Ptr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;

using BioPtr = Ptr<BIO, BIO_free_all>;

using X509Ptr = Ptr<X509, X509_free>;
using X509StackPtr = Ptr<STACK_OF(X509), detail::FreeX509Stack>;
// A stack that borrows its certificates: only the stack itself is freed.
using X509BorrowedStackPtr = Ptr<STACK_OF(X509), detail::FreeX509StackOnly>;
using X509NamePtr = Ptr<X509_NAME, X509_NAME_free>;
using X509ExtensionPtr = Ptr<X509_EXTENSION, X509_EXTENSION_free>;
using X509StorePtr = Ptr<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = Ptr<X509_STORE_CTX, X509_STORE_CTX_free>;
using GeneralNamesPtr = Ptr<GENERAL_NAMES, GENERAL_NAMES_free>;
using Pkcs12Ptr = Ptr<PKCS12, PKCS12_free>;
using CmsPtr = Ptr<CMS_ContentInfo, CMS_ContentInfo_free>;

using Asn1ObjectPtr = Ptr<ASN1_OBJECT, ASN1_OBJECT_free>;
using Asn1IntegerPtr = Ptr<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1TimePtr = Ptr<ASN1_TIME, ASN1_TIME_free>;
using Asn1OctetStringPtr = Ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Asn1TypePtr = Ptr<ASN1_TYPE, ASN1_TYPE_free>;
using Asn1SequenceAnyPtr = Ptr<ASN1_SEQUENCE_ANY, detail::FreeAsn1Sequence>;

// Memory OpenSSL allocated for us (i2d_* with a null buffer, BN_bn2hex, ...).
using BufferPtr = Ptr<unsigned char, detail::FreeBuffer>;
using TextPtr = Ptr<char, detail::FreeText>;

// Memory OpenSSL allocated that holds a secret: cleared with its length
// before it is freed.
struct SecretBufferDeleter {
  size_t cbSize = 0;
  void operator()(unsigned char* p) const { OPENSSL_clear_free(p, cbSize); }
};
using SecretBufferPtr = std::unique_ptr<unsigned char, SecretBufferDeleter>;
inline SecretBufferPtr MakeSecretBuffer(unsigned char* p, size_t cbSize) {
  return SecretBufferPtr(p, SecretBufferDeleter{cbSize});
}

}  // namespace ossl

#endif  // PAXLET_OPENSSLPTR_H
