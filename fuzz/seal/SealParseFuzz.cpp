// ParseSealData over arbitrary record bytes: it must refuse or parse without
// reading past the record, and what it parses must hold together.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "SealDataOperation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  // A copy of exactly the input's size, so a read past the record is
  // caught by the sanitizers.
  uint8_t* record = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(record, data, size);
  SealInfo info;
  const HRESULT hr = ParseSealData(&info, size ? record : nullptr, static_cast<DWORD>(size));
  if (SUCCEEDED(hr)) {
    const bool bGif = info.dwVersion == SEAL_RECORD_VERSION_GIF;
    if (!bGif && info.dwVersion != SEAL_RECORD_VERSION_PNG) std::abort();
    if (info.dwImageDataSize > size - 4 || std::memcmp(info.pbImageData.get(), record + 4, info.dwImageDataSize))
      std::abort();
    if (GetImageType(info.pbImageData.get(), info.dwImageDataSize) != (bGif ? IMAGETYPE_GIF : IMAGETYPE_PNG))
      std::abort();
    if (!info.pszUser || !info.pszOrganization || !info.pszDescription || !info.pszCertSubjectDN) std::abort();
    if (bGif && (info.dValidFrom != 0 || info.dValidTo != 0)) std::abort();
  } else if (info.pbImageData || info.dwVersion != 0) {
    std::abort();  // a refused record leaves the info untouched
  }
  std::free(record);
  return 0;
}
