// The Crypt* calls: provider contexts, keys and hashes over the backends.
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "ProviderBackend.h"
#include "paxlet/LastError.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"
#include "paxlet/WinCrypt.h"

using paxlet::Bytes;

// An HCRYPTPROV points straight at this struct: CryptAcquireContextA allocates it and
// CryptReleaseContext deletes it. containers, nEnumPos and bEnumLoaded hold the PP_ENUMCONTAINERS
// cursor across calls.
struct CryptProvHandle {
  paxlet::ProviderInfo info;
  std::unique_ptr<paxlet::ProviderBackend> backend;
  std::string strContainer;  // empty for a verification context
  std::vector<std::string> containers;
  size_t nEnumPos = 0;
  bool bEnumLoaded = false;
};

// CryptGetUserKey fills key and CryptImportPublicKeyInfo fills publicOnly. pProv is a plain
// pointer and the handle does not own it.
struct CryptKeyHandle {
  CryptProvHandle* pProv = nullptr;
  DWORD dwKeySpec = 0;
  std::unique_ptr<paxlet::BackendKey> key;  // a container's key pair
  paxlet::EvpPkeyPtr publicOnly;            // an imported public key
  // Null when the handle holds neither a key pair nor an imported key.
  EVP_PKEY* Public() const { return key ? key->PublicKey() : publicOnly.get(); }
};

// The plain digest and the two Z-prefixed ones are fed the same data. value[0] receives plain, and
// value[i + 1] receives withZ[i]. A digest that was never started leaves its value empty.
struct CryptHashHandle {
  CryptProvHandle* pProv = nullptr;
  ALG_ID algId = 0;
  const EVP_MD* md = nullptr;
  paxlet::EvpMdCtxPtr plain;
  // SM3 over Z || data for the container's SM2 keys, by dwKeySpec - 1, and
  // the public key each Z belongs to.
  paxlet::EvpMdCtxPtr withZ[2];
  paxlet::EvpPkeyPtr zKey[2];
  // Set once FinishHash succeeds; CryptHashData refuses more data after that.
  bool bFinished = false;
  Bytes value[3];  // plain, exchange, signature
};

namespace paxlet {

// This follows the usual size-query convention. A null pbData only reports n. A buffer that is too
// small reports n and fails with ERROR_MORE_DATA: for n = 20 and *pdwDataLen = 16, the length
// becomes 20 and FALSE is returned.
BOOL CopyOut(const void* src, size_t n, BYTE* pbData, DWORD* pdwDataLen) {
  // A local lambda, because the shared Fail helper is declared further down.
  auto Fail = [](HRESULT code) {
    SetLastError(static_cast<DWORD>(code));
    return FALSE;
  };
  if (!pdwDataLen) return Fail(E_INVALIDARG);
  if (!pbData) {
    *pdwDataLen = static_cast<DWORD>(n);
    return TRUE;
  }
  if (*pdwDataLen < n) {
    *pdwDataLen = static_cast<DWORD>(n);
    return Fail(static_cast<HRESULT>(ERROR_MORE_DATA));
  }
  if (n) std::memcpy(pbData, src, n);
  *pdwDataLen = static_cast<DWORD>(n);
  return TRUE;
}

namespace {

BOOL Fail(HRESULT code) {
  SetLastError(static_cast<DWORD>(code));
  return FALSE;
}

// The terminating zero is counted, so "ab" needs 3 bytes and an empty name needs 1.
BOOL CopyText(const std::string& text, BYTE* pbData, DWORD* pdwDataLen) {
  return CopyOut(text.c_str(), text.size() + 1, pbData, pdwDataLen);
}

// The prefix, if any, is hashed before any caller data. Null is returned on failure.
EvpMdCtxPtr StartDigest(const EVP_MD* md, const uint8_t* prefix, size_t cbPrefix) {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) <= 0) return nullptr;
  if (cbPrefix && EVP_DigestUpdate(ctx.get(), prefix, cbPrefix) <= 0) return nullptr;
  return ctx;
}

