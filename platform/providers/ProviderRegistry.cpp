/*
 * Builds the provider list: four built-in software names, then the sections of the profile's
 * providers.ini, parsed into ProviderInfo entries and cached under one mutex by the file's stat
 * identity. A generation counter moves whenever that cached parse is replaced or dropped, so
 * holders of derived data can tell it is stale. InstalledProviders and FindProvider read through
 * the cache. SaveProvider rereads under a lock file, merges one entry and rewrites the whole file
 * with FormatProvidersIni, so parsing and formatting must stay in step for entries to survive a
 * save.
 */
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "ProviderBackend.h"
#include "paxlet/Profile.h"
#include "paxlet/Providers.h"
#include "paxlet/Trace.h"
#include "paxlet/WinCrypt.h"

namespace paxlet {

const char* const kDefaultSoftwareProvider = "Paxlet Software Provider";

namespace {

// The system's own software provider, and the three software provider names
// that pages and the verification code ask for by name. They all keep keys
// in files; only their names differ.
std::vector<ProviderInfo> BuiltInProviders() {
  // Rebuilt on every call. These names are reserved: the parser skips sections that reuse them and
  // SaveProvider refuses them.
  std::vector<ProviderInfo> list;
  auto add = [&](const char* name, DWORD type) {
    ProviderInfo info;
    info.strName = name;
    info.dwType = type;
    info.bBuiltIn = true;
    list.push_back(info);
  };
  add(kDefaultSoftwareProvider, PROV_RSA_FULL);
  add("Microsoft Base Cryptographic Provider v1.0", PROV_RSA_FULL);
  add("Microsoft Enhanced Cryptographic Provider v1.0", PROV_RSA_FULL);
  add("Microsoft Enhanced RSA and AES Cryptographic Provider", PROV_RSA_AES);
  return list;
}

// Only spaces, tabs and CR count as blank, so " a b\r" gives "a b" and an all-blank string gives
// "".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool ParseDword(const std::string& text, DWORD& out) {
  // At most nine digits, so stoul cannot exceed a 32-bit DWORD (999999999 fits). Signs, spaces,
  // hex and empty text fail, and out is then left untouched.
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
  out = static_cast<DWORD>(std::stoul(text));
  return true;
}

}  // namespace

bool ValidProviderName(const std::string& strName) {
  // A name with a leading or trailing space would not read back the same, because the parser trims
  // section names. A line break or bracket would split or end the header line.
  if (strName.empty() || strName.size() > 259) return false;
  if (strName.front() == ' ' || strName.back() == ' ') return false;
  return std::none_of(strName.begin(), strName.end(), [](char c) {
    return c == '[' || c == ']' || c == '\n' || c == '\r' || c == '\0' || c == '/' || c == ';' || c == '#';
  });
}

std::vector<ProviderInfo> ParseProvidersIni(const std::string& text, std::vector<std::string>* pWarnings) {
  std::vector<ProviderInfo> list;
  auto warn = [&](int line, const std::string& what) {
    if (pWarnings) pWarnings->push_back("providers.ini line " + std::to_string(line) + ": " + what);
  };
  ProviderInfo current;
  bool inSection = false, skipSection = false;
  bool haveModule = false;
  int sectionLine = 0;
  // Runs at each new header and once at the end of the text. Skipped sections are dropped, as are
  // token sections without a non-empty module. A software section needs only its header, and the
  // rest keeps ProviderInfo's defaults.
  auto finish = [&]() {
    if (!inSection || skipSection) return;
    if (current.kind == ProviderKind::Token && !haveModule) {
      warn(sectionLine, "token provider \"" + current.strName + "\" has no module; skipped");
      return;
    }
    list.push_back(current);
  };
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0;
  while (std::getline(in, raw)) {
    ++lineNo;
    std::string line = Trim(raw);
    // Comments are recognized only at the start of a trimmed line, so "module=a ; b" keeps "a ; b"
    // as the value.
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      finish();
      current = ProviderInfo();
      haveModule = false;
      inSection = true;
      skipSection = false;
      sectionLine = lineNo;
      // A header without ']' still opens a section, so its settings are swallowed silently instead
      // of being warned about as outside a section.
      if (line.back() != ']') {
        warn(lineNo, "section header without ']'; section skipped");
        skipSection = true;
        continue;
      }
      current.strName = Trim(line.substr(1, line.size() - 2));
      if (!ValidProviderName(current.strName)) {
        warn(lineNo, "bad provider name; section skipped");
        skipSection = true;
      } else {
        // Checked against sections already accepted and the built-in names, so the first
        // definition wins and later ones are skipped whole.
        bool duplicate =
            std::any_of(list.begin(), list.end(), [&](const ProviderInfo& p) { return p.strName == current.strName; });
        for (const ProviderInfo& b : BuiltInProviders()) duplicate = duplicate || b.strName == current.strName;
        if (duplicate) {
          warn(lineNo, "provider \"" + current.strName + "\" is already defined; section skipped");
          skipSection = true;
        }
      }
      continue;
    }
    if (!inSection) {
      warn(lineNo, "setting outside a section; ignored");
      continue;
    }
    if (skipSection) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      warn(lineNo, "line without '='; ignored");
      continue;
    }
    // Split at the first '=', so "module=/x=y" gives key "module" and value "/x=y".
    std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    if (key == "kind") {
      if (value == "software") current.kind = ProviderKind::Software;
      else if (value == "token") current.kind = ProviderKind::Token;
      else {
        warn(lineNo, "unknown kind \"" + value + "\"; section skipped");
        skipSection = true;
      }
    } else if (key == "type") {
      if (!ParseDword(value, current.dwType) || current.dwType == 0) {
        warn(lineNo, "bad type; section skipped");
        skipSection = true;
      }
    } else if (key == "impl") {
      // An unknown impl only warns: the section stays and dwImpType keeps its earlier value.
      if (value == "hardware") current.dwImpType = CRYPT_IMPL_HARDWARE;
      else if (value == "software") current.dwImpType = CRYPT_IMPL_SOFTWARE;
      else if (value == "removable") current.dwImpType = CRYPT_IMPL_REMOVABLE | CRYPT_IMPL_HARDWARE;
      else warn(lineNo, "unknown impl \"" + value + "\"; ignored");
    } else if (key == "module") {
      current.strModule = value;
      // A later empty "module=" clears haveModule, so finish drops a token section whose last
      // module line is empty.
      haveModule = !value.empty();
    } else if (key == "token") {
      current.strTokenLabel = value;
    } else if (key == "login") {
      if (value == "auto") current.login = TokenLogin::Auto;
      else if (value == "protected") current.login = TokenLogin::Protected;
      else if (value == "marker") current.login = TokenLogin::Marker;
      else warn(lineNo, "unknown login \"" + value + "\"; ignored");
    } else {
      warn(lineNo, "unknown key \"" + key + "\"; ignored");
    }
  }
  finish();
  return list;
}

