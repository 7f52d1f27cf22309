// The software provider: key pairs in PEM files under the profile.
#include <dirent.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "ProviderBackend.h"
#include "paxlet/FolderWatch.h"
#include "paxlet/Profile.h"

namespace paxlet {
namespace {

const char* SpecName(DWORD dwKeySpec) { return dwKeySpec == AT_SIGNATURE ? "signature" : "exchange"; }

std::string ProviderFolder(const std::string& strProvider) {
  return ProfileRoot() + "/keys/" + EncodePathComponent(strProvider);
}

std::string ContainerFolder(const std::string& strProvider, const std::string& strContainer) {
  return ProviderFolder(strProvider) + "/" + EncodePathComponent(strContainer);
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class SoftwareKey final : public BackendKey {
 public:
  SoftwareKey(EvpPkeyPtr privateKey, std::string strCertPath)
      : m_privateKey(std::move(privateKey)), m_strCertPath(std::move(strCertPath)) {
    EVP_PKEY_up_ref(m_privateKey.get());
    m_publicKey.reset(m_privateKey.get());
  }

  HRESULT Certificate(Bytes& out) override {
    if (!IsFile(m_strCertPath)) return NTE_NOT_FOUND;
    return ReadWholeFile(m_strCertPath, out, 1u << 20);
  }

  HRESULT SignDigest(const EVP_MD* md, const Bytes& digest, Bytes& signature) override {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(m_privateKey.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) return NTE_BAD_KEY;
    bool sm2 = IsSm2();
    if (!sm2 && (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
                 EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0))
      return NTE_BAD_ALGID;
    size_t cb = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &cb, digest.data(), digest.size()) <= 0) return NTE_BAD_HASH;
    Bytes sig(cb);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &cb, digest.data(), digest.size()) <= 0) return NTE_BAD_HASH;
    sig.resize(cb);
    if (sm2) return Sm2DerToRaw(sig.data(), sig.size(), signature);
    signature = std::move(sig);
    return S_OK;
  }

  HRESULT Decrypt(const uint8_t* pb, size_t cb, SecureBytes& plain) override {
    Bytes input;
    bool sm2 = IsSm2();
    if (sm2) {
      HRESULT hr = Sm2CipherToDer(pb, cb, input);
      if (FAILED(hr)) return hr;
    } else {
      input.assign(pb, pb + cb);
    }
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(m_privateKey.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0) return NTE_BAD_KEY;
    if (!sm2 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) return NTE_BAD_KEY;
    size_t n = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, input.data(), input.size()) <= 0) return NTE_BAD_DATA;
    plain.resize(n);
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &n, input.data(), input.size()) <= 0) {
      plain.clear();
      return NTE_BAD_DATA;
    }
    plain.resize(n);
    return S_OK;
  }

 private:
  EvpPkeyPtr m_privateKey;
  std::string m_strCertPath;
};

