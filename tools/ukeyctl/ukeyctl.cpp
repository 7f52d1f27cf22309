// ukeyctl: provisions virtual USB keys. Key operations go through the same
// function list the token modules use; only creating, listing, plugging and
// unplugging work on the key folders directly.
#include <dirent.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Crypto.h"
#include "KeyFolder.h"
#include "SealRecord.h"
#include "Store.h"
#include "paxlet/OpenSslPtr.h"

using namespace ukey;

namespace {

const char kSealLabel[] = "seal";
const char kDefaultAlgs[] = "rsa,sm2,sm3,sm4,md5,sha1,sha256,des,3des,aes";

const std::map<std::string, std::string> kHelp = {
    {"",
     "usage: ukeyctl COMMAND [options]   (ukeyctl COMMAND --help for details)\n"
     "\n"
     "Commands:\n"
     "  create NAME     make a new virtual key and plug it in\n"
     "  list            show plugged and unplugged keys\n"
     "  plug NAME       plug an unplugged key in\n"
     "  unplug NAME     pull a key out (it is kept beside the key folder)\n"
     "  genkey NAME     generate a key pair in a container\n"
     "  pubkey NAME     print a pair's public key as PEM\n"
     "  import-cert NAME  store a certificate for a pair\n"
     "  import-key NAME   import a private key into a pair\n"
     "  seal NAME       write the electronic seal record\n"
     "  dump NAME       show what a key holds (no secrets)\n"
     "\n"
     "Keys live under PAXLET_UKEY_DIR (default $PAXLET_HOME/ukeys, PAXLET_HOME\n"
     "defaulting to ~/.local/share/paxlet). Commands that change a key need the\n"
     "user PIN: --user-pin P, --user-pin-file FILE, or one line on standard input.\n"},
    {"create",
     "usage: ukeyctl create NAME --serial S [--label L] [--algs LIST] [--retries N]\n"
     "                      [--key-hashes] [--no-raw-sign] PINS\n"
     "  NAME        1-64 characters of A-Z a-z 0-9 . _ - (not starting with '.')\n"
     "  --serial    serial number, 1-32 printable ASCII characters\n"
     "  --label     label, up to 32 bytes (default: NAME)\n"
     "  --algs      comma list of rsa,sm2,sm3,sm4,md5,sha1,sha256,des,3des,aes\n"
     "              (default: all of them)\n"
     "  --retries   wrong PIN tries before a PIN locks, 1-15 (default 6)\n"
     "  --key-hashes  the key hashes SM2 messages itself (capability bit 26)\n"
     "  --no-raw-sign the key does not report the raw RSA private operation for\n"
     "              signing (capability bit 27), as keys made before it did not\n"
     "  PINS        --user-pin P | --user-pin-file F, and --so-pin P | --so-pin-file F;\n"
     "              a PIN not given is read from standard input (user first, then SO).\n"
     "              PINs are 6-15 bytes.\n"},
    {"list", "usage: ukeyctl list\n  Shows every key with its state (plugged or unplugged), serial and label.\n"},
    {"plug", "usage: ukeyctl plug NAME\n  Moves an unplugged key back under PAXLET_UKEY_DIR.\n"},
    {"unplug",
     "usage: ukeyctl unplug NAME\n"
     "  Moves a key to PAXLET_UKEY_DIR.unplugged (a sibling folder nobody scans);\n"
     "  applications that have it open see it pulled.\n"},
    {"genkey",
     "usage: ukeyctl genkey NAME --container C --alg rsa1024|rsa2048|sm2 --pair sign|exchange [PIN]\n"
     "  Creates the container when it does not exist. The pair must be empty.\n"},
    {"pubkey",
     "usage: ukeyctl pubkey NAME --container C --pair sign|exchange\n"
     "  Prints the pair's public key (SubjectPublicKeyInfo PEM) on standard output.\n"},
    {"import-cert",
     "usage: ukeyctl import-cert NAME --container C --pair sign|exchange --cert FILE [PIN]\n"
     "  FILE is PEM or DER. When the pair holds a key, the certificate must be for it.\n"},
    {"import-key",
     "usage: ukeyctl import-key NAME --container C --pair sign|exchange --key KEY.pem [PIN]\n"
     "  KEY.pem: an unencrypted RSA-1024/2048 or SM2 private key (PKCS#8 or traditional).\n"},
    {"seal",
     "usage: ukeyctl seal NAME --image FILE.png|FILE.gif --user U --org O --desc D\n"
     "                    --subject-dn DN [--valid-from YYYY-MM-DD --valid-to YYYY-MM-DD] [PIN]\n"
     "  Writes the seal record as the private data object \"seal\", replacing an older one.\n"
     "  A GIF picture gives the GIF form (texts in GBK, no dates); a PNG picture the PNG\n"
     "  form (texts in UTF-8, dates default to today and one year later).\n"},
    {"dump",
     "usage: ukeyctl dump NAME\n  Device information, PIN counters, containers, certificates and data objects.\n"},
};

struct Failure {
  std::string message;
};
[[noreturn]] void Fail(const std::string& message) { throw Failure{message}; }

std::string CodeText(UK_RV rv) {
  char buf[160];
  const char* what = "";
  switch (rv) {
    case UKR_PIN_BLOCKED: what = " (PIN locked)"; break;
    case UKR_PIN_NOT_FOUND: what = " (no such PIN)"; break;
    case UKR_SECURITY_STATUS: what = " (login needed)"; break;
    case UKR_NOT_FOUND: what = " (not found)"; break;
    case UKR_NO_SPACE: what = " (no room left on the key)"; break;
    case UKR_DEVICE_REMOVED: what = " (key not plugged in)"; break;
    case UKR_FUNC_NOT_SUPPORTED: what = " (algorithm not offered by this key)"; break;
    case UKR_CONDITIONS: what = " (not allowed in this state)"; break;
    case UKR_INCORRECT_DATA: what = " (data rejected by the key)"; break;
    default:
      if ((rv & 0xFFFFFFF0u) == 0x800063C0u) {
        std::snprintf(buf, sizeof buf, "0x%08X (wrong PIN, %u tries left)", rv, rv & 0xF);
        return buf;
      }
  }
  std::snprintf(buf, sizeof buf, "0x%08X%s", rv, what);
  return buf;
}

void Check(UK_RV rv, const std::string& step) {
  if (rv != UKR_OK) Fail(step + " failed: " + CodeText(rv));
}

struct Args {
  std::string command, name;
  std::map<std::string, std::string> opts;
  bool flag(const std::string& k) const { return opts.count(k) != 0; }
  std::string get(const std::string& k) const {
    auto it = opts.find(k);
    if (it == opts.end()) Fail("missing --" + k + " (see ukeyctl " + command + " --help)");
    return it->second;
  }
  std::string get(const std::string& k, const std::string& fallback) const {
    auto it = opts.find(k);
    return it == opts.end() ? fallback : it->second;
  }
};

const std::map<std::string, std::vector<std::string>> kOptions = {
    {"create", {"serial", "label", "algs", "retries", "user-pin", "user-pin-file", "so-pin", "so-pin-file"}},
    {"list", {}},
    {"plug", {}},
    {"unplug", {}},
    {"dump", {}},
    {"genkey", {"container", "alg", "pair", "user-pin", "user-pin-file"}},
    {"pubkey", {"container", "pair"}},
    {"import-cert", {"container", "pair", "cert", "user-pin", "user-pin-file"}},
    {"import-key", {"container", "pair", "key", "user-pin", "user-pin-file"}},
    {"seal", {"image", "user", "org", "desc", "subject-dn", "valid-from", "valid-to", "user-pin", "user-pin-file"}},
};
const std::vector<std::string> kFlags = {"key-hashes", "no-raw-sign"};

Args Parse(int argc, char** argv) {
  Args a;
  if (argc < 2) Fail("no command given (see ukeyctl --help)");
  a.command = argv[1];
  auto known = kOptions.find(a.command);
  if (known == kOptions.end()) Fail("unknown command '" + a.command + "' (see ukeyctl --help)");
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) {
      std::string key = arg.substr(2);
      if (std::find(kFlags.begin(), kFlags.end(), key) != kFlags.end() && a.command == "create") {
        a.opts[key] = "1";
        continue;
      }
      if (std::find(known->second.begin(), known->second.end(), key) == known->second.end())
        Fail("unknown option " + arg + " for " + a.command);
      if (i + 1 >= argc) Fail("option " + arg + " needs a value");
      a.opts[key] = argv[++i];
    } else if (a.name.empty() && a.command != "list") {
      a.name = arg;
    } else {
      Fail("unexpected argument '" + arg + "'");
    }
  }
  if (a.command != "list") {
    if (a.name.empty()) Fail("missing key NAME (see ukeyctl " + a.command + " --help)");
    if (!IsValidKeyName(a.name)) Fail("invalid key name '" + a.name + "': use 1-64 of A-Z a-z 0-9 . _ -");
  }
  return a;
}

