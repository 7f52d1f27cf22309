// The token provider: key containers of a PKCS#11 token. The module is
// loaded and initialised once per process (LoadPkcs11Module). The provider
// contexts of one token share one session, with its login and the key pairs
// found in it; the session stays open while a context, a key of one or a hold
// (HoldTokenSession, the agent's signing selection) keeps it, and closes with
// the last of them, which ends the token's login unless another session of
// the process is open on it.
#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <p11-kit/pkcs11.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "ProviderBackend.h"
#include "paxlet/Module.h"
#include "paxlet/Pkcs11Modules.h"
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

// PINs a token accepted, by module and token serial number. A session that
// logged in with a PIN keeps its own copy (to log in again after the key was
// pulled and plugged back); kept here as well, a PIN the page gave once
// through ValidatePin also serves the other sessions of that token (a context
// opened while no selection holds the session), until the agent lets go of its
// certificate or the process ends. Only wiping buffers hold it.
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

// A key pair of a container: objects sharing CKA_LABEL (the container name)
// and CKA_ID (the pair). Its handles are those of the session that found it.
struct TokenPair {
  Bytes id;
  DWORD dwKeySpec = 0;
  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;  // found at its first use after the login
  std::shared_ptr<EVP_PKEY> pub;                    // read at its first use
};

CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, size_t size) {
  return CK_ATTRIBUTE{type, const_cast<void*>(value), static_cast<CK_ULONG>(size)};
}

// One session on the chosen token of a module, shared by every context of
// that provider and by the holds on it. It opens at its first use, and again
// after it was lost: any failing operation closes it (a pulled key, a token
// logged out behind it, or a refused operation), and an operation that failed
// on a session opened in an earlier call is run once more on a new one, as a
// new context would have run it. Logins are never repeated that way. Every
// member takes the session's lock: the front ends call from several threads.
class TokenSession {
 public:
  explicit TokenSession(const ProviderInfo& info) : m_info(info), m_strPath(ResolveModule(info.strModule)) {}
  ~TokenSession() { Close(); }
  TokenSession(const TokenSession&) = delete;
  TokenSession& operator=(const TokenSession&) = delete;

