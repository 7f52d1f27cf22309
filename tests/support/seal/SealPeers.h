// Real PKCS#11 peers for the seal tests: a SoftHSM2 token store made at run
// time and filled with pkcs11-tool, and virtual USB keys made with ukeyctl.
#pragma once

#include <string>
#include <vector>

#include "SealRecordBuilder.h"

namespace sealtest {

constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
// The marker the agent logs in with, used here as the token's user PIN.
const std::string kMarkerPin =
    "\x01\x08"
    "40962731";

// Runs a program (no shell) with extra "K=V" environment entries; its
// output goes to outputFile (or is discarded). Returns the exit code.
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::string& outputFile = "");
// The text of a file; empty when it cannot be read.
std::string ReadFileText(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);

// A folder under TMPDIR removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// A SoftHSM2 token store of our own; SOFTHSM2_CONF points at it for this
// process and every child it starts.
class SoftHsmStore {
 public:
  SoftHsmStore();
  const std::string& Folder() const { return m_folder.Path(); }
  std::string ConfEntry() const { return "SOFTHSM2_CONF=" + m_conf; }

  // Each returns true when the tool succeeded.
  bool InitToken(const std::string& label, const std::string& userPin);
  bool WriteData(const std::string& tokenLabel, const std::string& userPin, const std::string& objectLabel,
                 const Bytes& value, bool bPrivate);
  bool GenerateRsaKeyPair(const std::string& tokenLabel, const std::string& userPin, const std::string& label);

 private:
  TempFolder m_folder;
  std::string m_conf;
};

// Virtual USB keys under a throw-away PAXLET_UKEY_DIR, provisioned with the
// ukeyctl of the build.
class VirtualKeys {
 public:
  VirtualKeys();
  static bool Available();                       // the module and ukeyctl have been built
  std::vector<std::string> Environment() const;  // PAXLET_HOME, PAXLET_UKEY_DIR, no display
  // The unattended-PIN entry our module reads for a key's serial.
  static std::string UnattendedPin(const std::string& serial, const std::string& pin);

  bool Create(const std::string& name, const std::string& serial, const std::string& userPin);
  bool Seal(const std::string& name, const std::string& userPin, const Bytes& picture, const std::string& user,
            const std::string& dn);
  bool Unplug(const std::string& name);
  const std::string& Folder() const { return m_folder.Path(); }

 private:
  TempFolder m_folder;
};

}  // namespace sealtest