std::string ReadTextFile(const std::string& path) {
  Bytes raw;
  if (!ReadFile(path, raw, 1u << 24)) Fail("cannot read " + path + ": " + std::strerror(errno));
  return std::string(raw.begin(), raw.end());
}

// PINs stay in wiped storage from the moment they are read.
using paxlet::SecretString;

// The first line of a PIN file, without its line end.
SecretString FirstLine(const SecretBytes& text) {
  size_t n = static_cast<size_t>(std::find(text.begin(), text.end(), '\n') - text.begin());
  if (n > 0 && text[n - 1] == '\r') --n;
  return SecretString(reinterpret_cast<const char*>(text.data()), n);
}

SecretString ReadPinLine(const char* prompt) {
  bool tty = isatty(STDIN_FILENO) != 0;
  termios old{};
  if (tty) {
    std::fprintf(stderr, "%s: ", prompt);
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  SecretBytes line;  // read a character at a time: no std::string copy of the PIN is left behind
  int c = 0;
  while ((c = std::cin.get()) != std::char_traits<char>::eof() && c != '\n') line.push_back(static_cast<uint8_t>(c));
  bool ok = c == '\n' || !line.empty();
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fprintf(stderr, "\n");
  }
  if (!ok) Fail(std::string("no ") + prompt + " given (use --help)");
  return FirstLine(line);
}

