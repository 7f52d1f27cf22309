// Test support beside P11Fixture.h for the tests that check the module's
// results with OpenSSL as the peer. Kept apart from the fixture so that a
// test without OpenSSL (the exit test) can still use the fixture.
#ifndef TESTS_P11_P11OPENSSL_H
#define TESTS_P11_P11OPENSSL_H

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <vector>

#include "paxlet/OpenSslPtr.h"

namespace p11test {

// An RSA public key from its modulus and public exponent (big-endian, as
// CKA_MODULUS and CKA_PUBLIC_EXPONENT give them); null when OpenSSL refuses.
inline ossl::EvpPkeyPtr RsaPublicKey(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e) {
  ossl::OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
  ossl::BnPtr bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  ossl::BnPtr be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  if (!bld || !bn || !be || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
    return nullptr;
  ossl::OsslParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pKey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pKey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return ossl::EvpPkeyPtr(pKey);
}

}  // namespace p11test

#endif
