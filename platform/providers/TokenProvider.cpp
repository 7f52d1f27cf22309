// The token provider: key containers of a PKCS#11 token. The module is
// loaded and initialised when a context is acquired and finalised and
// unloaded when the last context (and key) of it is released, so the token
// is free for other users of the module in between.
#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <p11-kit/pkcs11.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "ProviderBackend.h"
#include "paxlet/Module.h"
#include "paxlet/Trace.h"

namespace paxlet {
namespace {

// Our own module's SM2 key type, attributes and mechanisms.
constexpr CK_KEY_TYPE kCkkSm2 = 0x10001;
constexpr CK_ATTRIBUTE_TYPE kCkaSm2X = 0x10002;
constexpr CK_ATTRIBUTE_TYPE kCkaSm2Y = 0x10003;
constexpr CK_MECHANISM_TYPE kCkmSm2Encrypt = 0x10001;
constexpr CK_MECHANISM_TYPE kCkmSm2Sign = 0x10002;

// The byte string our token module answers with its own PIN dialog.
constexpr uint8_t kPinMarker[] = {0x01, 0x08, '4', '0', '9', '6', '2', '7', '3', '1'};

HRESULT FromRv(CK_RV rv) {
  switch (rv) {
    case CKR_OK: return S_OK;
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE: return SCARD_W_WRONG_CHV;
    case CKR_PIN_LOCKED: return SCARD_W_CHV_BLOCKED;
    case CKR_USER_NOT_LOGGED_IN: return SCARD_W_CARD_NOT_AUTHENTICATED;
    case CKR_FUNCTION_CANCELED: return SCARD_W_CANCELLED_BY_USER;
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_DEVICE_REMOVED: return SCARD_E_NO_SMARTCARD;
    case CKR_HOST_MEMORY: return E_OUTOFMEMORY;
    default: return Pkcs11ResultCode(rv);
  }
}

std::string ResolveModule(const std::string& strModule) {
  if (strModule.find('/') != std::string::npos) return strModule;
  // A bare file name is looked for beside the program first, as the front
  // ends find their own token module in their own folder.
  std::string beside = ModuleFolderOf(reinterpret_cast<const void*>(&ResolveModule)) + "/" + strModule;
  struct stat st {};
  if (::stat(beside.c_str(), &st) == 0) return beside;
  return strModule;
}

// PINs a token accepted, by module and token serial number. A provider
// context ends its token's login when it is released (the module is
// finalised), so a PIN the page gave once through ValidatePin would serve only
// that one context; kept here, it logs the token in again at each acquire
// that needs the private key, until the agent lets go of its certificate or
// the process ends. Only wiping buffers hold it.
class AcceptedPins {
 public:
  // Kept for the life of the process: an agent that ends after the static
  // destructors ran (one a caller keeps in a static) still finds it. The
  // PINs themselves are wiped at exit by ExitWipe below.
  static AcceptedPins& Get() {
    static AcceptedPins* const pPins = new AcceptedPins;
    return *pPins;
  }
  void Keep(const std::string& strToken, const uint8_t* pin, size_t cb) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pins[strToken] = MakeSecretBytes(pin, cb);
  }
  bool Find(const std::string& strToken, SecureBytes& pin) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_pins.find(strToken);
    if (it == m_pins.end()) return false;
    pin = it->second;
    return true;
  }
  void Forget(const std::string& strToken) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pins.erase(strToken);
  }
  void ForgetAll() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pins.clear();
  }

 private:
  std::mutex m_mutex;
  std::map<std::string, SecureBytes> m_pins;
};

struct ExitWipe {
  ~ExitWipe() { AcceptedPins::Get().ForgetAll(); }
} g_exitWipe;

// One loaded and initialised module with one open session on the chosen token.
class TokenSession {
 public:
  ~TokenSession() {
    if (m_session != CK_INVALID_HANDLE) m_f->C_CloseSession(m_session);
    if (m_bFinalize) m_f->C_Finalize(nullptr);
    if (m_dl) ::dlclose(m_dl);
  }