SecretString Pin(const Args& a, const std::string& who, const char* prompt) {
  if (a.flag(who + "-pin")) {
    std::string pin = a.get(who + "-pin");  // the command line holds it anyway
    return SecretString(pin.data(), pin.size());
  }
  if (a.flag(who + "-pin-file")) {
    std::string path = a.get(who + "-pin-file");
    SecretBytes text;
    if (!ReadFile(path, text, 1u << 24)) Fail("cannot read " + path + ": " + std::strerror(errno));
    return FirstLine(text);
  }
  return ReadPinLine(prompt);
}

UK_FUNCTION_LIST* Lib() {
  static UK_FUNCTION_LIST* list = nullptr;
  if (list == nullptr) Check(ukGetFunctionList(&list), "ukGetFunctionList");
  return list;
}

// An opened key, closed on every path.
class Session {
 public:
  explicit Session(const std::string& name) {
    Lib()->Initialize(nullptr);
    std::string dev = UK_DEVICE_NAME_PREFIX + name;
    UK_RV rv = Lib()->OpenDevice(dev.c_str(), &m_h);
    if (rv == UKR_DEVICE_REMOVED) Fail("no plugged key named '" + name + "' (see ukeyctl list)");
    Check(rv, "OpenDevice");
  }
  ~Session() {
    if (m_h != nullptr) Lib()->CloseDevice(m_h);
  }
  UK_HANDLE h() const { return m_h; }
  void Login(const SecretString& pin) {
    UK_RV rv = Lib()->Login(m_h, UK_PIN_USER, UK_PIN_USER, reinterpret_cast<const uint8_t*>(pin.data()),
                            static_cast<uint32_t>(pin.size()));
    Check(rv, "user PIN check");
  }

 private:
  UK_HANDLE m_h = nullptr;
};

bool PairIsSignature(const Args& a) {
  std::string pair = a.get("pair");
  if (pair != "sign" && pair != "exchange") Fail("--pair must be sign or exchange");
  return pair == "sign";
}

std::string RecordName(const UK_CONTAINER_RECORD& r) {
  return std::string(r.szName, strnlen(r.szName, sizeof r.szName));
}