// Parsed private keys, by file, while the file stays the same (device,
// inode, size, modification and change times). Parsing a PEM key costs far
// more than an RSA or SM2 signature, and the agent opens the provider for
// every operation; a replaced or rewritten file is parsed afresh.
struct KeyFileIdentity {
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime;
  timespec ctime;
  bool operator==(const KeyFileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

KeyFileIdentity IdentityOf(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

constexpr size_t kMaxCachedKeys = 32;
std::mutex g_keyCacheMutex;
std::map<std::string, std::pair<KeyFileIdentity, EvpPkeyPtr>> g_keyCache;

EvpPkeyPtr CachedKey(const std::string& path, const struct stat& st) {
  std::lock_guard<std::mutex> lock(g_keyCacheMutex);
  auto it = g_keyCache.find(path);
  if (it == g_keyCache.end() || !(it->second.first == IdentityOf(st))) return nullptr;
  EVP_PKEY_up_ref(it->second.second.get());
  return EvpPkeyPtr(it->second.second.get());
}

void RememberKey(const std::string& path, const struct stat& st, EVP_PKEY* pkey) {
  std::lock_guard<std::mutex> lock(g_keyCacheMutex);
  if (g_keyCache.size() >= kMaxCachedKeys && !g_keyCache.count(path)) g_keyCache.clear();
  EVP_PKEY_up_ref(pkey);
  g_keyCache[path] = {IdentityOf(st), EvpPkeyPtr(pkey)};
}

class SoftwareBackend final : public ProviderBackend {
 public:
  explicit SoftwareBackend(std::string strProvider) : m_strProvider(std::move(strProvider)) {}

  HRESULT EnumContainers(std::vector<std::string>& names) override {
    names.clear();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(ProviderFolder(m_strProvider).c_str()), ::closedir);
    if (!dir) return S_OK;  // no keys yet
    while (dirent* e = ::readdir(dir.get())) {
      std::string encoded = e->d_name, name;
      if (encoded == "." || encoded == ".." || !DecodePathComponent(encoded, name)) continue;
      if (SUCCEEDED(CheckContainer(name))) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return S_OK;
  }

  HRESULT CheckContainer(const std::string& container) override {
    std::string folder = ContainerFolder(m_strProvider, container);
    if (container.empty()) return NTE_BAD_KEYSET;
    if (IsFile(folder + "/exchange.pem") || IsFile(folder + "/signature.pem")) return S_OK;
    return NTE_BAD_KEYSET;
  }

  HRESULT OpenKey(const std::string& container, DWORD dwKeySpec, std::unique_ptr<BackendKey>& key) override {
    if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return NTE_BAD_KEY;
    std::string stem = ContainerFolder(m_strProvider, container) + "/" + SpecName(dwKeySpec);
    struct stat st {};
    if (::stat((stem + ".pem").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return NTE_NO_KEY;
    EvpPkeyPtr pkey = CachedKey(stem + ".pem", st);
    if (!pkey) {
      SecureBytes pem;
      if (FAILED(ReadWholeFile(stem + ".pem", pem, 1u << 20))) return NTE_NO_KEY;
      BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
      pkey.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
      if (!pkey) return NTE_BAD_KEY;
      RememberKey(stem + ".pem", st, pkey.get());
    }
    key = std::make_unique<SoftwareKey>(std::move(pkey), stem + ".cer");
    return S_OK;
  }

  HRESULT Login(DWORD, const SecureBytes&) override {
    // Software keys are guarded by their files' permissions; there is no PIN
    // to check, and pretending to accept one would mislead the caller.
    return NTE_BAD_TYPE;
  }

 private:
  std::string m_strProvider;
};

// The key folders under an inotify watch: keys/, each provider's folder and
// each container's. Any event there, a new providers.ini or another profile
// moves the stamp and the watch is set up afresh, so folders made since are
// watched too. Each folder is watched before it is listed: one made after
// the listing shows as an event.
class KeyFoldersWatch {
 public:
  uint64_t Stamp(const std::string& root, uint64_t ulListGeneration) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (root != m_strRoot || ulListGeneration != m_ulListGeneration || !m_watch.Active() || m_watch.Drain()) {
      ++m_ulStamp;
      m_strRoot = root;
      m_ulListGeneration = ulListGeneration;
      if (!Watch()) return 0;
    }
    return m_ulStamp;
  }

 private:
  static constexpr uint32_t kEvents =
      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB;
  // A profile with more containers than this is walked every time.
  static constexpr size_t kMaxFolders = 512;

  bool Watch() {
    const std::string keys = m_strRoot + "/keys";
    if (!m_watch.Start() || !m_watch.Add(keys, kEvents)) return false;
    size_t nFolders = 1;
    for (const std::string& provider : Subfolders(keys)) {
      if (++nFolders > kMaxFolders || !m_watch.Add(provider, kEvents)) break;
      for (const std::string& container : Subfolders(provider))
        if (++nFolders > kMaxFolders || !m_watch.Add(container, kEvents)) break;
    }
    if (nFolders > kMaxFolders) m_watch.Stop();
    return m_watch.Active();
  }

  // Folders in a folder, links to folders included (the provider follows
  // them); names starting with '.' are never containers.
  static std::vector<std::string> Subfolders(const std::string& folder) {
    std::vector<std::string> found;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return found;
    while (dirent* e = ::readdir(dir.get())) {
      if (e->d_name[0] == '.') continue;
      std::string path = folder + "/" + e->d_name;
      struct stat st {};
      if (e->d_type == DT_DIR || (e->d_type != DT_REG && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        found.push_back(std::move(path));
    }
    return found;
  }

  std::mutex m_mutex;
  FolderWatch m_watch;
  std::string m_strRoot;
  uint64_t m_ulListGeneration = 0;
  uint64_t m_ulStamp = 0;
};

}  // namespace

uint64_t ContainersStamp(const std::vector<std::string>& providers) {
  const std::vector<ProviderInfo> installed = InstalledProviders();
  const uint64_t ulListGeneration = ProviderListGeneration();
  for (const std::string& name : providers) {
    auto it = std::find_if(installed.begin(), installed.end(),
                           [&](const ProviderInfo& info) { return info.strName == name; });
    if (it != installed.end() && it->kind != ProviderKind::Software) return 0;
  }
  // Kept for the life of the process: exit handlers may still acquire.
  static auto* const s_pWatch = new KeyFoldersWatch;
  return s_pWatch->Stamp(ProfileRoot(), ulListGeneration);
}

HRESULT OpenSoftwareBackend(const ProviderInfo& info, std::unique_ptr<ProviderBackend>& backend) {
  backend = std::make_unique<SoftwareBackend>(info.strName);
  return S_OK;
}

namespace {

// The folder of a software provider's container; token providers keep their
// keys themselves.
HRESULT SoftwareContainerFolder(const std::string& strProvider, const std::string& strContainer, std::string& folder) {
  ProviderInfo info;
  HRESULT hr = FindProvider(strProvider, info);
  if (FAILED(hr)) return hr;
  if (info.kind != ProviderKind::Software) return E_NOTIMPL;
  folder = ContainerFolder(strProvider, strContainer);
  return S_OK;
}

// Every change to a provider's containers happens under the provider's lock
// file, so a check ("the container is free") and the write that relies on it
// are one step for other processes. Container folders are encoded names,
// which never start with '.', so the lock file is never taken for one.
HRESULT LockProvider(const std::string& strProvider, FileLock& lock) {
  std::string folder = ProviderFolder(strProvider);
  HRESULT hr = MakeDirectories(folder, 0700);
  if (FAILED(hr)) return hr;
  return lock.Acquire(folder + "/.lock");
}

HRESULT WriteContainerCertificate(const std::string& folder, DWORD dwKeySpec, const Bytes* pCertificate) {
  std::string path = folder + "/" + SpecName(dwKeySpec) + ".cer";
  if (!pCertificate) return RemoveFile(path);
  if (!DecodeCertificate(pCertificate->data(), pCertificate->size())) return CRYPT_E_ASN1_BADTAG;
  HRESULT hr = MakeDirectories(folder, 0700);
  if (FAILED(hr)) return hr;
  return WriteFileAtomic(path, pCertificate->data(), pCertificate->size(), 0600);
}

// True when the key file holds the same key pair as pKey (same public key).
bool SameKeyPair(const std::string& strKeyFile, EVP_PKEY* pKey) {
  SecureBytes pem;
  if (FAILED(ReadWholeFile(strKeyFile, pem, 1u << 20))) return false;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EvpPkeyPtr held(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  return held && EVP_PKEY_eq(held.get(), pKey) == 1;
}

}  // namespace

HRESULT ImportKeyPair(const std::string& strProvider, const std::string& strContainer, DWORD dwKeySpec,
                      EVP_PKEY* pPrivateKey, const Bytes* pCertificate, bool bReplace) {
  if (strContainer.empty() || strContainer.size() > 259 || !pPrivateKey ||
      (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE))
    return E_INVALIDARG;
  if (!EVP_PKEY_is_a(pPrivateKey, "RSA") && !IsSm2Key(pPrivateKey)) return NTE_BAD_ALGID;
  std::string folder;
  HRESULT hr = SoftwareContainerFolder(strProvider, strContainer, folder);
  if (FAILED(hr)) return hr;
  FileLock lock;
  hr = LockProvider(strProvider, lock);
  if (FAILED(hr)) return hr;
  // Nothing of an import that was killed half-way stays readable here.
  RemoveStaleTemporaries(folder);
  std::string stem = folder + "/" + SpecName(dwKeySpec);
  // The same key pair again (an import that was cut off before its
  // certificate reached the store, run once more) is no conflict.
  bool bHeld = !bReplace && IsFile(stem + ".pem");
  if (bHeld && !SameKeyPair(stem + ".pem", pPrivateKey)) return NTE_EXISTS;
  if (bHeld) {
    // The key stays; a certificate given now joins it, one kept already stays.
    hr = pCertificate ? WriteContainerCertificate(folder, dwKeySpec, pCertificate) : S_OK;
    return FAILED(hr) ? hr : S_FALSE;
  }
  hr = MakeDirectories(folder, 0700);
  if (FAILED(hr)) return hr;
  // The certificate goes first: the pair becomes visible with its key file.
  hr = WriteContainerCertificate(folder, dwKeySpec, pCertificate);
  if (FAILED(hr)) return hr;
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), pPrivateKey, nullptr, nullptr, 0, nullptr, nullptr))
    return NTE_BAD_KEY;
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return WriteFileAtomic(stem + ".pem", reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(n), 0600);
}

HRESULT DeleteKeyPair(const std::string& strProvider, const std::string& strContainer, DWORD dwKeySpec) {
  std::string folder;
  HRESULT hr = SoftwareContainerFolder(strProvider, strContainer, folder);
  if (FAILED(hr)) return hr;
  FileLock lock;
  hr = LockProvider(strProvider, lock);
  if (FAILED(hr)) return hr;
  std::string stem = folder + "/" + SpecName(dwKeySpec);
  hr = RemoveFile(stem + ".pem");
  if (SUCCEEDED(hr)) hr = RemoveFile(stem + ".cer");
  if (SUCCEEDED(hr)) ::rmdir(folder.c_str());  // only succeeds once empty
  return hr;
}

HRESULT SetContainerCertificate(const std::string& strProvider, const std::string& strContainer, DWORD dwKeySpec,
                                const Bytes* pCertificate) {
  std::string folder;
  HRESULT hr = SoftwareContainerFolder(strProvider, strContainer, folder);
  if (FAILED(hr)) return hr;
  FileLock lock;
  hr = LockProvider(strProvider, lock);
  if (FAILED(hr)) return hr;
  return WriteContainerCertificate(folder, dwKeySpec, pCertificate);
}

}  // namespace paxlet