// Seeding SM3 with the key's 32-byte Z makes each later update yield SM3(Z || data). A key that is
// not a 65-byte uncompressed point fails with NTE_BAD_KEY.
HRESULT StartSm2Digest(EVP_PKEY* key, EvpMdCtxPtr& ctx) {
  uint8_t z[32];
  HRESULT hr = Sm2ComputeZ(key, z);
  if (FAILED(hr)) return hr;
  ctx = StartDigest(EVP_sm3(), z, sizeof z);
  return ctx ? S_OK : NTE_FAIL;
}

// Finishes every running digest once; later reads return the same values.
HRESULT FinishHash(CryptHashHandle& h) {
  // A digest context cannot be finalised twice. Returning early lets HP_HASHVAL and a later sign
  // or verify read the same stored values.
  if (h.bFinished) return S_OK;
  // A context that was never started is skipped and its output stays empty. Callers read that
  // empty value as a key this hash was not made for.
  auto finish = [](EvpMdCtxPtr& ctx, Bytes& out) {
    if (!ctx) return true;
    out.resize(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) <= 0) return false;
    out.resize(n);
    return true;
  };
  if (!finish(h.plain, h.value[0]) || !finish(h.withZ[0], h.value[1]) || !finish(h.withZ[1], h.value[2]))
    return NTE_BAD_HASH;
  h.bFinished = true;
  return S_OK;
}

// The digest a key signs or verifies: SM2 keys use the value over their own
// Z when the hash has one, all others the plain value.
const Bytes& DigestForKey(const CryptHashHandle& h, EVP_PKEY* key, bool sm2) {
  // The signature slot is tried before the exchange slot. The match is by public-key equality, not
  // by key spec. If nothing matches, the plain value is used, and it is empty when plain was
  // skipped.
  if (sm2) {
    for (int i = 1; i >= 0; --i)
      if (h.zKey[i] && EVP_PKEY_eq(h.zKey[i].get(), key) == 1) return h.value[i + 1];
  }
  return h.value[0];
}

// Null becomes an empty string. Callers that must tell null from empty look at the original
// pointer.
std::string ToUtf8(LPCWSTR text) { return text ? Utf16ToUtf8(text) : std::string(); }

}  // namespace
}  // namespace paxlet

using namespace paxlet;

BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR pszContainer, LPCWSTR pszProvider, DWORD dwProvType,
                          DWORD dwFlags) {
  if (!phProv) return Fail(E_INVALIDARG);
  *phProv = nullptr;
  // A null container or provider is passed on as null rather than as "".
  std::string container = ToUtf8(pszContainer), provider = ToUtf8(pszProvider);
  return CryptAcquireContextA(phProv, pszContainer ? container.c_str() : nullptr,
                              pszProvider ? provider.c_str() : nullptr, dwProvType, dwFlags);
}

BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR pszContainer, LPCSTR pszProvider, DWORD dwProvType,
                          DWORD dwFlags) {
  if (!phProv) return Fail(E_INVALIDARG);
  *phProv = nullptr;
  // Only CRYPT_VERIFYCONTEXT and CRYPT_SILENT are accepted. A verification context needs no
  // container, while any other context needs a non-empty one.
  if (dwFlags & ~(CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) return Fail(NTE_BAD_FLAGS);
  bool verify = (dwFlags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT;
  std::string container = pszContainer ? pszContainer : "";
  if (!verify && container.empty()) return Fail(NTE_BAD_KEYSET);
  auto handle = std::make_unique<CryptProvHandle>();
  HRESULT hr = S_OK;
  // A named provider must also match dwProvType. Without a name, the first installed provider of
  // that type is taken, in InstalledProviders order.
  if (pszProvider && *pszProvider) {
    hr = FindProvider(pszProvider, handle->info);
    if (FAILED(hr)) return Fail(hr);
    if (handle->info.dwType != dwProvType) return Fail(MakeCode(0x8009001B));  // NTE_PROV_TYPE_NO_MATCH
  } else {
    bool found = false;
    for (const ProviderInfo& p : InstalledProviders()) {
      if (p.dwType == dwProvType) {
        handle->info = p;
        found = true;
        break;
      }
    }
    if (!found) return Fail(NTE_PROV_TYPE_NOT_DEF);
  }
  // ProviderKind::Token gets a token backend and every other kind a software backend. The
  // container's existence is checked before a handle is returned, and the unique_ptr frees the
  // handle on each early return.
  hr = handle->info.kind == ProviderKind::Token ? OpenTokenBackend(handle->info, handle->backend)
                                                : OpenSoftwareBackend(handle->info, handle->backend);
  if (FAILED(hr)) return Fail(hr);
  if (!verify) {
    hr = handle->backend->CheckContainer(container);
    if (FAILED(hr)) return Fail(hr);
    handle->strContainer = container;
  }
  *phProv = handle.release();
  return TRUE;
}

// Deleting a null handle does nothing; the flags are ignored.
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD) {
  delete hProv;
  return TRUE;
}

BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  if (!hProv || !pdwDataLen) return Fail(E_INVALIDARG);
  switch (dwParam) {
    case PP_ENUMCONTAINERS: {
      // CRYPT_FIRST, or the first call on this context, reloads the list and rewinds the cursor.
      if ((dwFlags & CRYPT_FIRST) || !hProv->bEnumLoaded) {
        HRESULT hr = hProv->backend->EnumContainers(hProv->containers);
        if (FAILED(hr)) return Fail(hr);
        hProv->bEnumLoaded = true;
        hProv->nEnumPos = 0;
      }
      // A size query returns the longest name plus one, so a single buffer fits every entry, and
      // it does not move the cursor. For names "a" and "abcd" the answer is 5.
      if (!pbData) {
        size_t longest = 0;
        for (const std::string& n : hProv->containers) longest = std::max(longest, n.size());
        *pdwDataLen = static_cast<DWORD>(longest + 1);
        return TRUE;
      }
      if (hProv->nEnumPos >= hProv->containers.size()) return Fail(static_cast<HRESULT>(ERROR_NO_MORE_ITEMS));
      // The cursor only advances after a successful copy, so a retry with a bigger buffer returns
      // the same name.
      if (!CopyText(hProv->containers[hProv->nEnumPos], pbData, pdwDataLen)) return FALSE;
      ++hProv->nEnumPos;
      return TRUE;
    }
    case PP_NAME: return CopyText(hProv->info.strName, pbData, pdwDataLen);
    // A verification context reports an empty name of 1 byte.
    case PP_CONTAINER: return CopyText(hProv->strContainer, pbData, pdwDataLen);
    case PP_IMPTYPE: return CopyOut(&hProv->info.dwImpType, sizeof(DWORD), pbData, pdwDataLen);
    case PP_PROVTYPE: return CopyOut(&hProv->info.dwType, sizeof(DWORD), pbData, pdwDataLen);
    default: return Fail(NTE_BAD_TYPE);
  }
}

BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD) {
  if (!hProv || !pbData) return Fail(E_INVALIDARG);
  if (dwParam != PP_SIGNATURE_PIN && dwParam != PP_KEYEXCHANGE_PIN) return Fail(NTE_BAD_TYPE);
  // The PIN is read as zero-terminated text and copied without its terminator. PP_SIGNATURE_PIN
  // logs into AT_SIGNATURE, and PP_KEYEXCHANGE_PIN into AT_KEYEXCHANGE.
  size_t n = std::strlen(reinterpret_cast<const char*>(pbData));
  SecureBytes pin = MakeSecretBytes(pbData, n);
  HRESULT hr = hProv->backend->Login(dwParam == PP_SIGNATURE_PIN ? AT_SIGNATURE : AT_KEYEXCHANGE, pin);
  return FAILED(hr) ? Fail(hr) : TRUE;
}

BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD*, DWORD, DWORD* pdwProvType, LPWSTR szProvName, DWORD* pcbProvName) {
  if (!pcbProvName) return Fail(E_INVALIDARG);
  // The list is rebuilt on each call, so indexes refer to the current set of installed providers.
  std::vector<ProviderInfo> list = InstalledProviders();
  if (dwIndex >= list.size()) return Fail(static_cast<HRESULT>(ERROR_NO_MORE_ITEMS));
  if (pdwProvType) *pdwProvType = list[dwIndex].dwType;
  std::u16string name = Utf8ToUtf16(list[dwIndex].strName);
  // The size is in bytes and includes the UTF-16 terminator: "AB" needs 6.
  return CopyOut(name.c_str(), (name.size() + 1) * sizeof(char16_t), reinterpret_cast<BYTE*>(szProvName), pcbProvName);
}

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  if (!phUserKey) return Fail(E_INVALIDARG);
  *phUserKey = nullptr;
  if (!hProv) return Fail(E_INVALIDARG);
  // A verification context has no container and so no keys.
  if (hProv->strContainer.empty()) return Fail(NTE_BAD_KEYSET);
  auto handle = std::make_unique<CryptKeyHandle>();
  HRESULT hr = hProv->backend->OpenKey(hProv->strContainer, dwKeySpec, handle->key);
  if (FAILED(hr)) return Fail(hr);
  handle->pProv = hProv;
  handle->dwKeySpec = dwKeySpec;
  *phUserKey = handle.release();
  return TRUE;
}

BOOL CryptDestroyKey(HCRYPTKEY hKey) {
  delete hKey;
  return TRUE;
}

BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD) {
  if (!hKey || !pdwDataLen) return Fail(E_INVALIDARG);
  EVP_PKEY* pub = hKey->Public();
  bool sm2 = pub && IsSm2Key(pub);
  switch (dwParam) {
    case KP_CERTIFICATE: {
      // Only a container key pair can supply a certificate, not an imported public key.
      if (!hKey->key) return Fail(NTE_NOT_FOUND);
      Bytes cert;
      HRESULT hr = hKey->key->Certificate(cert);
      if (FAILED(hr)) return Fail(hr);
      return CopyOut(cert.data(), cert.size(), pbData, pdwDataLen);
    }
    case KP_ALGID: {
      // Any key spec other than AT_SIGNATURE is reported as an exchange algorithm. The curve
      // decides between SM2 and RSA.
      DWORD alg = hKey->dwKeySpec == AT_SIGNATURE ? (sm2 ? CALG_SM2_SIGN : CALG_RSA_SIGN)
                                                  : (sm2 ? CALG_SM2_KEYX : CALG_RSA_KEYX);
      return CopyOut(&alg, sizeof alg, pbData, pdwDataLen);
    }
    case KP_KEYLEN: {
      // A handle with no public key reports 0 bits.
      DWORD bits = pub ? static_cast<DWORD>(EVP_PKEY_get_bits(pub)) : 0;
      return CopyOut(&bits, sizeof bits, pbData, pdwDataLen);
    }
    default: return Fail(NTE_BAD_TYPE);
  }
}

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD, HCRYPTHASH* phHash) {
  if (!phHash) return Fail(E_INVALIDARG);
  *phHash = nullptr;
  if (!hProv) return Fail(E_INVALIDARG);
  const EVP_MD* md = DigestOfAlgId(Algid);
  if (!md) return Fail(NTE_BAD_ALGID);
  auto h = std::make_unique<CryptHashHandle>();
  h->pProv = hProv;
  h->algId = Algid;
  h->md = md;
  // The plain value is needed unless every key this hash can serve is an SM2
  // key with its own Z-prefixed digest running: hashing a large file once
  // per reading costs real time, so readings nobody can ask for are skipped.
  bool bNeedPlain = true;
  // SM3 is the only algorithm that gets Z-prefixed digests; every other algorithm runs just the
  // plain digest.
  if (Algid == CALG_SM3) {
    // A named SM2 key always takes the signature slot, whatever its key spec. In that case plain
    // still runs as well, because bNeedPlain stays true.
    if (hKey && hKey->Public() && IsSm2Key(hKey->Public())) {
      // A named key: its Z goes in front of the data for both readings.
      HRESULT hr = StartSm2Digest(hKey->Public(), h->withZ[1]);
      if (FAILED(hr)) return Fail(hr);
      // The hash takes its own reference to the key, so zKey stays valid after the key handle is
      // destroyed.
      EVP_PKEY_up_ref(hKey->Public());
      h->zKey[1].reset(hKey->Public());
    } else if (!hProv->strContainer.empty()) {
      bool bOnlySm2Keys = true;
      bool bAnyKey = false;
      // Keys that fail to open are skipped. For example, a container holding only an SM2 signature
      // key runs withZ[1] and no plain digest. An RSA exchange key alongside it brings plain back.
      for (DWORD keySpec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
        std::unique_ptr<BackendKey> key;
        if (FAILED(hProv->backend->OpenKey(hProv->strContainer, keySpec, key))) continue;
        bAnyKey = true;
        if (!key->IsSm2()) {
          bOnlySm2Keys = false;
          continue;
        }
        HRESULT hr = StartSm2Digest(key->PublicKey(), h->withZ[keySpec - 1]);
        if (FAILED(hr)) return Fail(hr);
        // The reference is taken because key goes away at the end of this iteration.
        EVP_PKEY_up_ref(key->PublicKey());
        h->zKey[keySpec - 1].reset(key->PublicKey());
      }
      bNeedPlain = !(bAnyKey && bOnlySm2Keys);
    }
  }
  if (bNeedPlain) {
    h->plain = StartDigest(md, nullptr, 0);
    if (!h->plain) return Fail(NTE_FAIL);
  }
  *phHash = h.release();
  return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD) {
  // A null pointer is allowed with zero length. Each running digest gets the same bytes.
  if (!hHash || (!pbData && dwDataLen)) return Fail(E_INVALIDARG);
  if (hHash->bFinished) return Fail(NTE_BAD_HASH_STATE);
  for (EvpMdCtxPtr* ctx : {&hHash->plain, &hHash->withZ[0], &hHash->withZ[1]})
    if (*ctx && dwDataLen && EVP_DigestUpdate(ctx->get(), pbData, dwDataLen) <= 0) return Fail(NTE_FAIL);
  return TRUE;
}

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD) {
  if (!hHash || !pdwDataLen) return Fail(E_INVALIDARG);
  switch (dwParam) {
    case HP_ALGID: return CopyOut(&hHash->algId, sizeof(DWORD), pbData, pdwDataLen);
    // The size comes from the digest algorithm and does not finish the hash.
    case HP_HASHSIZE: {
      DWORD n = static_cast<DWORD>(EVP_MD_get_size(hHash->md));
      return CopyOut(&n, sizeof n, pbData, pdwDataLen);
    }
    case HP_HASHVAL: {
      // A size query does not finish the hash either, so more data can still be added after it.
      if (!pbData) {
        *pdwDataLen = static_cast<DWORD>(EVP_MD_get_size(hHash->md));
        return TRUE;
      }
      HRESULT hr = FinishHash(*hHash);
      if (FAILED(hr)) return Fail(hr);
      // The signing key's value when the container has SM2 keys.
      const Bytes& v = hHash->withZ[1] ? hHash->value[2] : hHash->withZ[0] ? hHash->value[1] : hHash->value[0];
      return CopyOut(v.data(), v.size(), pbData, pdwDataLen);
    }
    default: return Fail(NTE_BAD_TYPE);
  }
}

BOOL CryptDestroyHash(HCRYPTHASH hHash) {
  delete hHash;
  return TRUE;
}

