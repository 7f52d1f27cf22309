// Certificate contexts and the file-backed stores.
#include <dirent.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CertFields.h"
#include "paxlet/CertProperties.h"
#include "paxlet/CryptMsg.h"
#include "paxlet/LastError.h"
#include "paxlet/OpenSslTypes.h"
#include "paxlet/Profile.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"
#include "paxlet/WinCrypt.h"
#include "paxlet/WinReg.h"

namespace paxlet {

namespace {

// Where a persistent store keeps its files; shared by the store and every
// context it handed out, so a context outlives the store handle.
struct StoreLocation {
  std::string strFolder;  // empty for memory stores
  bool bReadOnly = false;
  // The machine's stores are public data every user's chains are built
  // from: folders 0755 and files 0644. A user's own stay private.
  unsigned uFolderMode = 0700;
  unsigned uFileMode = 0600;
};

struct StoreState;

}  // namespace

using ossl::X509NamePtr;

// Extends the public CERT_CONTEXT so a PCCERT_CONTEXT handed to callers can be cast back by Obj.
// It is reference counted through nRefs, which starts at 1 for its creator, and it is deleted when
// CertFreeCertificateContext drops the count to zero.
struct CertObject : CERT_CONTEXT {
  std::atomic<int> nRefs{1};
  // Owns the encoded bytes; pbCertEncoded and every view in fields point into it, so it must not
  // change after construction.
  Bytes der;
  CertFields fields;  // views into der
  // Built on first use: OpenSSL's certificate parse costs far more than
  // reading the fields, and a store is mostly read to choose among many.
  std::once_flag x509Once;
  X509Ptr x509;
  std::once_flag namesOnce;
  X509NamePtr subject;
  X509NamePtr issuer;
  std::string strThumbprint;  // upper-case hexadecimal SHA-1
  // The raw digest, returned as the SHA-1 hash property and compared by the find-by-hash search.
  Bytes sha1;
  CertProperties props;
  // Shared with the store, so property writes and deletes still reach the files after the store
  // handle is closed.
  std::shared_ptr<const StoreLocation> location;
  // Weak, so a context does not keep a closed store's list alive; delete uses it only while the
  // store is still open.
  std::weak_ptr<StoreState> store;
  // A local machine certificate kept in the registry: its key below
  // HKEY_LOCAL_MACHINE, deleted with the certificate.
  std::u16string strRegistryKey;
};

namespace {

// The certificate list shared by a store handle and, weakly, by its contexts. When the last handle
// goes, the destructor releases the store's reference on each certificate.
struct StoreState {
  std::shared_ptr<const StoreLocation> location;
  std::vector<CertObject*> certs;  // sorted by thumbprint; each holds one reference
  ~StoreState() {
    for (CertObject* p : certs) CertFreeCertificateContext(p);
  }
};

// Example: byte 0x3A gives 3A; a 20-byte SHA-1 digest gives 40 characters, the length LoadFolder
// expects in file names.
std::string HexUpper(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

// bFullParse: also build the OpenSSL certificate now and refuse the bytes
// when it cannot be built (bytes from outside). Store files, written by us,
// are only walked.
CertObject* NewCertObject(const BYTE* pb, DWORD cb, bool bFullParse) {
  // The object owns a copy, so the caller's buffer may be freed; the fields are read from that
  // copy.
  auto* obj = new CertObject();
  obj->der.assign(pb, pb + cb);
  // With bFullParse false, the OpenSSL certificate is left for CertContextX509 to build on first
  // use.
  if (!ReadCertFields(obj->der.data(), obj->der.size(), obj->fields) || (bFullParse && !CertContextX509(obj))) {
    delete obj;
    return nullptr;
  }
  // The public CERT_CONTEXT fields are filled only after parsing succeeds, and they point at the
  // owned copy.
  obj->dwCertEncodingType = X509_ASN_ENCODING;
  obj->pbCertEncoded = obj->der.data();
  obj->cbCertEncoded = static_cast<DWORD>(obj->der.size());
  obj->sha1.resize(SHA_DIGEST_LENGTH);
  // The thumbprint is SHA-1 over the exact DER bytes. It is both the sort key of a store's list
  // and the base of its file names.
  SHA1(obj->der.data(), obj->der.size(), obj->sha1.data());
  obj->strThumbprint = HexUpper(obj->sha1.data(), obj->sha1.size());
  return obj;
}

// Casts back to the CertObject that every context created here is.
CertObject* Obj(PCCERT_CONTEXT p) { return static_cast<CertObject*>(const_cast<CERT_CONTEXT*>(p)); }

// Records the code with SetLastError and returns FALSE, so a BOOL function can end in return
// Fail(code). Functions returning pointers call it and then return null themselves.
BOOL Fail(HRESULT code) {
  SetLastError(static_cast<DWORD>(code));
  return FALSE;
}

// Both names are the store folder plus the thumbprint; the certificate and its side file differ
// only in the .cer or .props suffix.
std::string CertPath(const StoreLocation& loc, const std::string& strThumb) {
  return loc.strFolder + "/" + strThumb + ".cer";
}
std::string PropsPath(const StoreLocation& loc, const std::string& strThumb) {
  return loc.strFolder + "/" + strThumb + ".props";
}

// Writes or removes the side file of a certificate in a persistent store.
HRESULT PersistProperties(const StoreLocation& loc, const CertObject& obj) {
  // Memory stores have no folder, so there is nothing to persist.
  if (loc.strFolder.empty()) return S_OK;
  // Empty properties remove the side file instead of writing an empty one.
  if (obj.props.Empty()) return RemoveFile(PropsPath(loc, obj.strThumbprint));
  return WriteFileAtomic(PropsPath(loc, obj.strThumbprint), FormatCertProperties(obj.props), loc.uFileMode);
}

bool ValidStoreName(const std::u16string& name) {
  // Allows only 1 to 64 ASCII letters, digits and underscores, so the name used as a folder holds
  // no path separators or dots.
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_';
  });
}

// Reads every certificate of a store folder; bad files are skipped.
void LoadFolder(StoreState& state) {
  const std::string& folder = state.location->strFolder;
  // The directory handle is closed by closedir whenever the function returns.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    // Matches 40 characters plus .cer only, so side files and the lock file are not read as
    // certificates.
    if (name.size() == 44 && name.compare(40, 4, ".cer") == 0) names.push_back(name.substr(0, 40));
  }
  std::sort(names.begin(), names.end());
  Bytes bytes;
  for (const std::string& thumb : names) {
    // 1u << 20 is the size limit handed to ReadWholeFile; a failed read skips the file.
    if (FAILED(ReadWholeFile(folder + "/" + thumb + ".cer", bytes, 1u << 20))) continue;
    CertObject* obj = NewCertObject(bytes.data(), static_cast<DWORD>(bytes.size()), false);
    if (!obj) {
      TRACE_FAIL("Skip a store file that is not a certificate", CRYPT_E_ASN1_BADTAG, thumb.c_str());
      continue;
    }
    if (obj->strThumbprint != thumb) {
      // A renamed or damaged file: keep the certificate under its real name.
      TRACE_FAIL("Store file name differs from its thumbprint", CRYPT_E_BAD_ENCODE, thumb.c_str());
    }
    Bytes props;
    // The side file is looked up by the file's name, not the computed thumbprint, so a renamed
    // file keeps its own properties. A missing side file leaves the defaults.
    if (SUCCEEDED(ReadWholeFile(folder + "/" + thumb + ".props", props, 64u << 10)) &&
        !ParseCertProperties(std::string(props.begin(), props.end()), obj->props)) {
      TRACE_FAIL("Ignore a damaged property file", CRYPT_E_BAD_ENCODE, thumb.c_str());
      // ParseCertProperties may have filled part of props before failing, so they are reset rather
      // than half-applied.
      obj->props = CertProperties();
    }
    obj->location = state.location;
    // A binary search keeps the list sorted by thumbprint. When LoadFolder runs again on a loaded
    // store, a certificate already listed wins, and the copy just read is released.
    auto pos = std::lower_bound(state.certs.begin(), state.certs.end(), obj->strThumbprint,
                                [](CertObject* a, const std::string& t) { return a->strThumbprint < t; });
    if (pos != state.certs.end() && (*pos)->strThumbprint == obj->strThumbprint) {
      CertFreeCertificateContext(obj);
      continue;
    }
    // The insertion hands the new object's initial reference to the list.
    state.certs.insert(pos, obj);
  }
}