  // Runs op (HRESULT op()) on the open session, logged in first when
  // bPrivate. op reaches the session through F() and Handle().
  template <class Op>
  HRESULT Run(bool bPrivate, Op op) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const bool bOpenBefore = m_session != CK_INVALID_HANDLE;
    Step failed = Step::None;
    HRESULT hr = Attempt(bPrivate, op, failed);
    if (failed == Step::None || failed == Step::Open) return hr;
    Close();
    if (failed == Step::Login || !bOpenBefore) return hr;
    hr = Attempt(bPrivate, op, failed);
    if (failed == Step::Login || failed == Step::Call) Close();
    return hr;
  }

  // Notes the answer of a call on the session: any failure but an answer
  // about one attribute counts as a fault that ends the session.
  CK_RV Note(CK_RV rv) {
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE) m_bFault = true;
    return rv;
  }

  // A PIN given by the caller, checked on a session of its own: a session
  // already logged in would take any PIN. Accepted, it is kept for the next
  // logins of this token.
  HRESULT Login(const uint8_t* pin, size_t cb) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Close();
    HRESULT hr = Open();
    if (SUCCEEDED(hr)) hr = LoginWith(pin, cb);
    if (FAILED(hr)) Close();
    return hr;
  }

  void Fault() { m_bFault = true; }

  // The token is still in its slot and the session still open: asked of the
  // slot first, which notices a pulled key (and closes the sessions it had).
  HRESULT CheckPresent() {
    CK_SLOT_INFO slot{};
    CK_SESSION_INFO si{};
    if (Note(m_f->C_GetSlotInfo(m_slot, &slot)) != CKR_OK || !(slot.flags & CKF_TOKEN_PRESENT) ||
        Note(m_f->C_GetSessionInfo(m_session, &si)) != CKR_OK) {
      Fault();
      return SCARD_E_NO_SMARTCARD;
    }
    return S_OK;
  }

  CK_FUNCTION_LIST_PTR F() const { return m_f; }
  CK_SESSION_HANDLE Handle() const { return m_session; }

  std::vector<CK_OBJECT_HANDLE> Find(std::vector<CK_ATTRIBUTE> tmpl) {
    std::vector<CK_OBJECT_HANDLE> found;
    if (Note(m_f->C_FindObjectsInit(m_session, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()))) != CKR_OK)
      return found;
    CK_OBJECT_HANDLE batch[32];
    CK_ULONG n = 0;
    while (Note(m_f->C_FindObjects(m_session, batch, 32, &n)) == CKR_OK && n > 0)
      found.insert(found.end(), batch, batch + n);
    m_f->C_FindObjectsFinal(m_session);
    return found;
  }

  bool Attribute(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type, Bytes& out) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (Note(m_f->C_GetAttributeValue(m_session, obj, &a, 1)) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
      return false;
    out.resize(a.ulValueLen);
    a.pValue = out.data();
    return Note(m_f->C_GetAttributeValue(m_session, obj, &a, 1)) == CKR_OK;
  }

  bool Flag(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type) {
    Bytes v;
    return Attribute(obj, type, v) && v.size() == 1 && v[0] == CK_TRUE;
  }

  // The pairs of a container, found once per session by their public keys
  // (readable without a login). A pair whose key may encrypt is the exchange
  // pair; the other the signature pair; a second pair of the same kind is
  // not used. A container found empty is looked for again next time.
  std::vector<TokenPair>* Pairs(const std::string& container) {
    auto it = m_pairs.find(container);
    if (it != m_pairs.end()) return &it->second;
    std::vector<TokenPair> pairs;
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    for (CK_OBJECT_HANDLE obj :
         Find({Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_LABEL, container.data(), container.size())})) {
      TokenPair pair;
      Attribute(obj, CKA_ID, pair.id);
      pair.publicKey = obj;
      pair.dwKeySpec = Flag(obj, CKA_ENCRYPT) ? AT_KEYEXCHANGE : AT_SIGNATURE;
      bool taken =
          std::any_of(pairs.begin(), pairs.end(), [&](const TokenPair& p) { return p.dwKeySpec == pair.dwKeySpec; });
      if (!taken) pairs.push_back(std::move(pair));
    }
    if (pairs.empty()) return nullptr;
    return &(m_pairs[container] = std::move(pairs));
  }

  TokenPair* Pair(const std::string& container, DWORD dwKeySpec) {
    std::vector<TokenPair>* pairs = Pairs(container);
    if (!pairs) return nullptr;
    for (TokenPair& pair : *pairs)
      if (pair.dwKeySpec == dwKeySpec) return &pair;
    return nullptr;
  }

 private:
  // Where an attempt failed: opening the session, logging in, or a call on
  // the session (a fault; a failure without one is the operation's answer,
  // such as a container without that pair, and keeps the session).
  enum class Step { None, Open, Login, Call };

  template <class Op>
  HRESULT Attempt(bool bPrivate, Op& op, Step& failed) {
    failed = Step::None;
    m_bFault = false;
    HRESULT hr = Open();
    if (FAILED(hr)) {
      failed = Step::Open;
      return hr;
    }
    if (bPrivate) {
      hr = EnsureLogin();
      if (FAILED(hr)) {
        failed = Step::Login;
        return hr;
      }
    }
    hr = op();
    if (FAILED(hr) && m_bFault) failed = Step::Call;
    return hr;
  }

  HRESULT Open() {
    if (m_session != CK_INVALID_HANDLE) return S_OK;
    Pkcs11ModuleLoad load;
    if (!LoadPkcs11Module(m_strPath, load)) {
      if (!load.strLoadError.empty() || load.bNoFunctionList) {
        TRACE_FAIL("Load the PKCS#11 module", NTE_PROV_DLL_NOT_FOUND, m_strPath.c_str());
        return NTE_PROV_DLL_NOT_FOUND;
      }
      return load.rv == CKR_OK ? NTE_PROV_DLL_NOT_FOUND : FromRv(load.rv);
    }
    m_f = load.pFunctions;
    CK_ULONG count = 0;
    CK_RV rv = m_f->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) return FromRv(rv);
    std::vector<CK_SLOT_ID> slots(count);
    if (count && (rv = m_f->C_GetSlotList(CK_TRUE, slots.data(), &count)) != CKR_OK) return FromRv(rv);
    slots.resize(count);
    for (CK_SLOT_ID slot : slots) {
      CK_TOKEN_INFO token{};
      if (m_f->C_GetTokenInfo(slot, &token) != CKR_OK) continue;
      std::string label(reinterpret_cast<const char*>(token.label), sizeof token.label);
      label.erase(label.find_last_not_of(' ') + 1);
      if (!m_info.strTokenLabel.empty() && label != m_info.strTokenLabel) continue;
      if (!(token.flags & CKF_TOKEN_INITIALIZED)) continue;
      std::string serial(reinterpret_cast<const char*>(token.serialNumber), sizeof token.serialNumber);
      std::string strToken = m_strPath + '\n' + serial;
      // Another token in its place: the PIN this session kept was not its.
      if (strToken != m_strToken) m_pin.clear();
      rv = m_f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &m_session);
      if (rv != CKR_OK) {
        m_session = CK_INVALID_HANDLE;
        return FromRv(rv);
      }
      m_slot = slot;
      m_tokenFlags = token.flags;
      m_strToken = strToken;
      return S_OK;
    }
    return SCARD_E_NO_SMARTCARD;
  }

  void Close() {
    if (m_session != CK_INVALID_HANDLE) m_f->C_CloseSession(m_session);
    m_session = CK_INVALID_HANDLE;
    m_bLoggedIn = false;
    m_pairs.clear();
  }

  HRESULT LoginWith(const uint8_t* pin, size_t cb) {
    CK_RV rv = m_f->C_Login(m_session, CKU_USER, const_cast<CK_UTF8CHAR_PTR>(pin), static_cast<CK_ULONG>(cb));
    if (rv == CKR_USER_ALREADY_LOGGED_IN) rv = CKR_OK;
    if (rv != CKR_OK) return FromRv(rv);
    m_bLoggedIn = true;
    if (cb != 0 && pin != kPinMarker) {
      m_pin = MakeSecretBytes(pin, cb);
      AcceptedPins::Get().Keep(m_strToken, pin, cb);
    }
    return S_OK;
  }

  void ForgetPin() {
    m_pin.clear();
    AcceptedPins::Get().Forget(m_strToken);
  }

  // Private keys need a login, once per session. A PIN this session or
  // another of the token had accepted logs in first, also when another
  // session of the process already logged the token in, so each session
  // stands on its own login; without a PIN, a token another session logged
  // in serves as it is, and a token that asks for the PIN itself (protected
  // path, or our module's marker) is logged in here.
  HRESULT EnsureLogin() {
    if (m_bLoggedIn) return S_OK;
    SecureBytes kept = m_pin;
    if (kept.empty()) AcceptedPins::Get().Find(m_strToken, kept);
    if (!kept.empty()) {
      HRESULT hr = LoginWith(kept.data(), kept.size());
      if (SUCCEEDED(hr)) return hr;
      // The PIN was changed or blocked meanwhile: it is not tried again.
      if (hr == SCARD_W_WRONG_CHV || hr == SCARD_W_CHV_BLOCKED) ForgetPin();
    }
    CK_SESSION_INFO si{};
    if (m_f->C_GetSessionInfo(m_session, &si) == CKR_OK &&
        (si.state == CKS_RO_USER_FUNCTIONS || si.state == CKS_RW_USER_FUNCTIONS)) {
      m_bLoggedIn = true;
      return S_OK;
    }
    if (m_info.login == TokenLogin::Marker) return LoginWith(kPinMarker, sizeof kPinMarker);
    if (m_info.login == TokenLogin::Protected || (m_tokenFlags & CKF_PROTECTED_AUTHENTICATION_PATH))
      return LoginWith(nullptr, 0);
    return SCARD_W_CARD_NOT_AUTHENTICATED;
  }

  std::recursive_mutex m_mutex;
  const ProviderInfo m_info;
  const std::string m_strPath;
  CK_FUNCTION_LIST_PTR m_f = nullptr;
  CK_SESSION_HANDLE m_session = CK_INVALID_HANDLE;
  CK_SLOT_ID m_slot = 0;
  CK_FLAGS m_tokenFlags = 0;
  bool m_bLoggedIn = false;
  std::string m_strToken;  // module path and token serial number: the key of its kept PIN
  SecureBytes m_pin;       // the PIN this session's login was made with
  std::map<std::string, std::vector<TokenPair>> m_pairs;
  bool m_bFault = false;  // a call of the running attempt failed
};