// The key is opened fresh from the container on each call, so an imported public-key handle cannot
// be used for signing.
BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR, DWORD, BYTE* pbSignature, DWORD* pdwSigLen) {
  if (!hHash || !pdwSigLen) return Fail(E_INVALIDARG);
  CryptProvHandle* prov = hHash->pProv;
  if (prov->strContainer.empty()) return Fail(NTE_BAD_KEYSET);
  std::unique_ptr<BackendKey> key;
  HRESULT hr = prov->backend->OpenKey(prov->strContainer, dwKeySpec, key);
  if (FAILED(hr)) return Fail(hr);
  bool sm2 = key->IsSm2();
  // An SM2 signature is r then s, 64 bytes. An RSA signature is the key size in bytes.
  size_t size = sm2 ? 64 : static_cast<size_t>(EVP_PKEY_get_size(key->PublicKey()));
  if (!pbSignature) {
    *pdwSigLen = static_cast<DWORD>(size);
    return TRUE;
  }
  // The size checks come before FinishHash, so a size query leaves the hash open for more data.
  if (*pdwSigLen < size) {
    *pdwSigLen = static_cast<DWORD>(size);
    return Fail(static_cast<HRESULT>(ERROR_MORE_DATA));
  }
  // SM2 keys sign only SM3 hashes.
  if (sm2 && hHash->algId != CALG_SM3) return Fail(NTE_BAD_ALGID);
  hr = FinishHash(*hHash);
  if (FAILED(hr)) return Fail(hr);
  Bytes signature;
  const Bytes& digest = DigestForKey(*hHash, key->PublicKey(), sm2);
  if (digest.empty()) return Fail(NTE_BAD_HASH);  // a key this hash was not made for
  hr = key->SignDigest(hHash->md, digest, signature);
  if (FAILED(hr)) return Fail(hr);
  // CryptoAPI signatures are little-endian. SM2 reverses r and s separately, 32 bytes each, while
  // RSA reverses the whole block.
  if (sm2) {
    std::reverse(signature.begin(), signature.begin() + 32);
    std::reverse(signature.begin() + 32, signature.end());
  } else {
    std::reverse(signature.begin(), signature.end());
  }
  return CopyOut(signature.data(), signature.size(), pbSignature, pdwSigLen);
}

BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey, LPCWSTR,
                           DWORD) {
  // The key may be imported or come from a container; only its public half is used.
  if (!hHash || !pbSignature || !hPubKey || !hPubKey->Public()) return Fail(E_INVALIDARG);
  EVP_PKEY* pub = hPubKey->Public();
  bool sm2 = IsSm2Key(pub);
  HRESULT hr = FinishHash(*hHash);
  if (FAILED(hr)) return Fail(hr);
  // The public key must equal the one whose Z was hashed in, or else plain is used. If plain was
  // skipped, the digest is empty and verification fails with NTE_BAD_HASH.
  const Bytes& digest = DigestForKey(*hHash, pub, sm2);
  if (digest.empty()) return Fail(NTE_BAD_HASH);  // a key this hash was not made for
  Bytes sig(pbSignature, pbSignature + dwSigLen);
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pub, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return Fail(NTE_BAD_KEY);
  if (sm2) {
    // The little-endian halves are turned back into big-endian r and s, then DER-encoded for
    // EVP_PKEY_verify.
    if (sig.size() != 64) return Fail(NTE_BAD_SIGNATURE);
    std::reverse(sig.begin(), sig.begin() + 32);
    std::reverse(sig.begin() + 32, sig.end());
    Bytes der;
    if (FAILED(Sm2RawToDer(sig.data(), der))) return Fail(NTE_BAD_SIGNATURE);
    sig.swap(der);
  } else {
    std::reverse(sig.begin(), sig.end());
    // With PKCS#1 v1.5 and the hash's digest set, OpenSSL builds the DigestInfo around the raw
    // digest itself.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), hHash->md) <= 0)
      return Fail(NTE_BAD_ALGID);
  }
  if (EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) != 1)
    return Fail(NTE_BAD_SIGNATURE);
  return TRUE;
}

