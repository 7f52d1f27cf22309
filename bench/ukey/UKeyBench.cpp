// Operations per second of the virtual key, loaded with dlopen as a token
// module loads it, beside the bare OpenSSL primitive measured in the same run.
// run.sh adds `openssl speed` of the same primitives.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "Crypto.h"
#include "KeyFolder.h"
#include "ScratchKey.h"
#include "Store.h"
#include "devlib/UKeyDeviceLib.h"

namespace {

const uint8_t kPin[] = {'1', '2', '3', '4', '5', '6'};

struct Fixture {
  UK_FUNCTION_LIST* lib = nullptr;
  UK_HANDLE h = nullptr;
  UK_CONTAINER_RECORD sm2{}, rsa{};
  ukey::SharedKey sm2Key, rsaKey;  // the same keys, for the bare primitives
  std::vector<uint8_t> kib = std::vector<uint8_t>(1024, 0x5A);

  Fixture() {
    std::string key = scratch::MakeKey("bench", "rsa,sm2,sm3,sha256");
    const char* out = std::getenv("PAXLET_OUT_DIR");
    std::string so = std::string(out != nullptr ? out : PAXLET_OUT_DIR) + "/" UK_LIBRARY_FILE;
    void* handle = dlopen(so.c_str(), RTLD_NOW);
    auto get = handle ? reinterpret_cast<UK_GET_FUNCTION_LIST>(dlsym(handle, UK_GET_FUNCTION_LIST_NAME)) : nullptr;
    if (get == nullptr || get(&lib) != UKR_OK || lib->OpenDevice("ukey:bench", &h) != UKR_OK ||
        lib->Login(h, 1, 1, kPin, 6) != UKR_OK)
      abort();
    // Eight containers, as many as the key holds; two of them with key pairs.
    for (int i = 0; i < 8; ++i) {
      UK_CONTAINER_RECORD rec{};
      std::snprintf(rec.szName, sizeof rec.szName, "container-%d", i);
      if (lib->CreateContainer(h, &rec) != UKR_OK) abort();
      if (i == 0) sm2 = rec;
      if (i == 1) rsa = rec;
    }
    if (lib->GenerateKeyPair(h, UK_ALG_SM2, 256, 0, 0, sm2.abSignaturePublic, sm2.abSignaturePrivate) != UKR_OK ||
        lib->GenerateKeyPair(h, UK_ALG_RSA, 2048, 0, 0, rsa.abSignaturePublic, rsa.abSignaturePrivate) != UKR_OK)
      abort();
    ukey::KeyFolder folder(key);  // its own login unlocks the sealed key files
    if (folder.Login(UK_PIN_USER, kPin, sizeof kPin) != UKR_OK ||
        folder.LoadPrivateKey(sm2.abSignaturePrivate[1], sm2Key) != UKR_OK ||
        folder.LoadPrivateKey(rsa.abSignaturePrivate[1], rsaKey) != UKR_OK)
      abort();
  }

