/*
 * Helpers for the seal tests: they start outside programs and set up throw-away PKCS#11 stores.
 * RunProgram spawns a program with a merged environment and its output sent to a file, and every
 * tool call here goes through it. Each TempFolder owns a mkdtemp folder that is removed on
 * destruction. SoftHsmStore writes a SoftHSM2 config into its folder and points SOFTHSM2_CONF at
 * it for the whole process, so later tools and the library loaded in-process both use that store;
 * InitToken must come before WriteData or GenerateRsaKeyPair on that token. VirtualKeys runs
 * ukeyctl with Environment(), so every call shares one key folder.
 */
#include "SealPeers.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "Base64Utility.h"
#include "PKCS11Kernel.h"

extern char** environ;

namespace sealtest {

int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& outputFile) {
  std::vector<std::string> envStrings;
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  // An inherited entry is dropped when any entry in env has the same name, that is, the text
  // before '='. env entries are appended after the inherited ones.
  for (char** e = environ; *e; ++e) {
    bool bReplaced = false;
    for (const auto& given : env) bReplaced = bReplaced || nameOf(given) == nameOf(*e);
    if (!bReplaced) envStrings.emplace_back(*e);
  }
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string sink = outputFile.empty() ? "/dev/null" : outputFile;
  // The order matters: descriptor 1 opens the sink first, and descriptor 2 is then duplicated from
  // it, so standard output and standard error land in the same file. Standard input comes from
  // /dev/null, so a tool cannot wait for console input.
  posix_spawn_file_actions_addopen(&actions, 1, sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // posix_spawnp looks up argv[0] on PATH when it has no slash.
  const int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn or wait gives -1. A killed program gives -1000 minus the signal.
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
}

// A missing file yields an empty string because the stream starts in a failed state.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

TempFolder::TempFolder() {
  const char* base = getenv("TMPDIR");
  // The folder goes under TMPDIR when it is set and non-empty, else under /tmp.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/paxlet-seal-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  m_path = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

SoftHsmStore::SoftHsmStore() {
  // m_folder is built before the constructor body runs, so Folder() already exists here.
  std::filesystem::create_directory(Folder() + "/tokens");
  m_conf = Folder() + "/softhsm2.conf";
  const std::string text =
      "directories.tokendir = " + Folder() + "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
  WriteFileBytes(m_conf, Bytes(text.begin(), text.end()));
  // Overwrites any earlier value, so the newest SoftHsmStore in the process is the one every later
  // child and dlopen sees.
  setenv("SOFTHSM2_CONF", m_conf.c_str(), 1);
}

bool SoftHsmStore::InitToken(const std::string& label, const std::string& userPin) {
  // --free puts the token in the first free slot. The SO PIN is fixed.
  return RunProgram({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", "so-pin-1234", "--pin",
                     userPin}) == 0;
}

namespace {

// Creates a data object through SoftHSM2's own function list.
bool CreateDataObject(const std::string& tokenLabel, const std::string& userPin, const std::string& objectLabel,
                      const Bytes& value, bool bPrivate) {
  // dlclose runs when library leaves scope, which is after C_Finalize at the end.
  std::unique_ptr<void, int (*)(void*)> library(dlopen(kSoftHsmModule, RTLD_NOW | RTLD_LOCAL), &dlclose);
  if (!library) return false;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library.get(), "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR p11 = nullptr;
  if (!getList || getList(&p11) != CKR_OK || p11->C_Initialize(nullptr) != CKR_OK) return false;
  bool bDone = false;
  CK_SLOT_ID slots[16];
  CK_ULONG nSlots = 16;
  // Only slots with a token present are listed, up to 16.
  if (p11->C_GetSlotList(CK_TRUE, slots, &nSlots) == CKR_OK) {
    for (CK_ULONG i = 0; i < nSlots && !bDone; ++i) {
      CK_TOKEN_INFO info{};
      if (p11->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
      std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
      // Token labels are 32 bytes padded with spaces. "seal" plus 28 spaces trims to "seal". An
      // all-space label trims to an empty string because npos + 1 wraps to 0.
      if (label.substr(0, label.find_last_not_of(' ') + 1) != tokenLabel) continue;
      CK_SESSION_HANDLE hSession = 0;
      if (p11->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession) != CKR_OK)
        break;
      // Copies are taken because the login and the attribute templates need non-const pointers.
      std::string pin = userPin;
      if (p11->C_Login(hSession, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()) == CKR_OK) {
        CK_OBJECT_CLASS ulClass = CKO_DATA;
        CK_BBOOL bTrue = CK_TRUE;
        CK_BBOOL bIsPrivate = bPrivate ? CK_TRUE : CK_FALSE;
        std::string objectName = objectLabel;
        Bytes data = value;
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &ulClass, sizeof ulClass},
                                     {CKA_TOKEN, &bTrue, sizeof bTrue},
                                     {CKA_PRIVATE, &bIsPrivate, sizeof bIsPrivate},
                                     {CKA_LABEL, objectName.data(), objectName.size()},
                                     {CKA_VALUE, data.data(), data.size()}};
        CK_OBJECT_HANDLE hObject = 0;
        // The count 5 matches the attributes array. The data object is stored on the token, and
        // CKA_PRIVATE follows bPrivate.
        bDone = p11->C_CreateObject(hSession, attributes, 5, &hObject) == CKR_OK;
        p11->C_Logout(hSession);
      }
      p11->C_CloseSession(hSession);
      // Only the first token with a matching label is tried, whether or not the write succeeded.
      break;
    }
  }
  p11->C_Finalize(nullptr);
  return bDone;
}

}  // namespace