// The certificate inside a serialized store element: property entries of
// {id, 1, length, value}, little-endian, the certificate itself under
// property 32. A SHA-1 property that does not match the certificate makes
// the element invalid.
bool SerializedElementCertificate(const uint8_t* pb, size_t cb, ByteView& der) {
  // Reads a little-endian 32-bit value byte by byte, independent of host byte order and alignment.
  auto u32 = [](const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  };
  ByteView sha1;
  der = ByteView();
  size_t pos = 0;
  while (pos < cb) {
    // Each entry needs a full 12-byte header; a truncated header fails the element.
    if (cb - pos < 12) return false;
    uint32_t id = u32(pb + pos), encoding = u32(pb + pos + 4), length = u32(pb + pos + 8);
    pos += 12;
    // Written as length > cb - pos, not pos + length > cb, so a huge length cannot wrap the sum.
    if (encoding != 1 || length > cb - pos) return false;
    // A later id 3 entry replaces an earlier one.
    if (id == 3) sha1 = ByteView{pb + pos, length};
    if (id == 32) {
      der = ByteView{pb + pos, length};
      pos += length;
      break;  // the certificate ends the element
    }
    pos += length;
  }
  // Fails when no certificate entry was found, when it is empty, or when bytes follow it. Example:
  // one header with id 32, encoding 1, length 5, then 5 bytes, gives pos 17, equal to cb, so it is
  // accepted.
  if (!der.pb || der.cb == 0 || pos != cb) return false;
  // The SHA-1 entry is optional; when present it must be exactly 20 bytes and equal the digest of
  // the certificate bytes.
  if (sha1.pb) {
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(der.pb, der.cb, digest);
    if (sha1.cb != sizeof digest || std::memcmp(digest, sha1.pb, sizeof digest) != 0) return false;
  }
  return true;
}