  HRESULT Open(const ProviderInfo& info) {
    std::string path = ResolveModule(info.strModule);
    m_dl = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_dl) {
      TRACE_FAIL("Load the PKCS#11 module", NTE_PROV_DLL_NOT_FOUND, path.c_str());
      return NTE_PROV_DLL_NOT_FOUND;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(m_dl, "C_GetFunctionList"));
    if (!getList || getList(&m_f) != CKR_OK || !m_f) return NTE_PROV_DLL_NOT_FOUND;
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = m_f->C_Initialize(&args);
    if (rv == CKR_OK) m_bFinalize = true;
    else if (rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return FromRv(rv);
    CK_ULONG count = 0;
    rv = m_f->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) return FromRv(rv);
    std::vector<CK_SLOT_ID> slots(count);
    if (count && (rv = m_f->C_GetSlotList(CK_TRUE, slots.data(), &count)) != CKR_OK) return FromRv(rv);
    slots.resize(count);
    for (CK_SLOT_ID slot : slots) {
      CK_TOKEN_INFO token{};
      if (m_f->C_GetTokenInfo(slot, &token) != CKR_OK) continue;
      std::string label(reinterpret_cast<const char*>(token.label), sizeof token.label);
      label.erase(label.find_last_not_of(' ') + 1);
      if (!info.strTokenLabel.empty() && label != info.strTokenLabel) continue;
      if (!(token.flags & CKF_TOKEN_INITIALIZED)) continue;
      m_tokenFlags = token.flags;
      std::string serial(reinterpret_cast<const char*>(token.serialNumber), sizeof token.serialNumber);
      m_strToken = path + '\n' + serial;
      rv = m_f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &m_session);
      if (rv != CKR_OK) return FromRv(rv);
      m_login = info.login;
      return S_OK;
    }
    return SCARD_E_NO_SMARTCARD;
  }

  CK_FUNCTION_LIST_PTR F() const { return m_f; }
  CK_SESSION_HANDLE Session() const { return m_session; }

  // A PIN the token accepts is kept for the next contexts of this token.
  HRESULT Login(const uint8_t* pin, size_t cb) {
    CK_RV rv = m_f->C_Login(m_session, CKU_USER, const_cast<CK_UTF8CHAR_PTR>(pin), static_cast<CK_ULONG>(cb));
    if (rv == CKR_USER_ALREADY_LOGGED_IN) rv = CKR_OK;
    if (rv == CKR_OK) m_bLoggedIn = true;
    if (rv == CKR_OK && cb != 0) AcceptedPins::Get().Keep(m_strToken, pin, cb);
    return FromRv(rv);
  }

  // Private keys need a login; without a PIN given, a token that asks for it
  // itself (protected path, or our module's marker) is logged in here.
  HRESULT EnsureLogin() {
    if (m_bLoggedIn) return S_OK;
    CK_SESSION_INFO si{};
    if (m_f->C_GetSessionInfo(m_session, &si) == CKR_OK &&
        (si.state == CKS_RO_USER_FUNCTIONS || si.state == CKS_RW_USER_FUNCTIONS)) {
      m_bLoggedIn = true;
      return S_OK;
    }
    SecureBytes kept;
    if (AcceptedPins::Get().Find(m_strToken, kept)) {
      HRESULT hr = Login(kept.data(), kept.size());
      if (SUCCEEDED(hr)) return hr;
      // The PIN was changed or blocked meanwhile: it is not tried again.
      if (hr == SCARD_W_WRONG_CHV || hr == SCARD_W_CHV_BLOCKED) AcceptedPins::Get().Forget(m_strToken);
    }
    if (m_login == TokenLogin::Marker) return Login(kPinMarker, sizeof kPinMarker);
    if (m_login == TokenLogin::Protected || (m_tokenFlags & CKF_PROTECTED_AUTHENTICATION_PATH))
      return Login(nullptr, 0);
    return SCARD_W_CARD_NOT_AUTHENTICATED;
  }

  std::vector<CK_OBJECT_HANDLE> Find(std::vector<CK_ATTRIBUTE> tmpl) {
    std::vector<CK_OBJECT_HANDLE> found;
    if (m_f->C_FindObjectsInit(m_session, tmpl.data(), static_cast<CK_ULONG>(tmpl.size())) != CKR_OK) return found;
    CK_OBJECT_HANDLE batch[32];
    CK_ULONG n = 0;
    while (m_f->C_FindObjects(m_session, batch, 32, &n) == CKR_OK && n > 0) found.insert(found.end(), batch, batch + n);
    m_f->C_FindObjectsFinal(m_session);
    return found;
  }

  bool Attribute(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type, Bytes& out) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (m_f->C_GetAttributeValue(m_session, obj, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
      return false;
    out.resize(a.ulValueLen);
    a.pValue = out.data();
    return m_f->C_GetAttributeValue(m_session, obj, &a, 1) == CKR_OK;
  }

  bool Flag(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type) {
    Bytes v;
    return Attribute(obj, type, v) && v.size() == 1 && v[0] == CK_TRUE;
  }

 private:
  void* m_dl = nullptr;
  CK_FUNCTION_LIST_PTR m_f = nullptr;
  bool m_bFinalize = false;
  CK_SESSION_HANDLE m_session = CK_INVALID_HANDLE;
  CK_FLAGS m_tokenFlags = 0;
  TokenLogin m_login = TokenLogin::Auto;
  bool m_bLoggedIn = false;
  std::string m_strToken;  // module path and token serial number: the key of its kept PIN
};