bool SoftHsmStore::WriteData(const std::string& tokenLabel, const std::string& userPin, const std::string& objectLabel,
                             const Bytes& value, bool bPrivate) {
  // pkcs11-tool (OpenSC 0.23) cuts data objects at 5000 bytes without a
  // word, so larger values go in through the library's own C_CreateObject.
  if (value.size() > 4096) return CreateDataObject(tokenLabel, userPin, objectLabel, value, bPrivate);
  // Small values go through a fixed file in the store folder, which each call overwrites.
  const std::string file = Folder() + "/value.bin";
  WriteFileBytes(file, value);
  std::vector<std::string> argv = {"pkcs11-tool", "--module", kSoftHsmModule, "--token-label",  tokenLabel,
                                   "--login",     "--pin",    userPin,        "--write-object", file,
                                   "--type",      "data",     "--label",      objectLabel};
  if (bPrivate) argv.push_back("--private");
  return RunProgram(argv) == 0;
}

bool SoftHsmStore::GenerateRsaKeyPair(const std::string& tokenLabel, const std::string& userPin,
                                      const std::string& label) {
  return RunProgram({"pkcs11-tool", "--module", kSoftHsmModule, "--token-label", tokenLabel, "--login", "--pin",
                     userPin, "--keypairgen", "--key-type", "rsa:1024", "--label", label, "--id", "01"}) == 0;
}

VirtualKeys::VirtualKeys() { std::filesystem::create_directory(Folder() + "/ukeys"); }

bool VirtualKeys::Available() {
  // Checks the compile-time output folder, not $PAXLET_OUT_DIR. The libraries must be readable and
  // ukeyctl executable.
  const std::string out = PAXLET_OUT_DIR;
  return access((out + "/libORVA_UKEY_P11.so").c_str(), R_OK) == 0 &&
         access((out + "/libORVA_UKEY_LIB.so").c_str(), R_OK) == 0 && access((out + "/ukeyctl").c_str(), X_OK) == 0;
}

std::vector<std::string> VirtualKeys::Environment() const {
  // No display: a PIN dialog cannot appear, so a missing or wrong
  // unattended PIN fails instead of waiting for a user.
  return {"PAXLET_HOME=" + Folder(), "PAXLET_UKEY_DIR=" + Folder() + "/ukeys",
          "DISPLAY=", "WAYLAND_DISPLAY=", "ORVA_P11_LOG=" + Folder() + "/p11.log"};
}

// Gives "SNJ_ZZBQ<serial>=<Base64 of pin>".
std::string VirtualKeys::UnattendedPin(const std::string& serial, const std::string& pin) {
  // A PIN whose length is no multiple of 8 travels as plain Base64.
  char* pszText = nullptr;
  size_t cchText = 0;
  Base64EncodeEx(BASE64_FLAG_NOCRLF, &pszText, reinterpret_cast<const BYTE*>(pin.data()), pin.size(), &cchText);
  // The encoder's buffer is released with delete[] through owned.
  std::unique_ptr<char[]> owned(pszText);
  return "SNJ_ZZBQ" + serial + "=" + std::string(pszText, cchText);
}

bool VirtualKeys::Create(const std::string& name, const std::string& serial, const std::string& userPin) {
  // The SO PIN is fixed. Environment() makes the key land in this object's ukeys folder.
  return RunProgram({std::string(PAXLET_OUT_DIR) + "/ukeyctl", "create", name, "--serial", serial, "--label", name,
                     "--user-pin", userPin, "--so-pin", "87654321"},
                    Environment()) == 0;
}

bool VirtualKeys::Seal(const std::string& name, const std::string& userPin, const Bytes& picture,
                       const std::string& user, const std::string& dn) {
  // A picture of three or more bytes that starts with 'G', such as a GIF89a header, goes to
  // seal.gif. Anything else goes to seal.png.
  const bool bGif = picture.size() > 2 && picture[0] == 'G';
  const std::string file = Folder() + (bGif ? "/seal.gif" : "/seal.png");
  WriteFileBytes(file, picture);
  return RunProgram({std::string(PAXLET_OUT_DIR) + "/ukeyctl", "seal", name, "--image", file, "--user", user, "--org",
                     "Org", "--desc", "Desc", "--subject-dn", dn, "--user-pin", userPin},
                    Environment()) == 0;
}

// Runs with the same Environment(), so ukeyctl finds the key created in this folder.
bool VirtualKeys::Unplug(const std::string& name) {
  return RunProgram({std::string(PAXLET_OUT_DIR) + "/ukeyctl", "unplug", name}, Environment()) == 0;
}

}  // namespace sealtest