// The local machine's system stores are also kept in the registry, under
// SOFTWARE\Microsoft\SystemCertificates\<store>\Certificates\<thumbprint>,
// value "Blob" (a serialized element): that is where the CA chain installer
// writes root certificates, and the store reads them from there, beside its
// own files. A certificate in both places is one certificate.
void LoadRegistryCertificates(StoreState& state, const std::string& strStoreName) {
  // strStoreName arrives upper-cased from CertOpenStore.
  const std::u16string keyPath =
      u"SOFTWARE\\Microsoft\\SystemCertificates\\" + Utf8ToUtf16(strStoreName) + u"\\Certificates";
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS) return;
  // The key is closed by RegCloseKey on every exit.
  std::unique_ptr<RegKeyHandle, LSTATUS (*)(HKEY)> key(hKey, RegCloseKey);
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    // cchName is reset on each pass, since RegEnumKeyExW overwrites it with the name's length.
    DWORD cchName = 256;
    LSTATUS status = RegEnumKeyExW(hKey, i, name, &cchName, nullptr, nullptr, nullptr, nullptr);
    // A subkey name too long for the 256-character buffer is skipped, and enumeration goes on with
    // the next index.
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) break;
    const std::u16string subkey = keyPath + u"\\" + name;
    HKEY hEntry = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_READ, &hEntry) != ERROR_SUCCESS) continue;
    std::unique_ptr<RegKeyHandle, LSTATUS (*)(HKEY)> entry(hEntry, RegCloseKey);
    DWORD cbBlob = 0;
    // The first query asks only for the size, so empty or over-1 MiB blobs are skipped before any
    // allocation.
    if (RegQueryValueExW(hEntry, u"Blob", nullptr, nullptr, nullptr, &cbBlob) != ERROR_SUCCESS || cbBlob == 0 ||
        cbBlob > (1u << 20))
      continue;
    Bytes blob(cbBlob);
    // cbBlob is updated to the bytes actually read, and that is what the parser is given.
    if (RegQueryValueExW(hEntry, u"Blob", nullptr, nullptr, blob.data(), &cbBlob) != ERROR_SUCCESS) continue;
    ByteView der;
    CertObject* obj = nullptr;
    if (!SerializedElementCertificate(blob.data(), cbBlob, der) ||
        !(obj = NewCertObject(der.pb, static_cast<DWORD>(der.cb), true))) {
      TRACE_FAIL("Skip a registry certificate that does not parse", CRYPT_E_ASN1_BADTAG, Utf16ToUtf8(name).c_str());
      continue;
    }
    obj->location = state.location;
    // Remembered so that deleting the certificate also deletes this registry key.
    obj->strRegistryKey = subkey;
    auto pos = std::lower_bound(state.certs.begin(), state.certs.end(), obj->strThumbprint,
                                [](CertObject* a, const std::string& t) { return a->strThumbprint < t; });
    // Already loaded from a file: the file copy stays and only gains the registry key, so a delete
    // removes both.
    if (pos != state.certs.end() && (*pos)->strThumbprint == obj->strThumbprint) {
      (*pos)->strRegistryKey = subkey;
      CertFreeCertificateContext(obj);
      continue;
    }
    state.certs.insert(pos, obj);
  }
}

}  // namespace

const x509_st* CertContextX509(PCCERT_CONTEXT pCertContext) {
  if (!pCertContext) return nullptr;
  CertObject* obj = Obj(pCertContext);
  // call_once runs the decode once even with concurrent callers; a failed decode stays null and is
  // not retried.
  std::call_once(obj->x509Once, [obj] { obj->x509 = DecodeCertificate(obj->der.data(), obj->der.size()); });
  return obj->x509.get();
}

// Encodes pCert to DER to build an ordinary context, then installs pCert itself as the cached
// OpenSSL form, taking a reference so the caller keeps its own.
PCCERT_CONTEXT CertContextFromX509(X509* pCert) {
  const Bytes der = pCert ? EncodeCertificate(pCert) : Bytes();
  CertObject* obj = der.empty() ? nullptr : NewCertObject(der.data(), static_cast<DWORD>(der.size()), false);
  if (!obj) {
    Fail(CRYPT_E_ASN1_BADTAG);
    return nullptr;
  }
  // The once flag is still unset on a fresh object, so this lambda always runs, and no later
  // decode replaces pCert.
  std::call_once(obj->x509Once, [obj, pCert] {
    X509_up_ref(pCert);
    obj->x509.reset(pCert);
  });
  return obj;
}

// The returned views point into the context's own bytes and stay valid while the context is
// referenced.
const CertFields* CertContextFields(PCCERT_CONTEXT pCertContext) {
  return pCertContext ? &Obj(pCertContext)->fields : nullptr;
}