bool FindContainer(Session& s, const std::string& name, UK_CONTAINER_RECORD& out) {
  UK_CONTAINER_RECORD recs[UK_MAX_CONTAINERS];
  uint32_t n = UK_MAX_CONTAINERS;
  Check(Lib()->EnumContainer(s.h(), recs, &n), "EnumContainer");
  for (uint32_t i = 0; i < n; ++i)
    if (RecordName(recs[i]) == name) {
      out = recs[i];
      return true;
    }
  return false;
}

UK_CONTAINER_RECORD OpenOrCreateContainer(Session& s, const std::string& name) {
  if (name.empty() || name.size() >= UK_CONTAINER_NAME_LEN) Fail("container names are 1-127 bytes");
  UK_CONTAINER_RECORD rec;
  std::memset(&rec, 0, sizeof rec);
  std::memcpy(rec.szName, name.data(), name.size());
  UK_RV rv = Lib()->CreateContainer(s.h(), &rec);
  if (rv != UKR_CONTAINER_EXISTS) Check(rv, "CreateContainer");
  return rec;
}

UK_CONTAINER_RECORD ExistingContainer(Session& s, const std::string& name) {
  UK_CONTAINER_RECORD rec;
  if (!FindContainer(s, name, rec)) Fail("no container '" + name + "' on this key");
  return rec;
}

struct PairView {
  uint8_t* publicId;
  uint8_t* privateId;
  uint8_t* certId;
  uint8_t size;
};
PairView Pair(UK_CONTAINER_RECORD& r, bool signature) {
  if (signature) return {r.abSignaturePublic, r.abSignaturePrivate, r.abSignatureCert, r.bySignatureSize};
  return {r.abExchangePublic, r.abExchangePrivate, r.abExchangeCert, r.byExchangeSize};
}

// The public key of a pair, or null when the pair is empty.
Pkey PairPublicKey(Session& s, UK_CONTAINER_RECORD& rec, bool signature) {
  PairView p = Pair(rec, signature);
  if (p.size == 0) return nullptr;
  bool sm2 = rec.byAlgorithm == UK_ALG_SM2;
  UK_PUBLIC_KEY_BLOB blob;
  uint8_t a[256], b[32];
  blob.ulBits = sm2 ? 256 : p.size * 1024u;
  blob.pbX = a;
  blob.pbY = b;
  Check(Lib()->ExportPublicKey(s.h(), rec.byAlgorithm, p.publicId, &blob), "ExportPublicKey");
  Pkey key;
  Check(sm2 ? ImportSm2Public(a, b, key) : ImportRsaPublic(a, blob.ulBits / 8, b, 4, key), "reading the public key");
  return key;
}

// ---------------------------------------------------------------------------