// The sessions of the process, one per token provider setting (module,
// token label, login kind), while anyone holds one.
std::shared_ptr<TokenSession> SessionFor(const ProviderInfo& info) {
  static std::mutex* const pMutex = new std::mutex;
  static auto* const pSessions = new std::map<std::string, std::weak_ptr<TokenSession>>;
  const std::string key =
      ResolveModule(info.strModule) + '\n' + info.strTokenLabel + '\n' + std::to_string(static_cast<int>(info.login));
  std::lock_guard<std::mutex> lock(*pMutex);
  std::weak_ptr<TokenSession>& slot = (*pSessions)[key];
  std::shared_ptr<TokenSession> session = slot.lock();
  if (!session) {
    session = std::make_shared<TokenSession>(info);
    slot = session;
  }
  return session;
}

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

class TokenKey final : public BackendKey {
 public:
  TokenKey(std::shared_ptr<TokenSession> session, std::string label, DWORD dwKeySpec, Bytes id, EvpPkeyPtr pub)
      : m_session(std::move(session)), m_strLabel(std::move(label)), m_dwKeySpec(dwKeySpec), m_id(std::move(id)) {
    m_publicKey = std::move(pub);
  }

  HRESULT Certificate(Bytes& out) override {
    return m_session->Run(false, [&]() -> HRESULT {
      CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
      auto certs = m_session->Find({Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_ID, m_id.data(), m_id.size()),
                                    Attr(CKA_LABEL, m_strLabel.data(), m_strLabel.size())});
      if (certs.empty())
        certs = m_session->Find({Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_ID, m_id.data(), m_id.size())});
      if (certs.empty() || !m_session->Attribute(certs.front(), CKA_VALUE, out) || out.empty()) return NTE_NOT_FOUND;
      return S_OK;
    });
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
    HRESULT hr = WithPrivateKey([&](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE priv) -> HRESULT {
      CK_RV rv = m_session->Note(f->C_SignInit(h, &mech, priv));
      if (rv != CKR_OK) return FromRv(rv);
      CK_ULONG n = 0;
      rv = m_session->Note(f->C_Sign(h, input.data(), static_cast<CK_ULONG>(input.size()), nullptr, &n));
      if (rv != CKR_OK) return FromRv(rv);
      signature.resize(n);
      rv = m_session->Note(f->C_Sign(h, input.data(), static_cast<CK_ULONG>(input.size()), signature.data(), &n));
      if (rv != CKR_OK) return FromRv(rv);
      signature.resize(n);
      return S_OK;
    });
    if (FAILED(hr)) return hr;
    if (IsSm2() && signature.size() != 64) return NormalizeResultCode(ERROR_INVALID_DATA);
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
    return WithPrivateKey([&](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE priv) -> HRESULT {
      CK_RV rv = m_session->Note(f->C_DecryptInit(h, &mech, priv));
      if (rv != CKR_OK) return FromRv(rv);
      CK_ULONG n = static_cast<CK_ULONG>(input.size());
      plain.resize(n);
      rv = m_session->Note(f->C_Decrypt(h, input.data(), static_cast<CK_ULONG>(input.size()), plain.data(), &n));
      if (rv != CKR_OK) {
        plain.clear();
        return FromRv(rv);
      }
      plain.resize(n);
      return S_OK;
    });
  }

 private:
  // Runs call(functions, session, private key) on the logged-in session.
  template <class Call>
  HRESULT WithPrivateKey(Call call) {
    return m_session->Run(true, [&]() -> HRESULT {
      CK_OBJECT_HANDLE priv;
      HRESULT hr = PrivateKey(priv);
      return FAILED(hr) ? hr : call(m_session->F(), m_session->Handle(), priv);
    });
  }

  // The private half of the pair, found once per session (after its login).
  HRESULT PrivateKey(CK_OBJECT_HANDLE& out) {
    TokenPair* pair = m_session->Pair(m_strLabel, m_dwKeySpec);
    if (pair && pair->id != m_id) pair = nullptr;
    if (pair && pair->privateKey != CK_INVALID_HANDLE) {
      out = pair->privateKey;
      return S_OK;
    }
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    auto keys = m_session->Find({Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_ID, m_id.data(), m_id.size()),
                                 Attr(CKA_LABEL, m_strLabel.data(), m_strLabel.size())});
    if (keys.empty()) {
      // The public half is there: a token logged out behind this session
      // hides the private one, so the session is not to be trusted.
      m_session->Fault();
      return NTE_NO_KEY;
    }
    out = keys.front();
    if (pair) pair->privateKey = out;
    return S_OK;
  }

  std::shared_ptr<TokenSession> m_session;
  std::string m_strLabel;
  DWORD m_dwKeySpec;
  Bytes m_id;
};