// A key pair of a container: objects sharing CKA_LABEL (the container name)
// and CKA_ID (the pair).
struct TokenPair {
  Bytes id;
  DWORD dwKeySpec = 0;
  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
};

EvpPkeyPtr PublicKeyOf(TokenSession& s, CK_OBJECT_HANDLE obj) {
  Bytes keyType;
  if (!s.Attribute(obj, CKA_KEY_TYPE, keyType) || keyType.size() != sizeof(CK_KEY_TYPE)) return nullptr;
  CK_KEY_TYPE kt;
  std::memcpy(&kt, keyType.data(), sizeof kt);
  if (kt == kCkkSm2) {
    Bytes x, y;
    if (!s.Attribute(obj, kCkaSm2X, x) || !s.Attribute(obj, kCkaSm2Y, y) || x.size() != 32 || y.size() != 32)
      return nullptr;
    return Sm2PublicKeyFromXY(x.data(), y.data());
  }
  if (kt != CKK_RSA) return nullptr;
  Bytes n, e;
  if (!s.Attribute(obj, CKA_MODULUS, n) || !s.Attribute(obj, CKA_PUBLIC_EXPONENT, e) || n.empty() || e.empty())
    return nullptr;
  ossl::BnPtr bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  ossl::BnPtr be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  ossl::OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bn || !be || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()))
    return nullptr;
  ossl::OsslParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return nullptr;
  return EvpPkeyPtr(key);
}

CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, size_t size) {
  return CK_ATTRIBUTE{type, const_cast<void*>(value), static_cast<CK_ULONG>(size)};
}

class TokenKey final : public BackendKey {
 public:
  TokenKey(std::shared_ptr<TokenSession> session, std::string label, Bytes id, EvpPkeyPtr pub)
      : m_session(std::move(session)), m_strLabel(std::move(label)), m_id(std::move(id)) {
    m_publicKey = std::move(pub);
  }

  HRESULT Certificate(Bytes& out) override {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    auto certs = m_session->Find({Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_ID, m_id.data(), m_id.size()),
                                  Attr(CKA_LABEL, m_strLabel.data(), m_strLabel.size())});
    if (certs.empty())
      certs = m_session->Find({Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_ID, m_id.data(), m_id.size())});
    if (certs.empty() || !m_session->Attribute(certs.front(), CKA_VALUE, out) || out.empty()) return NTE_NOT_FOUND;
    return S_OK;
  }

  HRESULT SignDigest(const EVP_MD* md, const Bytes& digest, Bytes& signature) override {
    Bytes input;
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    if (IsSm2()) {
      mech.mechanism = kCkmSm2Sign;
      input = digest;
    } else {
      input = DigestInfoPrefix(md);
      if (input.empty()) return NTE_BAD_ALGID;
      input.insert(input.end(), digest.begin(), digest.end());
    }
    CK_OBJECT_HANDLE priv;
    HRESULT hr = PrivateKey(priv);
    if (FAILED(hr)) return hr;
    CK_FUNCTION_LIST_PTR f = m_session->F();
    CK_RV rv = f->C_SignInit(m_session->Session(), &mech, priv);
    if (rv != CKR_OK) return FromRv(rv);
    CK_ULONG n = 0;
    rv = f->C_Sign(m_session->Session(), input.data(), static_cast<CK_ULONG>(input.size()), nullptr, &n);
    if (rv != CKR_OK) return FromRv(rv);
    signature.resize(n);
    rv = f->C_Sign(m_session->Session(), input.data(), static_cast<CK_ULONG>(input.size()), signature.data(), &n);
    if (rv != CKR_OK) return FromRv(rv);
    signature.resize(n);
    if (IsSm2() && n != 64) return NormalizeResultCode(ERROR_INVALID_DATA);
    return S_OK;
  }

  HRESULT Decrypt(const uint8_t* pb, size_t cb, SecureBytes& plain) override {
    Bytes input;
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    if (IsSm2()) {
      // The token takes 04 || x || y || C2 || C3.
      if (cb < 97) return NTE_BAD_DATA;
      mech.mechanism = kCkmSm2Encrypt;
      input.push_back(0x04);
      input.insert(input.end(), pb, pb + 64);
      input.insert(input.end(), pb + 96, pb + cb);
      input.insert(input.end(), pb + 64, pb + 96);
    } else {
      input.assign(pb, pb + cb);
    }
    CK_OBJECT_HANDLE priv;
    HRESULT hr = PrivateKey(priv);
    if (FAILED(hr)) return hr;
    CK_FUNCTION_LIST_PTR f = m_session->F();
    CK_RV rv = f->C_DecryptInit(m_session->Session(), &mech, priv);
    if (rv != CKR_OK) return FromRv(rv);
    CK_ULONG n = static_cast<CK_ULONG>(input.size());
    plain.resize(n);
    rv = f->C_Decrypt(m_session->Session(), input.data(), static_cast<CK_ULONG>(input.size()), plain.data(), &n);
    if (rv != CKR_OK) {
      plain.clear();
      return FromRv(rv);
    }
    plain.resize(n);
    return S_OK;
  }

 private:
  HRESULT PrivateKey(CK_OBJECT_HANDLE& out) {
    HRESULT hr = m_session->EnsureLogin();
    if (FAILED(hr)) return hr;
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    auto keys = m_session->Find({Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_ID, m_id.data(), m_id.size()),
                                 Attr(CKA_LABEL, m_strLabel.data(), m_strLabel.size())});
    if (keys.empty()) return NTE_NO_KEY;
    out = keys.front();
    return S_OK;
  }

  std::shared_ptr<TokenSession> m_session;
  std::string m_strLabel;
  Bytes m_id;
};

