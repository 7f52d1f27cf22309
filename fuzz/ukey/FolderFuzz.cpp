// The key folder's files are outside input: anyone with access to the folder
// can change them. The first byte picks a file, the rest becomes its content,
// and the library then reads the key through its function list, signing with
// the sealed key at place 3 (and logging in again when pins.conf changed). The SM2
// ciphertext converters run on the same bytes.
#include <cstdint>
#include <string>

#include "Crypto.h"
#include "ScratchKey.h"
#include "devlib/UKeyDeviceLib.h"

namespace {

const uint8_t kUserPin[] = {'1', '2', '3', '4', '5', '6'};
const uint8_t kPlace3[2] = {UK_FILE_SM2_PRIVATE, 3};

// Signs with the pair at place 3 on a logged-in handle: reads keys/3.key (a
// sealed file, or whatever the input made of it) and pins.conf's wraps.
void SignWithPlace3(UK_FUNCTION_LIST* lib, UK_HANDLE h) {
  UK_ASYM_KEY_SPEC key{};
  key.byAlgorithm = UK_ALG_SM2;
  key.byUsage = UK_USAGE_SIGN;
  key.byOperation = UK_KEYOP_PKCS1;
  key.pbKeyFileId = kPlace3;
  UK_HANDLE k = nullptr;
  if (lib->AsymKeyInit(h, &key, &k) != UKR_OK) return;
  uint8_t e[32] = {1}, sig[64];
  uint32_t len = sizeof sig;
  lib->PrikeySign(k, UK_SIGN_GIVEN, 0, e, sizeof e, sig, &len);
  lib->AsymKeyFinal(k);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string key;
  static UK_HANDLE hUser = nullptr;  // logged in once: a login costs a full PIN derivation
  static UK_FUNCTION_LIST* lib = [] {
    key = scratch::MakeKey("fuzz", "rsa,sm2,sm3,sm4");
    UK_FUNCTION_LIST* l = nullptr;
    ukGetFunctionList(&l);
    UK_CONTAINER_RECORD rec{};
    rec.szName[0] = 'c';
    if (l->OpenDevice("ukey:fuzz", &hUser) != UKR_OK ||
        l->Login(hUser, UK_PIN_USER, UK_PIN_USER, kUserPin, 6) != UKR_OK || l->CreateContainer(hUser, &rec) != UKR_OK ||
        rec.byIndex != 1 ||
        l->GenerateKeyPair(hUser, UK_ALG_SM2, 256, 0, 0, rec.abSignaturePublic, rec.abSignaturePrivate) != UKR_OK)
      abort();
    return l;
  }();
  if (size == 0) return 0;
  static const char* kFiles[] = {"device.conf", "pins.conf",  "containers/1.rec", "objects/1.rec",
                                 "keys/3.key",  "keys/3.pub", "objects/2.new-1"};
  constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];
  std::string file = key + "/" + kFiles[data[0] % kFileCount];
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
    // A changed pins.conf is read by a login of its own (the wraps, the
    // verifier's derivation); the rest by the handle logged in before.
    if (data[0] % kFileCount == 1 && lib->Login(h, UK_PIN_USER, UK_PIN_USER, kUserPin, 6) == UKR_OK)
      SignWithPlace3(lib, h);
    lib->CloseDevice(h);
  }
  SignWithPlace3(lib, hUser);
  if (existed) ukey::WriteFileAtomic(file, saved.data(), saved.size());
  else ukey::RemoveFile(file);

  ukey::Bytes der, back;
  if (ukey::Sm2CipherToDer(data, size, der) &&
      (!ukey::Sm2CipherFromDer(der.data(), der.size(), back) || back != ukey::Bytes(data, data + size)))
    abort();  // our own DER must read back to the same ciphertext
  ukey::Sm2CipherFromDer(data, size, back);
  return 0;
}
