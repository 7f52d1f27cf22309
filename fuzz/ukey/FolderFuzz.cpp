// The key folder's files are outside input: anyone with access to the folder
// can change them. The first byte picks a file, the rest becomes its content,
// and the library then reads the key through its function list. The SM2
// ciphertext converters run on the same bytes.
#include <cstdint>
#include <string>

#include "Crypto.h"
#include "ScratchKey.h"
#include "devlib/UKeyDeviceLib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string key;
  static UK_FUNCTION_LIST* lib = [] {
    key = scratch::MakeKey("fuzz", "rsa,sm2,sm3,sm4");
    UK_FUNCTION_LIST* l = nullptr;
    ukGetFunctionList(&l);
    return l;
  }();
  if (size == 0) return 0;
  static const char* kFiles[] = {"device.conf", "pins.conf", "containers/1.rec", "objects/1.rec", "keys/3.key", "keys/3.pub"};
  std::string file = key + "/" + kFiles[data[0] % 6];
  ukey::Bytes saved;
  bool existed = ukey::ReadFile(file, saved);
  ukey::WriteFileAtomic(file, data + 1, size - 1);

  UK_HANDLE h = nullptr;
  if (lib->OpenDevice("ukey:fuzz", &h) == UKR_OK) {
    UK_DEVICE_INFO info{};
    lib->GetDevInfo(h, &info);
    uint32_t retry = 0;
    lib->GetRetryTimes(h, UK_PIN_USER, UK_PIN_USER, &retry);
    UK_CONTAINER_RECORD recs[UK_MAX_CONTAINERS];
    uint32_t n = UK_MAX_CONTAINERS;
    lib->EnumContainer(h, recs, &n);
    UK_DATA_OBJECT_RECORD objs[UK_MAX_DATA_OBJECTS];
    uint32_t m = UK_MAX_DATA_OBJECTS;
    lib->EnumDataObj(h, objs, &m);
    const uint8_t fileId[2] = {UK_FILE_SM2_PUBLIC, 3};
    uint8_t x[256], y[32];
    UK_PUBLIC_KEY_BLOB blob{256, x, y};
    lib->ExportPublicKey(h, UK_ALG_SM2, fileId, &blob);
    lib->CloseDevice(h);
  }
  if (existed) ukey::WriteFileAtomic(file, saved.data(), saved.size());
  else ukey::RemoveFile(file);

  ukey::Bytes der, back;
  if (ukey::Sm2CipherToDer(data, size, der) && (!ukey::Sm2CipherFromDer(der.data(), der.size(), back) ||
                                                 back != ukey::Bytes(data, data + size)))
    abort();  // our own DER must read back to the same ciphertext
  ukey::Sm2CipherFromDer(data, size, back);
  return 0;
}