std::string FormatProvidersIni(const std::vector<ProviderInfo>& providers) {
  // Starts with ';', so the parser reads this header line as a comment.
  std::string out = "; Cryptographic providers of this profile (see docs/certificates.md).\n";
  for (const ProviderInfo& p : providers) {
    // Built-in entries are never written, matching the parser's refusal to define them.
    if (p.bBuiltIn) continue;
    out += "\n[" + p.strName + "]\n";
    out += std::string("kind=") + (p.kind == ProviderKind::Token ? "token" : "software") + "\n";
    out += "type=" + std::to_string(p.dwType) + "\n";
    // Removable is tested first because the parser stores "removable" as REMOVABLE|HARDWARE;
    // testing hardware first would turn it into "hardware" on the next read.
    const char* impl = (p.dwImpType & CRYPT_IMPL_REMOVABLE)  ? "removable"
                       : (p.dwImpType & CRYPT_IMPL_HARDWARE) ? "hardware"
                                                             : "software";
    out += std::string("impl=") + impl + "\n";
    if (!p.strModule.empty()) out += "module=" + p.strModule + "\n";
    if (!p.strTokenLabel.empty()) out += "token=" + p.strTokenLabel + "\n";
    // Auto is left out, so on reading back, login keeps ProviderInfo's default.
    if (p.login != TokenLogin::Auto)
      out += std::string("login=") + (p.login == TokenLogin::Protected ? "protected" : "marker") + "\n";
  }
  return out;
}

namespace {

// providers.ini as last parsed, with what identifies that version of the
// file: every provider acquisition asks for the list, and the file changes
// only by an atomic rename (a new inode) or an edit (a new change time).
struct ParsedProvidersIni {
  std::string strPath;
  dev_t dev = 0;
  ino_t ino = 0;
  // -1 means no identity is recorded, so Matches fails and the next call parses again; see the
  // post-read check below.
  off_t size = -1;
  timespec mtime{};
  timespec ctime{};
  std::vector<ProviderInfo> list;
  std::vector<std::string> warnings;

