// Feeds arbitrary command APDUs to SendAPDUCmd of an opened key. The input is
// split at 0xFF 0xFE pairs into a sequence of commands, so cipher runs
// (start, send, fetch) are reachable.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ScratchKey.h"
#include "devlib/UKeyDeviceLib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static UK_FUNCTION_LIST* lib = [] {
    scratch::MakeKey("fuzz", "rsa,sm2,sm3,sm4");
    UK_FUNCTION_LIST* l = nullptr;
    ukGetFunctionList(&l);
    return l;
  }();
  UK_HANDLE h = nullptr;
  if (lib->OpenDevice("ukey:fuzz", &h) != UKR_OK) abort();
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    bool cut = i == size || (i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFE);
    if (!cut) continue;
    uint8_t response[300];
    uint32_t len = sizeof response;
    UK_RV rv = lib->SendAPDUCmd(h, data + start, static_cast<uint32_t>(i - start), response, &len);
    if (rv != UKR_ARGUMENTS_BAD && rv != UKR_BUFFER_TOO_SMALL && (len < 4 || len > sizeof response)) abort();
    start = i + 2;
    ++i;
  }
  lib->CloseDevice(h);
  return 0;
}
