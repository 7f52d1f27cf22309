// Fuzzes the two parsers of outside input in the SKF module: config.ini (the
// log level) and the DER RSAPrivateKey that SKF_ImportRSAKeyPair decrypts.
// The first input byte picks the parser.
#include <cstdint>
#include <string>

#include "crypto/RsaKeyDer.h"
#include "frame/IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)skf::ReadIniInt(text, "exe_config", "loglevel", 5);
  } else {
    skf::RsaPrivateParts key;
    unsigned bits = 0;
    if (skf::DecodeRsaPrivateKeyDer(data + 1, size - 1, key, bits)) {
      skf::SecretBytes aligned;
      (void)skf::RightAlign(key.n, bits / 8, aligned);
      (void)skf::RightAlign(key.qinv, bits / 16, aligned);
    }
  }
  return 0;
}