const X509_name_st* CertContextName(PCCERT_CONTEXT pCertContext, bool bIssuer) {
  if (!pCertContext) return nullptr;
  CertObject* obj = Obj(pCertContext);
  // Both names are decoded together on the first request; a name that fails or leaves trailing
  // bytes stays null.
  std::call_once(obj->namesOnce, [obj] {
    auto decode = [](const ByteView& v) {
      const unsigned char* p = v.pb;
      X509NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(v.cb)));
      // d2i advances p past what it consumed; anything short of the whole view counts as failure.
      return p == v.pb + v.cb ? std::move(name) : X509NamePtr();
    };
    obj->subject = decode(obj->fields.subject);
    obj->issuer = decode(obj->fields.issuer);
  });
  return bIssuer ? obj->issuer.get() : obj->subject.get();
}

namespace {

// Compares an encoded validity time with a moment: <0 when the time is
// earlier, >0 when later; 0 when it is not a time at all.
int CompareTime(const ByteView& encoded, time_t when) {
  // X509_cmp_time gives -1 when the time is earlier than or equal to the moment, so equality
  // counts as earlier.
  const unsigned char* p = encoded.pb;
  ossl::Asn1TimePtr t(d2i_ASN1_TIME(nullptr, &p, static_cast<long>(encoded.cb)));
  return t ? X509_cmp_time(t.get(), &when) : 0;
}

}  // namespace

// Splits the 64-bit tick count into the low and high DWORDs of FILETIME.
FILETIME FileTimeFromUnix(int64_t seconds) {
  uint64_t ticks = static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Integer division drops any fraction of a second.
int64_t UnixFromFileTime(const FILETIME& time) {
  uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

// A zero last error would read as success, so it becomes E_FAIL; other codes go through
// NormalizeResultCode.
HRESULT LastErrorResult() {
  DWORD dw = GetLastError();
  return dw == 0 ? E_FAIL : NormalizeResultCode(dw);
}

}  // namespace paxlet

using paxlet::CertObject;
using paxlet::StoreLocation;
using paxlet::StoreState;

// An HCERTSTORE points to this. Closing deletes it, which drops the handle's share of the state.
struct CertStoreHandle {
  std::shared_ptr<StoreState> state;
};

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded, DWORD cbCertEncoded) {
  // Only the X509_ASN_ENCODING bit must be set; other bits are ignored.
  if (!pbCertEncoded || cbCertEncoded == 0 || !(dwCertEncodingType & X509_ASN_ENCODING)) {
    paxlet::Fail(E_INVALIDARG);
    return nullptr;
  }
  // Outside bytes get the full parse, so a certificate OpenSSL rejects is refused here with
  // CRYPT_E_ASN1_BADTAG.
  CertObject* obj = paxlet::NewCertObject(pbCertEncoded, cbCertEncoded, true);
  if (!obj) paxlet::Fail(CRYPT_E_ASN1_BADTAG);
  return obj;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  // A relaxed increment is enough, since the caller already holds a reference that keeps the
  // object alive.
  if (pCertContext) paxlet::Obj(pCertContext)->nRefs.fetch_add(1, std::memory_order_relaxed);
  return pCertContext;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (pCertContext) {
    CertObject* obj = paxlet::Obj(pCertContext);
    // acq_rel makes every other holder's writes visible before the last holder deletes; the call
    // returns TRUE even for null.
    if (obj->nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete obj;
  }
  return TRUE;
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData) {
  if (!pCertContext || !pcbData) return paxlet::Fail(E_INVALIDARG);
  const CertObject* obj = paxlet::Obj(pCertContext);
  // Follows the two-call size protocol: a null pvData asks for the size, and a short buffer gets
  // the size back with ERROR_MORE_DATA. Otherwise the data is copied and the size is set to what
  // was written.
  auto copyOut = [&](const void* src, size_t n) -> BOOL {
    if (!pvData) {
      *pcbData = static_cast<DWORD>(n);
      return TRUE;
    }
    if (*pcbData < n) {
      *pcbData = static_cast<DWORD>(n);
      return paxlet::Fail(static_cast<HRESULT>(ERROR_MORE_DATA));
    }
    std::memcpy(pvData, src, n);
    *pcbData = static_cast<DWORD>(n);
    return TRUE;
  };
  switch (dwPropId) {
    case CERT_SHA1_HASH_PROP_ID: return copyOut(obj->sha1.data(), obj->sha1.size());
    case CERT_KEY_IDENTIFIER_PROP_ID:
      if (!obj->fields.bHasSubjectKeyId) return paxlet::Fail(CRYPT_E_NOT_FOUND);
      return copyOut(obj->fields.subjectKeyId.pb, obj->fields.subjectKeyId.cb);
    case CERT_FRIENDLY_NAME_PROP_ID: {
      if (!obj->props.bHasFriendlyName) return paxlet::Fail(CRYPT_E_NOT_FOUND);
      std::u16string text = paxlet::Utf8ToUtf16(obj->props.strFriendlyName);
      // Returned as UTF-16, with the terminator counted in the size.
      return copyOut(text.c_str(), (text.size() + 1) * sizeof(char16_t));
    }
    case CERT_KEY_PROV_INFO_PROP_ID: {
      if (!obj->props.bHasKeyProvInfo) return paxlet::Fail(CRYPT_E_NOT_FOUND);
      std::u16string container = paxlet::Utf8ToUtf16(obj->props.strContainer);
      std::u16string provider = paxlet::Utf8ToUtf16(obj->props.strProvider);
      // One block holds the structure, then both UTF-16 strings with terminators, and its pointers
      // point into the caller's buffer. Example: container ab and provider c need
      // sizeof(CRYPT_KEY_PROV_INFO) plus 5 * 2 bytes.
      size_t need = sizeof(CRYPT_KEY_PROV_INFO) + (container.size() + provider.size() + 2) * sizeof(char16_t);
      if (!pvData) {
        *pcbData = static_cast<DWORD>(need);
        return TRUE;
      }
      if (*pcbData < need) {
        *pcbData = static_cast<DWORD>(need);
        return paxlet::Fail(static_cast<HRESULT>(ERROR_MORE_DATA));
      }
      auto* info = static_cast<CRYPT_KEY_PROV_INFO*>(pvData);
      // The strings start right after the structure, container first and provider second.
      auto* text = reinterpret_cast<char16_t*>(info + 1);
      std::memcpy(text, container.c_str(), (container.size() + 1) * sizeof(char16_t));
      info->pwszContainerName = text;
      text += container.size() + 1;
      std::memcpy(text, provider.c_str(), (provider.size() + 1) * sizeof(char16_t));
      info->pwszProvName = text;
      info->dwProvType = obj->props.dwProvType;
      info->dwFlags = obj->props.dwFlags;
      info->dwKeySpec = obj->props.dwKeySpec;
      *pcbData = static_cast<DWORD>(need);
      return TRUE;
    }
    default: return paxlet::Fail(CRYPT_E_NOT_FOUND);
  }
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD, const void* pvData) {
  if (!pCertContext) return paxlet::Fail(E_INVALIDARG);
  CertObject* obj = paxlet::Obj(pCertContext);
  // A context from a read-only store cannot change properties. A context with no location changes
  // them in memory only.
  if (obj->location && obj->location->bReadOnly) return paxlet::Fail(static_cast<HRESULT>(ERROR_ACCESS_DENIED));
  // Changes are made on a copy, so an invalid value or a failed write leaves the old properties in
  // place.
  paxlet::CertProperties next = obj->props;
  if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
    // A null pvData removes the key information, and the fields below keep their old values.
    next.bHasKeyProvInfo = pvData != nullptr;
    if (pvData) {
      const auto* info = static_cast<const CRYPT_KEY_PROV_INFO*>(pvData);
      if (!info->pwszProvName || !info->pwszContainerName) return paxlet::Fail(E_INVALIDARG);
      next.strProvider = paxlet::Utf16ToUtf8(info->pwszProvName);
      next.strContainer = paxlet::Utf16ToUtf8(info->pwszContainerName);
      next.dwProvType = info->dwProvType;
      next.dwFlags = info->dwFlags;
      next.dwKeySpec = info->dwKeySpec;
    }
  } else if (dwPropId == CERT_FRIENDLY_NAME_PROP_ID) {
    next.bHasFriendlyName = pvData != nullptr;
    next.strFriendlyName = pvData ? paxlet::Utf16ToUtf8(static_cast<LPCWSTR>(pvData)) : std::string();
  } else {
    return paxlet::Fail(E_INVALIDARG);
  }
  // Example: key spec 3, or an empty provider or container name, is rejected before anything is
  // stored.
  if (!paxlet::ValidCertProperties(next)) return paxlet::Fail(E_INVALIDARG);
  std::swap(obj->props, next);
  if (obj->location) {
    // For a persistent store this writes or removes the side file; on failure the second swap
    // restores the previous properties.
    HRESULT hr = paxlet::PersistProperties(*obj->location, *obj);
    if (FAILED(hr)) {
      std::swap(obj->props, next);
      return paxlet::Fail(hr);
    }
  }
  return TRUE;
}