class TokenBackend final : public ProviderBackend {
 public:
  explicit TokenBackend(std::shared_ptr<TokenSession> session) : m_session(std::move(session)) {}

  HRESULT EnumContainers(std::vector<std::string>& names) override {
    names.clear();
    return m_session->Run(false, [&]() -> HRESULT {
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
    });
  }

  HRESULT CheckContainer(const std::string& container) override {
    return m_session->Run(false, [&]() -> HRESULT { return m_session->Pairs(container) ? S_OK : NTE_BAD_KEYSET; });
  }

  HRESULT OpenKey(const std::string& container, DWORD dwKeySpec, std::unique_ptr<BackendKey>& key) override {
    return m_session->Run(false, [&]() -> HRESULT {
      TokenPair* pair = m_session->Pair(container, dwKeySpec);
      if (!pair) return NTE_NO_KEY;
      if (!pair->pub) {
        EvpPkeyPtr pub = PublicKeyOf(*m_session, pair->publicKey);
        if (!pub) return NTE_BAD_KEY;
        pair->pub.reset(pub.release(), EVP_PKEY_free);
      }
      EVP_PKEY_up_ref(pair->pub.get());
      key = std::make_unique<TokenKey>(m_session, container, dwKeySpec, pair->id, EvpPkeyPtr(pair->pub.get()));
      return S_OK;
    });
  }