// Decryption is done in place, and the hash and final arguments are ignored. The plaintext must
// fit in the bytes the ciphertext took.
BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH, BOOL, DWORD, BYTE* pbData, DWORD* pdwDataLen) {
  if (!hKey || !pbData || !pdwDataLen) return Fail(E_INVALIDARG);
  if (!hKey->key) return Fail(NTE_BAD_KEY);
  SecureBytes input(pbData, pbData + *pdwDataLen);
  // RSA ciphertext comes in little-endian and is reversed before decryption; SM2 input is passed
  // on as given.
  if (!hKey->key->IsSm2()) std::reverse(input.begin(), input.end());
  SecureBytes plain;
  HRESULT hr = hKey->key->Decrypt(input.data(), input.size(), plain);
  if (FAILED(hr)) return Fail(hr);
  if (plain.size() > *pdwDataLen) return Fail(NTE_BAD_LEN);
  std::memcpy(pbData, plain.data(), plain.size());
  *pdwDataLen = static_cast<DWORD>(plain.size());
  return TRUE;
}

BOOL CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD, const CERT_PUBLIC_KEY_INFO* pInfo, HCRYPTKEY* phKey) {
  if (!phKey) return Fail(E_INVALIDARG);
  *phKey = nullptr;
  if (!hCryptProv || !pInfo || !pInfo->pbData || !pInfo->cbData) return Fail(E_INVALIDARG);
  const unsigned char* p = pInfo->pbData;
  // pbData holds a whole DER SubjectPublicKeyInfo. The resulting handle has no key pair, so
  // certificate reads and decryption are refused.
  EvpPkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(pInfo->cbData)));
  if (!key) return Fail(CRYPT_E_ASN1_BADTAG);
  auto handle = std::make_unique<CryptKeyHandle>();
  handle->pProv = hCryptProv;
  handle->publicOnly = std::move(key);
  *phKey = handle.release();
  return TRUE;
}

BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void*, HCRYPTPROV* phCryptProv,
                                       DWORD* pdwKeySpec, BOOL* pfCallerFree) {
  if (phCryptProv) *phCryptProv = nullptr;
  if (!pCert || !phCryptProv) return Fail(E_INVALIDARG);
  DWORD cb = 0;
  // A two-call read: the first call gets the property size and the second fills the buffer.
  if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb))
    return Fail(CRYPT_E_NO_KEY_PROPERTY);
  std::vector<uint8_t> buffer(cb);
  if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &cb)) return FALSE;
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  CryptProvRef prov;
  // Only CRYPT_SILENT is passed on from dwFlags, so any other bit in dwFlags is dropped rather
  // than rejected.
  if (!CryptAcquireContextW(&prov, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                            dwFlags & CRYPT_SILENT))
    return FALSE;
  // The key itself must be there, not only its container.
  CryptKeyRef key;
  if (!CryptGetUserKey(prov.Get(), info->dwKeySpec, &key)) return FALSE;
  // The key spec and caller-free flag are written only after the key opened. TRUE means the caller
  // must release the returned context.
  if (pdwKeySpec) *pdwKeySpec = info->dwKeySpec;
  if (pfCallerFree) *pfCallerFree = TRUE;
  *phCryptProv = prov.Detach();
  return TRUE;
}

namespace paxlet {

// The bytes are copied from the certificate's parsed fields. A context without parsed fields gives
// E_INVALIDARG.
HRESULT CertPublicKeyInfo(PCCERT_CONTEXT pCert, Bytes& spki) {
  const CertFields* f = CertContextFields(pCert);
  if (!f) return E_INVALIDARG;
  spki.assign(f->subjectPublicKeyInfo.pb, f->subjectPublicKeyInfo.pb + f->subjectPublicKeyInfo.cb);
  return S_OK;
}

}  // namespace paxlet