LONG CertVerifyTimeValidity(const FILETIME* pTimeToVerify, PCCERT_CONTEXT pCertContext) {
  const paxlet::CertFields* f = paxlet::CertContextFields(pCertContext);
  // A null context counts as outside its validity.
  if (!f) return 1;
  // A null pTimeToVerify means the current time.
  time_t when = pTimeToVerify ? static_cast<time_t>(paxlet::UnixFromFileTime(*pTimeToVerify)) : time(nullptr);
  // A time that cannot be read leaves the certificate outside its validity.
  int cmpStart = paxlet::CompareTime(f->notBefore, when);
  int cmpEnd = paxlet::CompareTime(f->notAfter, when);
  if (cmpStart == 0 || cmpEnd == 0) return 1;
  // Gives -1 before notBefore, 1 after notAfter and 0 inside. Example: notBefore equal to the
  // moment gives cmpStart -1, so the certificate is already valid.
  if (cmpStart > 0) return -1;
  if (cmpEnd < 0) return 1;
  return 0;
}

HCERTSTORE CertOpenStore(CertStoreProvider lpszStoreProvider, DWORD, HCRYPTPROV_LEGACY, DWORD dwFlags,
                         const void* pvPara) {
  // Memory stores keep this location with an empty folder, and it is dropped when the state is
  // built.
  auto location = std::make_shared<StoreLocation>();
  if (lpszStoreProvider == CERT_STORE_PROV_SYSTEM) {
    // A null name becomes empty and fails the name check.
    std::u16string name = pvPara ? std::u16string(static_cast<LPCWSTR>(pvPara)) : std::u16string();
    if (!paxlet::ValidStoreName(name)) {
      paxlet::Fail(E_INVALIDARG);
      return nullptr;
    }
    std::string folder = paxlet::Utf16ToUtf8(name);
    // Names are upper-cased, so my and MY open the same folder; the check above leaves only ASCII
    // characters for toupper.
    std::transform(folder.begin(), folder.end(), folder.begin(), ::toupper);
    std::string root = (dwFlags & CERT_SYSTEM_STORE_LOCAL_MACHINE) ? paxlet::MachineRoot() + "/stores"
                                                                   : paxlet::ProfileRoot() + "/stores";
    location->strFolder = root + "/" + folder;
    // A read-only open never creates the folder, so a missing folder yields a store with no
    // certificates from files.
    location->bReadOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
    if (dwFlags & CERT_SYSTEM_STORE_LOCAL_MACHINE) {
      location->uFolderMode = 0755;
      location->uFileMode = 0644;
    }
    struct stat st {};
    // A path that exists but is not a directory counts as missing.
    bool exists = ::stat(location->strFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!exists) {
      if (dwFlags & CERT_STORE_OPEN_EXISTING_FLAG) {
        paxlet::Fail(static_cast<HRESULT>(ERROR_FILE_NOT_FOUND));
        return nullptr;
      }
      if (!location->bReadOnly) {
        HRESULT hr = paxlet::MakeDirectories(location->strFolder, location->uFolderMode);
        if (FAILED(hr)) {
          paxlet::Fail(hr);
          return nullptr;
        }
      }
    } else if (!location->bReadOnly && ::access(location->strFolder.c_str(), W_OK) != 0) {
      // A store the user may not change opens only for reading.
      paxlet::Fail(static_cast<HRESULT>(ERROR_ACCESS_DENIED));
      return nullptr;
    }
  } else if (lpszStoreProvider == CERT_STORE_PROV_MSG) {
    // Copies the message's certificates into a new memory store; the store keeps no handle to the
    // message.
    std::vector<paxlet::Bytes> certificates;
    HRESULT hr = paxlet::MessageCertificates(static_cast<HCRYPTMSG>(const_cast<void*>(pvPara)), certificates);
    if (FAILED(hr)) {
      paxlet::Fail(hr);
      return nullptr;
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    for (const paxlet::Bytes& der : certificates) {
      // A certificate OpenSSL cannot read is left out, like a bad store file.
      CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                       CERT_STORE_ADD_USE_EXISTING, nullptr);
    }
    return store;
  } else if (lpszStoreProvider != CERT_STORE_PROV_MEMORY) {
    paxlet::Fail(E_INVALIDARG);
    return nullptr;
  }
  // The handle and its contexts share this state; only persistent stores get a location and are
  // loaded from disk.
  auto state = std::make_shared<StoreState>();
  state->location = location->strFolder.empty() ? nullptr : location;
  if (state->location) {
    paxlet::LoadFolder(*state);
    // Only local machine system stores also read the registry, after the files, so a certificate
    // found in both keeps the file copy.
    if (lpszStoreProvider == CERT_STORE_PROV_SYSTEM && (dwFlags & CERT_SYSTEM_STORE_LOCAL_MACHINE)) {
      std::string name = paxlet::Utf16ToUtf8(static_cast<LPCWSTR>(pvPara));
      std::transform(name.begin(), name.end(), name.begin(), ::toupper);
      paxlet::LoadRegistryCertificates(*state, name);
    }
    // Set after loading so every listed context can find this store when it is deleted.
    for (CertObject* obj : state->certs) obj->store = state;
  }
  return new CertStoreHandle{std::move(state)};
}

HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY, LPCWSTR szSubsystemProtocol) {
  // Opens the current user's system store and creates its folder when it is missing.
  return CertOpenStore(CERT_STORE_PROV_SYSTEM, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                       CERT_SYSTEM_STORE_CURRENT_USER, szSubsystemProtocol);
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD) {
  // Deleting the handle releases its share of the state. Contexts already handed out stay valid
  // and keep the location to reach their files.
  delete hCertStore;
  return TRUE;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
  // Owns the previous context's reference, which is released when the function returns on any
  // path.
  paxlet::CertContextRef prev(pPrevCertContext);
  if (!hCertStore) {
    paxlet::Fail(E_INVALIDARG);
    return nullptr;
  }
  auto& certs = hCertStore->state->certs;
  auto it = certs.begin();
  if (prev) {
    const std::string& thumb = paxlet::Obj(prev.Get())->strThumbprint;
    // Continues after the previous thumbprint rather than by position, so enumeration stays
    // correct when the list changed in between. A deleted previous context still leads to the next
    // larger thumbprint.
    it = std::upper_bound(certs.begin(), certs.end(), thumb,
                          [](const std::string& t, CertObject* a) { return t < a->strThumbprint; });
  }
  if (it == certs.end()) {
    paxlet::Fail(CRYPT_E_NOT_FOUND);
    return nullptr;
  }
  // Returns a new reference; the caller passes it back as pPrevCertContext or frees it.
  return CertDuplicateCertificateContext(*it);
}

BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppStoreContext) {
  if (ppStoreContext) *ppStoreContext = nullptr;
  // Dispositions between CERT_STORE_ADD_NEW and CERT_STORE_ADD_ALWAYS are accepted; any of them
  // other than NEW and USE_EXISTING replaces an existing copy.
  if (!hCertStore || !pCertContext || dwAddDisposition < CERT_STORE_ADD_NEW || dwAddDisposition > CERT_STORE_ADD_ALWAYS)
    return paxlet::Fail(E_INVALIDARG);
  StoreState& state = *hCertStore->state;
  if (state.location && state.location->bReadOnly) return paxlet::Fail(static_cast<HRESULT>(ERROR_ACCESS_DENIED));
  const CertObject* src = paxlet::Obj(pCertContext);
  // The store's lock makes the check below and the write one step for
  // other processes adding to the same store.
  paxlet::FileLock lock;
  if (state.location) {
    HRESULT hr = lock.Acquire(state.location->strFolder + "/.lock");
    if (FAILED(hr)) return paxlet::Fail(hr);
    // The folder is reread only when the certificate file already exists on disk, so the check
    // below sees a certificate another process added.
    if (::access(paxlet::CertPath(*state.location, src->strThumbprint).c_str(), F_OK) == 0) {
      // Perhaps added by another process since the store was read.
      paxlet::LoadFolder(state);
      // Contexts read by the reload get the link back to this store.
      for (CertObject* obj : state.certs) obj->store = hCertStore->state;
    }
  }
  auto pos = std::lower_bound(state.certs.begin(), state.certs.end(), src->strThumbprint,
                              [](CertObject* a, const std::string& t) { return a->strThumbprint < t; });
  bool exists = pos != state.certs.end() && (*pos)->strThumbprint == src->strThumbprint;
  if (exists && dwAddDisposition == CERT_STORE_ADD_NEW) return paxlet::Fail(CRYPT_E_EXISTS);
  // USE_EXISTING returns the stored copy and leaves its properties untouched.
  if (exists && dwAddDisposition == CERT_STORE_ADD_USE_EXISTING) {
    if (ppStoreContext) *ppStoreContext = CertDuplicateCertificateContext(*pos);
    return TRUE;
  }
  // The store keeps its own copy, so later property changes on the caller's context do not reach
  // the store.
  CertObject* copy = paxlet::NewCertObject(src->pbCertEncoded, src->cbCertEncoded, false);
  if (!copy) return paxlet::Fail(E_OUTOFMEMORY);
  copy->props = src->props;
  copy->location = state.location;
  copy->store = hCertStore->state;
  if (state.location) {
    // Side file first: a crash in between leaves at most an unused side file,
    // never a certificate with somebody else's key information.
    HRESULT hr = paxlet::PersistProperties(*state.location, *copy);
    if (SUCCEEDED(hr))
      hr = paxlet::WriteFileAtomic(paxlet::CertPath(*state.location, copy->strThumbprint), copy->der.data(),
                                   copy->der.size(), state.location->uFileMode);
    if (FAILED(hr)) {
      CertFreeCertificateContext(copy);
      return paxlet::Fail(hr);
    }
  }
  // A replace drops the list's reference to the old copy; contexts callers still hold on it stay
  // valid but are no longer listed.
  if (exists) {
    CertFreeCertificateContext(*pos);
    *pos = copy;
  } else {
    state.certs.insert(pos, copy);
  }
  // The caller gets its own reference, separate from the list's.
  if (ppStoreContext) *ppStoreContext = CertDuplicateCertificateContext(copy);
  return TRUE;
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                      DWORD cbCertEncoded, DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext) {
  // Parses fully through CertCreateCertificateContext; the temporary context is released on
  // return, while the store keeps its own copy.
  paxlet::CertContextRef cert(CertCreateCertificateContext(dwCertEncodingType, pbCertEncoded, cbCertEncoded));
  if (!cert) return FALSE;
  return CertAddCertificateContextToStore(hCertStore, cert.Get(), dwAddDisposition, ppCertContext);
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
  // Takes over the caller's reference, so the context is freed even when the delete fails.
  paxlet::CertContextRef cert(pCertContext);
  if (!cert) return paxlet::Fail(E_INVALIDARG);
  CertObject* obj = paxlet::Obj(cert.Get());
  // The store may already be closed; then only the files and the registry are changed.
  std::shared_ptr<StoreState> state = obj->store.lock();
  std::shared_ptr<const StoreLocation> location = obj->location;
  if (!state && !location) return paxlet::Fail(E_INVALIDARG);  // not from a store
  if (location && location->bReadOnly) return paxlet::Fail(static_cast<HRESULT>(ERROR_ACCESS_DENIED));
  // The registry entry goes first, and a key that is already gone is not an error.
  if (!obj->strRegistryKey.empty()) {
    LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, obj->strRegistryKey.c_str());
    if (status != ERROR_SUCCESS && status != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND))
      return paxlet::Fail(NormalizeResultCode(status));
  }
  // A context from a memory store has a store but no location, so it is only removed from the
  // list.
  if (location) {
    // The certificate goes first, so an interrupted delete leaves only a side
    // file that nothing reads.
    HRESULT hr = paxlet::RemoveFile(paxlet::CertPath(*location, obj->strThumbprint));
    // The side file is removed only after the certificate file is.
    if (SUCCEEDED(hr)) hr = paxlet::RemoveFile(paxlet::PropsPath(*location, obj->strThumbprint));
    if (FAILED(hr)) return paxlet::Fail(hr);
  }
  if (state) {
    auto& certs = state->certs;
    // Matches by thumbprint rather than by pointer, so a context that was replaced in the list
    // still removes the current copy.
    auto it =
        std::find_if(certs.begin(), certs.end(), [&](CertObject* a) { return a->strThumbprint == obj->strThumbprint; });
    if (it != certs.end()) {
      CertFreeCertificateContext(*it);
      certs.erase(it);
    }
  }
  return TRUE;
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD, DWORD, DWORD dwFindType, const void* pvFindPara,
                                          PCCERT_CONTEXT pPrevCertContext) {
  // cursor owns the previous context. Each pass hands the enumerator a duplicate, which it
  // consumes, and Reset takes the next context in.
  paxlet::CertContextRef cursor(pPrevCertContext);
  for (;;) {
    cursor.Reset(CertEnumCertificatesInStore(hCertStore, CertDuplicateCertificateContext(cursor.Get())));
    if (!cursor) return nullptr;
    const CertObject* obj = paxlet::Obj(cursor.Get());
    bool match = false;
    switch (dwFindType) {
      case CERT_FIND_ANY: match = true; break;
      case CERT_FIND_SHA1_HASH: {
        // Matches the 20-byte SHA-1 of the encoded certificate.
        const auto* blob = static_cast<const CRYPT_HASH_BLOB*>(pvFindPara);
        match =
            blob && blob->cbData == obj->sha1.size() && std::memcmp(blob->pbData, obj->sha1.data(), blob->cbData) == 0;
        break;
      }
      case CERT_FIND_KEY_IDENTIFIER: {
        const auto* blob = static_cast<const CRYPT_HASH_BLOB*>(pvFindPara);
        const paxlet::ByteView& ski = obj->fields.subjectKeyId;
        // Certificates without a usable subject key identifier never match.
        match = blob && obj->fields.bHasSubjectKeyId && ski.cb == blob->cbData &&
                std::memcmp(ski.pb, blob->pbData, blob->cbData) == 0;
        break;
      }
      case CERT_FIND_EXISTING: {
        // Compares the full encoded bytes, not just thumbprints.
        auto other = static_cast<PCCERT_CONTEXT>(pvFindPara);
        match = other && other->cbCertEncoded == obj->cbCertEncoded &&
                std::memcmp(other->pbCertEncoded, obj->pbCertEncoded, obj->cbCertEncoded) == 0;
        break;
      }
      // An unknown find type fails on the first certificate reached, whereas an empty store
      // returns null with CRYPT_E_NOT_FOUND from the enumerator.
      default: paxlet::Fail(E_INVALIDARG); return nullptr;
    }
    // Detach hands the reference to the caller, who passes it back to continue the search.
    if (match) return cursor.Detach();
  }
}

