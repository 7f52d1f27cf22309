// The CA chain documents are parsed as XML, decoded from Base64 and read as
// store elements and PKCS#7 bundles: any bytes must get an answer, and a
// document that is refused must have written nothing.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "CertificateChain.h"

namespace {

// A private machine folder for the installer to write into.
const std::string& MachineFolder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/paxlet-chain-fuzz-XXXXXX";
    std::string dir = mkdtemp(pattern) ? pattern : "/tmp/paxlet-chain-fuzz";
    setenv("PAXLET_HOME", (dir + "/home").c_str(), 1);
    setenv("PAXLET_MACHINE_DIR", (dir + "/machine").c_str(), 1);
    static const std::string owned = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(owned, ec);
    });
    return dir + "/machine";
  }();
  return folder;
}

bool HasFiles(const std::string& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& machine = MachineFolder();
  std::error_code ec;
  std::filesystem::remove_all(machine, ec);
  HRESULT hr = ImportCertificateChainfromBlobData(data, size);
  if (FAILED(hr) && HasFiles(machine)) __builtin_trap();  // half installed
  return 0;
}