class TokenBackend final : public ProviderBackend {
 public:
  explicit TokenBackend(std::shared_ptr<TokenSession> session) : m_session(std::move(session)) {}

  HRESULT EnumContainers(std::vector<std::string>& names) override {
    names.clear();
    for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
      for (CK_OBJECT_HANDLE obj : m_session->Find({Attr(CKA_CLASS, &cls, sizeof cls)})) {
        Bytes label;
        if (!m_session->Attribute(obj, CKA_LABEL, label) || label.empty()) continue;
        std::string name(label.begin(), label.end());
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      }
    }
    std::sort(names.begin(), names.end());
    return S_OK;
  }

  HRESULT CheckContainer(const std::string& container) override {
    return Pairs(container).empty() ? NTE_BAD_KEYSET : S_OK;
  }

  HRESULT OpenKey(const std::string& container, DWORD dwKeySpec, std::unique_ptr<BackendKey>& key) override {
    for (const TokenPair& pair : Pairs(container)) {
      if (pair.dwKeySpec != dwKeySpec) continue;
      EvpPkeyPtr pub = PublicKeyOf(*m_session, pair.publicKey);
      if (!pub) return NTE_BAD_KEY;
      key = std::make_unique<TokenKey>(m_session, container, pair.id, std::move(pub));
      return S_OK;
    }
    return NTE_NO_KEY;
  }

  HRESULT Login(DWORD, const SecureBytes& pin) override { return m_session->Login(pin.data(), pin.size()); }

 private:
  // The pairs of a container, found by their public keys (readable without
  // a login). A pair whose key may encrypt is the exchange pair; the other
  // the signature pair; a second pair of the same kind is not used.
  std::vector<TokenPair> Pairs(const std::string& container) {
    std::vector<TokenPair> pairs;
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    for (CK_OBJECT_HANDLE obj :
         m_session->Find({Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_LABEL, container.data(), container.size())})) {
      TokenPair pair;
      m_session->Attribute(obj, CKA_ID, pair.id);
      pair.publicKey = obj;
      pair.dwKeySpec = m_session->Flag(obj, CKA_ENCRYPT) ? AT_KEYEXCHANGE : AT_SIGNATURE;
      bool taken =
          std::any_of(pairs.begin(), pairs.end(), [&](const TokenPair& p) { return p.dwKeySpec == pair.dwKeySpec; });
      if (!taken) pairs.push_back(pair);
    }
    return pairs;
  }

  std::shared_ptr<TokenSession> m_session;
};

}  // namespace

void ForgetTokenPins() { AcceptedPins::Get().ForgetAll(); }

HRESULT OpenTokenBackend(const ProviderInfo& info, std::unique_ptr<ProviderBackend>& backend) {
  auto session = std::make_shared<TokenSession>();
  HRESULT hr = session->Open(info);
  if (FAILED(hr)) return hr;
  backend = std::make_unique<TokenBackend>(std::move(session));
  return S_OK;
}

}  // namespace paxlet