BOOL CertAddSerializedElementToStore(HCERTSTORE hCertStore, const BYTE* pbElement, DWORD cbElement,
                                     DWORD dwAddDisposition, DWORD, DWORD, DWORD* pdwContextType,
                                     const void** ppvContext) {
  if (ppvContext) *ppvContext = nullptr;
  if (!pbElement || cbElement == 0) return paxlet::Fail(E_INVALIDARG);
  paxlet::ByteView der;
  // A missing certificate entry, trailing bytes or a wrong SHA-1 all give CRYPT_E_BAD_ENCODE.
  if (!paxlet::SerializedElementCertificate(pbElement, cbElement, der)) return paxlet::Fail(CRYPT_E_BAD_ENCODE);
  paxlet::CertContextRef cert(CertCreateCertificateContext(X509_ASN_ENCODING, der.pb, static_cast<DWORD>(der.cb)));
  if (!cert) return FALSE;
  if (pdwContextType) *pdwContextType = CERT_STORE_CERTIFICATE_CONTEXT;
  // Without a store, the parsed context itself is returned, and the caller owns it.
  if (!hCertStore) {
    if (ppvContext) *ppvContext = cert.Detach();
    return TRUE;
  }
  PCCERT_CONTEXT pStored = nullptr;
  // ppvContext is set only after the add succeeds; a failed add has already left pStored null.
  if (!CertAddCertificateContextToStore(hCertStore, cert.Get(), dwAddDisposition, ppvContext ? &pStored : nullptr))
    return FALSE;
  if (ppvContext) *ppvContext = pStored;
  return TRUE;
}