int CmdCreate(const Args& a) {
  DeviceSettings s;
  s.serial = a.get("serial");
  s.label = a.get("label", a.name);
  if (s.serial.empty() || s.serial.size() > 32) Fail("--serial must be 1-32 characters");
  for (char c : s.serial)
    if (c < 0x21 || c > 0x7E) Fail("--serial must be printable ASCII without blanks");
  if (s.label.size() > 32 || s.label.find_first_of("\r\n") != std::string::npos)
    Fail("--label must be one line of at most 32 bytes");
  if (!ParseAlgNames(a.get("algs", kDefaultAlgs), s.algs) || s.algs.empty())
    Fail("--algs: use a comma list of rsa,sm2,sm3,sm4,md5,sha1,sha256,des,3des,aes");
  if (a.flag("key-hashes")) s.capabilities |= UK_CAP_KEY_HASHES_DATA;
  if (!a.flag("no-raw-sign")) s.capabilities |= UK_CAP_RAW_RSA_SIGN;
  int retries = std::atoi(a.get("retries", "6").c_str());
  if (retries < 1 || retries > 15) Fail("--retries must be 1-15");
  SecretString userPin = Pin(a, "user", "user PIN"), soPin = Pin(a, "so", "SO PIN");
  for (const SecretString* pin : {&userPin, &soPin})
    if (pin->size() < 6 || pin->size() > 15) Fail("PINs must be 6-15 bytes (both token modules accept that range)");

  std::string dir = PluggedDir();
  std::string parent = dir.substr(0, dir.rfind('/'));
  if (!parent.empty() && mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) Fail("cannot create " + parent);
  if (!MakeDir(dir)) Fail("cannot create " + dir + ": " + std::strerror(errno));
  std::string target = dir + "/" + a.name;
  struct stat st;
  if (stat(target.c_str(), &st) == 0 || stat((UnpluggedDir() + "/" + a.name).c_str(), &st) == 0)
    Fail("a key named '" + a.name + "' already exists");
  // Built under a hidden name and renamed into place: the key appears complete or not at all.
  std::string staging = dir + "/.create-" + a.name + "-" + std::to_string(getpid());
  UK_RV rv = KeyFolder::Create(staging, s, userPin, soPin, static_cast<uint32_t>(retries));
  if (rv != UKR_OK || rename(staging.c_str(), target.c_str()) != 0) {
    std::string cleanup = "rm -rf -- '" + staging + "'";
    if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "ukeyctl: could not remove %s\n", staging.c_str());
    Fail("creating the key failed: " + (rv != UKR_OK ? CodeText(rv) : std::string(std::strerror(errno))));
  }
  std::printf("created and plugged key '%s' (serial %s) in %s\n", a.name.c_str(), s.serial.c_str(), target.c_str());
  return 0;
}

void ListFolder(const std::string& dir, const char* state) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (IsValidKeyName(e->d_name)) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    DeviceSettings s;
    if (KeyFolder(dir + "/" + n).LoadSettings(s) != UKR_OK) continue;
    std::printf("%-20s %-9s serial=%-16s label=%s\n", n.c_str(), state, s.serial.c_str(), s.label.c_str());
  }
}

int CmdList(const Args&) {
  std::printf("keys in %s\n", PluggedDir().c_str());
  ListFolder(PluggedDir(), "plugged");
  ListFolder(UnpluggedDir(), "unplugged");
  return 0;
}

int Move(const Args& a, const std::string& fromDir, const std::string& toDir, const char* done) {
  std::string from = fromDir + "/" + a.name, to = toDir + "/" + a.name;
  struct stat st;
  if (stat(from.c_str(), &st) != 0) Fail("no key '" + a.name + "' in " + fromDir);
  if (stat(to.c_str(), &st) == 0) Fail(to + " already exists");
  if (!MakeDir(toDir) || rename(from.c_str(), to.c_str()) != 0)
    Fail("cannot move " + from + ": " + std::strerror(errno));
  std::printf("%s '%s'\n", done, a.name.c_str());
  return 0;
}

int CmdGenkey(const Args& a) {
  std::string alg = a.get("alg");
  uint32_t code = alg == "sm2" ? UK_ALG_SM2 : UK_ALG_RSA;
  uint32_t bits = alg == "rsa1024" ? 1024 : alg == "rsa2048" ? 2048 : alg == "sm2" ? 256 : 0;
  if (bits == 0) Fail("--alg must be rsa1024, rsa2048 or sm2");
  bool sig = PairIsSignature(a);
  std::string container = a.get("container");
  Session s(a.name);
  s.Login(Pin(a, "user", "user PIN"));
  UK_CONTAINER_RECORD rec = OpenOrCreateContainer(s, container);
  PairView p = Pair(rec, sig);
  if (p.size != 0) Fail("the " + a.get("pair") + " pair of '" + container + "' already holds a key");
  Check(Lib()->GenerateKeyPair(s.h(), code, bits, 0, 0, p.publicId, p.privateId), "GenerateKeyPair");
  std::printf("generated %s %s pair in container '%s' of key '%s'\n", alg.c_str(), a.get("pair").c_str(),
              container.c_str(), a.name.c_str());
  return 0;
}

int CmdPubkey(const Args& a) {
  bool sig = PairIsSignature(a);
  Session s(a.name);
  UK_CONTAINER_RECORD rec = ExistingContainer(s, a.get("container"));
  Pkey key = PairPublicKey(s, rec, sig);
  if (!key) Fail("the " + a.get("pair") + " pair of '" + a.get("container") + "' holds no key");
  std::string pem;
  Check(EncodePublicPem(key.get(), pem), "PEM encoding");
  std::fwrite(pem.data(), 1, pem.size(), stdout);
  return 0;
}

