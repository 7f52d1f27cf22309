// The store's side files and providers.ini come from disk and may be
// damaged or hand-edited: both parsers must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "paxlet/CertProperties.h"
#include "paxlet/Providers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  paxlet::CertProperties props;
  if (paxlet::ParseCertProperties(text, props)) {
    // What parses must write back to the same record.
    paxlet::CertProperties again;
    if (!paxlet::ParseCertProperties(paxlet::FormatCertProperties(props), again) ||
        again.strProvider != props.strProvider || again.strContainer != props.strContainer ||
        again.dwKeySpec != props.dwKeySpec || again.strFriendlyName != props.strFriendlyName)
      __builtin_trap();
  }
  std::vector<std::string> warnings;
  auto providers = paxlet::ParseProvidersIni(text, &warnings);
  auto reparsed = paxlet::ParseProvidersIni(paxlet::FormatProvidersIni(providers), nullptr);
  if (reparsed.size() != providers.size()) __builtin_trap();
  return 0;
}