  void Sign(benchmark::State& state, uint8_t alg, const UK_CONTAINER_RECORD& rec, const std::vector<uint8_t>& tbs) {
    UK_ASYM_KEY_SPEC keySpec{};
    keySpec.byAlgorithm = alg;
    keySpec.byUsage = UK_USAGE_SIGN;
    keySpec.byOperation = UK_KEYOP_PKCS1;
    keySpec.pbKeyFileId = rec.abSignaturePrivate;
    uint8_t sig[256];
    for (auto _ : state) {
      UK_HANDLE k = nullptr;
      uint32_t len = sizeof sig;
      if (lib->AsymKeyInit(h, &keySpec, &k) != UKR_OK ||
          lib->PrikeySign(k, 0, 0, tbs.data(), static_cast<uint32_t>(tbs.size()), sig, &len) != UKR_OK)
        state.SkipWithError("sign failed");
      lib->AsymKeyFinal(k);
    }
  }
  void Hash(benchmark::State& state, uint32_t alg) {
    uint8_t out[32];
    for (auto _ : state) {
      UK_HANDLE hh = nullptr;
      uint32_t len = sizeof out;
      if (lib->HashInit(h, alg, &hh) != UKR_OK || lib->HashUpdate(hh, kib.data(), 1024) != UKR_OK ||
          lib->HashFinal(hh, out, &len) != UKR_OK)
        state.SkipWithError("hash failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

std::vector<uint8_t> Sm3Digest() { return std::vector<uint8_t>(32, 0x11); }
std::vector<uint8_t> Sha256Block() {  // DigestInfo of a SHA-256 hash, as the PKCS#11 module sends it
  std::vector<uint8_t> b = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  b.resize(b.size() + 32, 0x22);
  return b;
}

void BM_UKey_Sm2Sign(benchmark::State& s) { F().Sign(s, UK_ALG_SM2, F().sm2, Sm3Digest()); }
void BM_UKey_Rsa2048Sign(benchmark::State& s) { F().Sign(s, UK_ALG_RSA, F().rsa, Sha256Block()); }
void BM_UKey_Sha256_1KiB(benchmark::State& s) { F().Hash(s, UK_ALG_SHA256); }
void BM_UKey_Sm3_1KiB(benchmark::State& s) { F().Hash(s, UK_ALG_SM3); }
// One user login with the right PIN on the open handle: the PIN check and
// whatever the key writes or unlocks with it.
void BM_UKey_Login(benchmark::State& state) {
  for (auto _ : state) {
    if (F().lib->Login(F().h, 1, 1, kPin, 6) != UKR_OK) state.SkipWithError("login failed");
  }
}
void BM_UKey_EnumContainer8(benchmark::State& state) {
  UK_CONTAINER_RECORD recs[UK_MAX_CONTAINERS];
  for (auto _ : state) {
    uint32_t n = UK_MAX_CONTAINERS;
    if (F().lib->EnumContainer(F().h, recs, &n) != UKR_OK || n != 8) state.SkipWithError("enum failed");
  }
}

// The bare primitives with the same keys and inputs.
void BM_Bare_Sm2Sign(benchmark::State& state) {
  auto d = Sm3Digest();
  for (auto _ : state) {
    ukey::Bytes sig;
    if (ukey::Sm2SignDigest(F().sm2Key.get(), d.data(), d.size(), sig) != UKR_OK) state.SkipWithError("sign failed");
  }
}
void BM_Bare_Rsa2048Sign(benchmark::State& state) {
  auto b = Sha256Block();
  for (auto _ : state) {
    ukey::Bytes sig;
    if (ukey::RsaSign(F().rsaKey.get(), 0, b.data(), b.size(), sig) != UKR_OK) state.SkipWithError("sign failed");
  }
}
void BareHash(benchmark::State& state, const EVP_MD* md) {
  uint8_t out[32];
  unsigned int n = 0;
  for (auto _ : state) EVP_Digest(F().kib.data(), 1024, out, &n, md, nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
void BM_Bare_Sha256_1KiB(benchmark::State& s) { BareHash(s, EVP_sha256()); }
void BM_Bare_Sm3_1KiB(benchmark::State& s) { BareHash(s, EVP_sm3()); }

}  // namespace

BENCHMARK(BM_UKey_Sm2Sign);
BENCHMARK(BM_Bare_Sm2Sign);
BENCHMARK(BM_UKey_Rsa2048Sign);
BENCHMARK(BM_Bare_Rsa2048Sign);
BENCHMARK(BM_UKey_Sha256_1KiB);
BENCHMARK(BM_Bare_Sha256_1KiB);
BENCHMARK(BM_UKey_Sm3_1KiB);
BENCHMARK(BM_Bare_Sm3_1KiB);
BENCHMARK(BM_UKey_EnumContainer8);
BENCHMARK(BM_UKey_Login)->Unit(benchmark::kMillisecond);
// The key and its key pairs are made before any timing starts.
int main(int argc, char** argv) {
  F();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