int CmdImportCert(const Args& a) {
  bool sig = PairIsSignature(a);
  std::string text = ReadTextFile(a.get("cert"));
  ossl::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  ossl::X509Ptr certOwn(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certOwn) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    certOwn.reset(d2i_X509(nullptr, &p, static_cast<long>(text.size())));
  }
  if (!certOwn) Fail(a.get("cert") + " is not a PEM or DER certificate");
  X509* cert = certOwn.get();
  int len = i2d_X509(cert, nullptr);
  Bytes der(static_cast<size_t>(len));
  unsigned char* out = der.data();
  i2d_X509(cert, &out);

  Session s(a.name);
  s.Login(Pin(a, "user", "user PIN"));
  UK_CONTAINER_RECORD rec = OpenOrCreateContainer(s, a.get("container"));
  if (Pkey key = PairPublicKey(s, rec, sig)) {
    if (EVP_PKEY_eq(key.get(), X509_get0_pubkey(cert)) != 1) Fail("the certificate is not for the key in that pair");
  }
  Check(Lib()->WriteCert(s.h(), Pair(rec, sig).certId, der.data(), static_cast<uint32_t>(der.size())), "WriteCert");
  std::printf("stored certificate (%zu bytes) for the %s pair of '%s'\n", der.size(), a.get("pair").c_str(),
              a.get("container").c_str());
  return 0;
}

// A part of the key as a big-endian number of width bytes; may be a private part.
SecretBytes BnBytes(EVP_PKEY* key, const char* param, size_t width) {
  BIGNUM* pBn = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &pBn) != 1) Fail(std::string("the key has no ") + param);
  ossl::SecretBnPtr bn(pBn);
  SecretBytes out(width);
  int rc = BN_bn2binpad(bn.get(), out.data(), static_cast<int>(width));
  if (rc < 0) Fail(std::string("the key's ") + param + " does not fit");
  return out;
}

int CmdImportKey(const Args& a) {
  bool sig = PairIsSignature(a);
  SecretBytes pem;
  if (!ReadFile(a.get("key"), pem, 1u << 20)) Fail("cannot read " + a.get("key"));
  Pkey key;
  if (DecodePrivatePem(pem, key) != UKR_OK) Fail(a.get("key") + " is not an unencrypted PEM private key");
  Session s(a.name);
  s.Login(Pin(a, "user", "user PIN"));
  UK_CONTAINER_RECORD rec = OpenOrCreateContainer(s, a.get("container"));
  PairView p = Pair(rec, sig);
  if (IsSm2(key.get())) {
    SecretBytes d = BnBytes(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
    UK_SM2_PRIVATE_KEY_BLOB blob{256, d.data()};
    Check(Lib()->ImportPrivateKey(s.h(), UK_ALG_SM2, p.privateId, &blob), "ImportPrivateKey");
  } else if (EVP_PKEY_is_a(key.get(), "RSA")) {
    uint32_t bits = KeyBits(key.get());
    if (bits != 1024 && bits != 2048) Fail("RSA keys must be 1024 or 2048 bits");
    size_t full = bits / 8, half = bits / 16;
    SecretBytes n = BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_N, full),
                e = BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_E, full),
                d = BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_D, full),
                p1 = BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, half),
                p2 = BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, half),
                e1 = BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, half),
                e2 = BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, half),
                c = BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half);
    UK_RSA_PRIVATE_KEY_BLOB blob{bits,      n.data(),  e.data(),  d.data(), p1.data(),
                                 p2.data(), e1.data(), e2.data(), c.data()};
    Check(Lib()->ImportPrivateKey(s.h(), UK_ALG_RSA, p.privateId, &blob), "ImportPrivateKey");
  } else {
    Fail("only RSA and SM2 keys can be imported");
  }
  std::printf("imported the private key into the %s pair of '%s'\n", a.get("pair").c_str(), a.get("container").c_str());
  return 0;
}