  // Change time catches a rewrite that keeps size and modification time, such as one that resets
  // the mtime.
  bool Matches(const std::string& path, const struct stat& st) const {
    return size >= 0 && strPath == path && dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
           mtime.tv_sec == st.st_mtim.tv_sec && mtime.tv_nsec == st.st_mtim.tv_nsec &&
           ctime.tv_sec == st.st_ctim.tv_sec && ctime.tv_nsec == st.st_ctim.tv_nsec;
  }
};

// The parsed file and a number that moves each time it is replaced, so a
// caller that kept something derived from the list can tell it is stale.
struct ProviderListCache {
  std::mutex mutex;
  ParsedProvidersIni parsed;
  uint64_t generation = 1;
};

ProviderListCache& ListCache() {
  // Kept for the life of the process: exit handlers may still acquire.
  static auto* const s_pCache = new ProviderListCache;
  return *s_pCache;
}

std::vector<ProviderInfo> ProfileProviders(std::vector<std::string>* pWarnings) {
  ProviderListCache& cache = ListCache();
  ParsedProvidersIni& cached = cache.parsed;
  const std::string strPath = ProfileRoot() + "/providers.ini";
  struct stat st {};
  // The cache is cleared and the generation moved only if something is held. Repeated calls while
  // the file is absent then leave the generation alone. The list is tested too, because an
  // unconfirmed parse has an empty path.
  if (::stat(strPath.c_str(), &st) != 0) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (!cached.strPath.empty() || !cached.list.empty() || !cached.warnings.empty()) {
      cached = ParsedProvidersIni();
      ++cache.generation;
    }
    return {};
  }
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (!cached.Matches(strPath, st)) {
    Bytes text;
    // The read is capped at 1 MiB. A failure drops the cache and yields no profile providers.
    if (FAILED(ReadWholeFile(strPath, text, 1u << 20))) {
      cached = ParsedProvidersIni();
      ++cache.generation;
      return {};
    }
    ParsedProvidersIni parsed;
    parsed.list = ParseProvidersIni(std::string(text.begin(), text.end()), &parsed.warnings);
    // Kept only if the file did not change while it was read.
    struct stat after {};
    // If the file moved during the read, the parse still serves this call, but with size -1 and an
    // empty path, so the next call reads again.
    if (::stat(strPath.c_str(), &after) == 0 && after.st_ino == st.st_ino && after.st_size == st.st_size &&
        after.st_mtim.tv_sec == st.st_mtim.tv_sec && after.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
        static_cast<off_t>(text.size()) == st.st_size) {
      parsed.strPath = strPath;
      parsed.dev = st.st_dev;
      parsed.ino = st.st_ino;
      parsed.size = st.st_size;
      parsed.mtime = st.st_mtim;
      parsed.ctime = st.st_ctim;
    }
    cached = std::move(parsed);
    // Every reparse moves the generation, even when the new content is identical.
    ++cache.generation;
  }
  // Warnings are traced on every call, cache hits included.
  for (const std::string& w : cached.warnings) {
    TRACE_FAIL("Skip a providers.ini entry", NTE_PROV_TYPE_NOT_DEF, w.c_str());
  }
  if (pWarnings) pWarnings->insert(pWarnings->end(), cached.warnings.begin(), cached.warnings.end());
  // A copy is returned, so callers never touch the cache once the lock is released.
  return cached.list;
}

}  // namespace

// Reflects the last ProfileProviders call, not the file on disk: the counter moves only when that
// function reparses or drops the cache.
uint64_t ProviderListGeneration() {
  ProviderListCache& cache = ListCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.generation;
}

std::vector<ProviderInfo> InstalledProviders(std::vector<std::string>* pWarnings) {
  // Built-ins come first, so FindProvider's first match prefers them. Profile entries cannot share
  // their names anyway.
  std::vector<ProviderInfo> list = BuiltInProviders();
  std::vector<ProviderInfo> more = ProfileProviders(pWarnings);
  list.insert(list.end(), more.begin(), more.end());
  return list;
}

HRESULT FindProvider(const std::string& strName, ProviderInfo& info) {
  for (const ProviderInfo& p : InstalledProviders()) {
    if (p.strName == strName) {
      info = p;
      return S_OK;
    }
  }
  return NTE_KEYSET_NOT_DEF;
}

HRESULT SaveProvider(const ProviderInfo& info) {
  // Name checks run before any directory is made or lock taken.
  if (!ValidProviderName(info.strName)) return E_INVALIDARG;
  for (const ProviderInfo& b : BuiltInProviders())
    if (b.strName == info.strName) return NTE_EXISTS;
  HRESULT hr = MakeDirectories(ProfileRoot(), 0700);
  if (FAILED(hr)) return hr;
  // Read, change and write back under one lock: two writers that both read
  // the old file would each drop the other's entry.
  FileLock lock;
  hr = lock.Acquire(ProfileRoot() + "/.providers.lock");
  if (FAILED(hr)) return hr;
  // Rewriting a file we could not fully read would drop what we skipped.
  std::vector<std::string> warnings;
  std::vector<ProviderInfo> list = ProfileProviders(&warnings);
  // Any warning, such as an unknown key or a skipped section, aborts the save before anything is
  // written.
  if (!warnings.empty()) return NormalizeResultCode(ERROR_INVALID_DATA);
  auto it = std::find_if(list.begin(), list.end(), [&](const ProviderInfo& p) { return p.strName == info.strName; });
  // An entry with the same name is replaced in place, keeping file order; otherwise the new one is
  // appended. Comments in the old file are not carried over.
  if (it != list.end()) *it = info;
  else list.push_back(info);
  return WriteFileAtomic(ProfileRoot() + "/providers.ini", FormatProvidersIni(list), 0600);
}

}  // namespace paxlet