  HRESULT Login(DWORD, const SecureBytes& pin) override { return m_session->Login(pin.data(), pin.size()); }

 private:
  std::shared_ptr<TokenSession> m_session;
};

}  // namespace

void ForgetTokenPins() { AcceptedPins::Get().ForgetAll(); }

bool LoadPkcs11Module(const std::string& strPath, Pkcs11ModuleLoad& load) {
  struct Loaded {
    void* dl = nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
  };
  // Never unloaded: sessions and handles of the module live as long as the process.
  static std::mutex* const pMutex = new std::mutex;
  static auto* const pModules = new std::map<std::string, Loaded>;
  load = Pkcs11ModuleLoad();
  std::lock_guard<std::mutex> lock(*pMutex);
  Loaded& module = (*pModules)[strPath];
  if (!module.f) {
    if (!module.dl) module.dl = ::dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module.dl) {
      const char* pszError = ::dlerror();
      load.strLoadError = pszError ? pszError : "dlopen failed";
      pModules->erase(strPath);
      return false;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module.dl, "C_GetFunctionList"));
    if (!getList) {
      load.bNoFunctionList = true;
      return false;
    }
    CK_FUNCTION_LIST_PTR f = nullptr;
    load.rv = getList(&f);
    if (load.rv != CKR_OK || !f) {
      if (load.rv == CKR_OK) load.rv = CKR_GENERAL_ERROR;
      return false;
    }
    module.f = f;
  }
  // Asked each time a session is to be opened: answered at once when the
  // module is initialised, and initialises it again when a caller outside
  // this table finalised it.
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = module.f->C_Initialize(&args);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    load.rv = rv;
    return false;
  }
  load.pFunctions = module.f;
  return true;
}

std::shared_ptr<void> HoldTokenSession(const std::string& strProvider) {
  ProviderInfo info;
  if (FAILED(FindProvider(strProvider, info)) || info.kind != ProviderKind::Token) return nullptr;
  return SessionFor(info);
}

HRESULT OpenTokenBackend(const ProviderInfo& info, std::unique_ptr<ProviderBackend>& backend) {
  std::shared_ptr<TokenSession> session = SessionFor(info);
  // The session opens here as a new context's did, and a session kept open
  // is asked whether its token is still there, so a token that is not there
  // fails the acquire, as before.
  TokenSession& s = *session;
  HRESULT hr = s.Run(false, [&s]() -> HRESULT { return s.CheckPresent(); });
  if (FAILED(hr)) return hr;
  backend = std::make_unique<TokenBackend>(std::move(session));
  return S_OK;
}

}  // namespace paxlet