int CmdSeal(const Args& a) {
  ukeyctl::SealFields f;
  std::string image = ReadTextFile(a.get("image"));
  f.image.assign(image.begin(), image.end());
  f.user = a.get("user");
  f.organisation = a.get("org");
  f.description = a.get("desc");
  f.subjectDn = a.get("subject-dn");
  ukeyctl::ImageType type = ukeyctl::DetectImageType(f.image);
  if (type == ukeyctl::ImageType::Gif && (a.flag("valid-from") || a.flag("valid-to")))
    Fail("a GIF seal record carries no dates: use a PNG picture for --valid-from/--valid-to");
  if (type == ukeyctl::ImageType::Png) {
    char today[16], later[16];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(today, sizeof today, "%Y-%m-%d", &tm);
    tm.tm_year += 1;
    std::strftime(later, sizeof later, "%Y-%m-%d", &tm);
    if (!ukeyctl::OleDateFromIso(a.get("valid-from", today), f.validFrom) ||
        !ukeyctl::OleDateFromIso(a.get("valid-to", later), f.validTo))
      Fail("dates must be YYYY-MM-DD");
    if (f.validTo < f.validFrom) Fail("--valid-to is before --valid-from");
  }
  Bytes record;
  std::string error;
  if (!ukeyctl::BuildSealRecord(f, record, error)) Fail(error);
  if (record.size() > UK_DATA_VALUE_MAX) Fail("the seal record is larger than a data object can hold (65535 bytes)");

  Session s(a.name);
  s.Login(Pin(a, "user", "user PIN"));
  UK_DATA_OBJECT_RECORD rec;
  std::memset(&rec, 0, sizeof rec);
  std::memcpy(rec.szLabel, kSealLabel, sizeof kSealLabel);
  UK_DATA_OBJECT_RECORD found = rec;
  UK_RV rv = Lib()->ReadDataObj(s.h(), &found, UK_DATA_RECORD, nullptr, nullptr);
  if (rv == UKR_NOT_FOUND) {
    rec.byPrivate = 1;
    rec.byModifiable = 1;
    Check(Lib()->CreateDataObj(s.h(), &rec), "CreateDataObj");
  } else {
    Check(rv, "ReadDataObj");
    rec = found;
  }
  Check(Lib()->WriteDataObj(s.h(), &rec, UK_DATA_VALUE, record.data(), static_cast<uint32_t>(record.size())),
        "WriteDataObj");
  std::printf("wrote the %s seal record (%zu bytes) as data object '%s'\n",
              type == ukeyctl::ImageType::Gif ? "GIF" : "PNG", record.size(), kSealLabel);
  return 0;
}

std::string CertSubject(const Bytes& der) {
  const unsigned char* p = der.data();
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return "(unparsable certificate)";
  ossl::TextPtr text(X509_NAME_oneline(X509_get_subject_name(cert.get()), nullptr, 0));
  return text ? std::string(text.get()) : std::string();
}

int CmdDump(const Args& a) {
  Session s(a.name);
  UK_DEVICE_INFO info;
  std::memset(&info, 0, sizeof info);
  info.byRequest = UK_DEVINFO_REQUEST_TOKEN;
  Check(Lib()->GetDevInfo(s.h(), &info), "GetDevInfo");
  char label[64];
  uint32_t labelLen = sizeof label;
  Check(Lib()->GetLabel(s.h(), label, &labelLen), "GetLabel");
  uint32_t algs[32], nalgs = 32;
  Check(Lib()->GetAlgList(s.h(), algs, &nalgs), "GetAlgList");
  std::printf("key %s (device %s%s)\n", a.name.c_str(), UK_DEVICE_NAME_PREFIX, a.name.c_str());
  std::printf("  serial       %.*s\n", static_cast<int>(info.ulSerialLen), reinterpret_cast<char*>(info.abSerial));
  std::printf("  label        %s\n", label);
  std::printf("  versions     hardware %u.%u, firmware %u.%u\n", info.byHwMajor, info.byHwMinor, info.byFwMajor,
              info.byFwMinor);
  std::printf("  capabilities 0x%08x%s%s\n", info.ulCapabilities,
              (info.ulCapabilities & UK_CAP_KEY_HASHES_DATA) ? " (hashes SM2 messages itself)" : "",
              (info.ulCapabilities & UK_CAP_RAW_RSA_SIGN) ? " (raw RSA private operation)" : "");
  std::printf("  algorithms   %s\n", AlgNames(std::vector<uint32_t>(algs, algs + nalgs)).c_str());
  for (uint32_t type : {UK_PIN_USER, UK_PIN_SO}) {
    uint32_t r = 0;
    UK_RV rv = Lib()->GetRetryTimes(s.h(), type, type, &r);
    const char* who = type == UK_PIN_USER ? "user PIN " : "SO PIN   ";
    if (rv == UKR_OK)
      std::printf("  %s    %u of %u tries left%s%s\n", who, UK_RETRY_LEFT(r), UK_RETRY_LIMIT(r),
                  UK_RETRY_LEFT(r) == 0 ? " (LOCKED)" : "", (r & UK_RETRY_DEFAULT_PIN) ? ", issuer PIN" : "");
    else std::printf("  %s    %s\n", who, CodeText(rv).c_str());
  }
  UK_CONTAINER_RECORD recs[UK_MAX_CONTAINERS];
  uint32_t n = UK_MAX_CONTAINERS;
  Check(Lib()->EnumContainer(s.h(), recs, &n), "EnumContainer");
  std::printf("  containers   %u\n", n);
  for (uint32_t i = 0; i < n; ++i) {
    UK_CONTAINER_RECORD& r = recs[i];
    std::printf("    [%u] %s  algorithm=%s\n", r.byIndex, RecordName(r).c_str(),
                r.byAlgorithm == UK_ALG_RSA   ? "RSA"
                : r.byAlgorithm == UK_ALG_SM2 ? "SM2"
                                              : "none");
    for (bool sig : {false, true}) {
      PairView p = Pair(r, sig);
      std::string what =
          p.size == 0 ? "empty" : (r.byAlgorithm == UK_ALG_SM2 ? "SM2-256" : "RSA-" + std::to_string(p.size * 1024));
      uint32_t certLen = 0;
      std::string cert = "no certificate";
      if (Lib()->ReadCert(s.h(), p.certId, nullptr, &certLen) == UKR_OK) {
        Bytes der(certLen);
        if (Lib()->ReadCert(s.h(), p.certId, der.data(), &certLen) == UKR_OK) cert = "certificate " + CertSubject(der);
      }
      std::printf("        %-9s %-9s %s\n", sig ? "sign" : "exchange", what.c_str(), cert.c_str());
    }
  }
  UK_DATA_OBJECT_RECORD objs[UK_MAX_DATA_OBJECTS];
  uint32_t m = UK_MAX_DATA_OBJECTS;
  Check(Lib()->EnumDataObj(s.h(), objs, &m), "EnumDataObj");
  std::printf("  data objects %u\n", m);
  for (uint32_t i = 0; i < m; ++i)
    std::printf("    [%u] %-20s %5u bytes%s\n", objs[i].byIndex, objs[i].szLabel,
                (objs[i].abValueLen[0] << 8) | objs[i].abValueLen[1], objs[i].byPrivate ? "  private" : "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::string cmd = (i > 1 && kHelp.count(argv[1]) != 0) ? argv[1] : "";
      std::fputs(kHelp.at(cmd).c_str(), stdout);
      return 0;
    }
  }
  try {
    Args a = Parse(argc, argv);
    if (a.command == "create") return CmdCreate(a);
    if (a.command == "list") return CmdList(a);
    if (a.command == "plug") return Move(a, UnpluggedDir(), PluggedDir(), "plugged in");
    if (a.command == "unplug") return Move(a, PluggedDir(), UnpluggedDir(), "unplugged");
    if (a.command == "genkey") return CmdGenkey(a);
    if (a.command == "pubkey") return CmdPubkey(a);
    if (a.command == "import-cert") return CmdImportCert(a);
    if (a.command == "import-key") return CmdImportKey(a);
    if (a.command == "seal") return CmdSeal(a);
    return CmdDump(a);
  } catch (const Failure& f) {
    std::fprintf(stderr, "ukeyctl: %s\n", f.message.c_str());
    return 1;
  }
}
