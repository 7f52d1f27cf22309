// Operations per second through libMovraSKF.so over a virtual key, beside
// the same primitive in OpenSSL: SM2 signing of a digest (SKF_ECCSignData),
// SM3 with the signer identity over 1 KiB (SKF_Digest), and SM4 throughput
// over 1 MiB in 20 KiB calls (SKF_Encrypt, run by the key through APDUs).
// The module runs from a private folder with config.ini "loglevel=0", as a
// deployment without debugging would.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "paxlet/OpenSslPtr.h"
#include "skf/SKF.h"

namespace {

// Setup returns at once while this library handle is set, so the key, container and keys are made
// once and shared by every benchmark; main closes the device and unloads the library only when it
// is non-null.
void* g_so = nullptr;
DEVHANDLE g_dev = nullptr;
HCONTAINER g_container = nullptr;
// Public half of the container's SM2 key pair: SKF_DigestInit takes it as the signer identity, and
// the OpenSSL SM3 benchmark copies its coordinates into Z.
ECCPUBLICKEYBLOB g_pub;
// Software SM2 key for the OpenSSL comparison; main resets it before exit.
ossl::EvpPkeyPtr g_sm2;
// Temporary folder holding the profile, key store, runtime folder, log and module copy; main
// removes it when non-empty.
std::string g_dir;
// The literal's closing NUL makes the array 17 bytes, but every use passes 16, the ID length.
const unsigned char kId[] = "1234567812345678";

// The braces let one redirection silence every command joined by && inside cmd; the result is
// std::system's status, 0 on success.
int Shell(const std::string& cmd) { return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()); }

// Resolves name in the loaded module on each call, so the dlsym lookup is part of every timed
// S(...) call.
template <typename F>
F Fn(const char* name) {
  return reinterpret_cast<F>(dlsym(g_so, name));
}
// Casts to the type of the declaration in SKF.h, so each call is checked against that prototype.
#define S(fn) (Fn<decltype(&::fn)>(#fn))

// The variables are set before ukeyctl runs and before dlopen, so the tool and the module both
// inherit the same folders.
bool Setup() {
  if (g_so != nullptr) return true;
  char tmpl[] = "/tmp/skfbench.XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array.
  g_dir = mkdtemp(tmpl);
  setenv("PAXLET_HOME", (g_dir + "/home").c_str(), 1);
  setenv("PAXLET_UKEY_DIR", (g_dir + "/ukeys").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", g_dir.c_str(), 1);
  setenv("PAXLET_SKF_LOG", (g_dir + "/log/ORVA_DUVIZ").c_str(), 1);
  std::string out = PAXLET_OUT_DIR;
  // The user PIN given here is the one SKF_VerifyPIN presents below.
  if (Shell(out + "/ukeyctl create bench --serial 1 --user-pin 12345678 --so-pin 87654321") != 0) return false;
  std::string mod = g_dir + "/mod";
  // The exit status is not checked; a failed copy shows up as dlopen failing on the next line.
  Shell("mkdir -p '" + mod + "' && cp '" + out + "/libMovraSKF.so' '" + out + "/libORVA_UKEY_LIB.so' '" + mod +
        "/' && printf '[exe_config]\\nloglevel=0\\n' > '" + mod + "/config.ini'");
  // RTLD_NOW resolves every symbol at load, so a missing dependency fails here instead of inside a
  // timed call; RTLD_LOCAL leaves the symbols reachable only through g_so.
  g_so = dlopen((mod + "/libMovraSKF.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (g_so == nullptr) return false;
  char name[] = "ukey:bench", pin[] = "12345678", cont[] = "bench";
  ULONG retry = 0;
  // Connect, user login, container creation and key generation must run in this order; the first
  // failure makes Setup return false.
  if (S(SKF_ConnectDev)(name, &g_dev) != SAR_OK || S(SKF_VerifyPIN)(g_dev, USER_TYPE, pin, &retry) != SAR_OK ||
      S(SKF_CreateContainer)(g_dev, cont, &g_container) != SAR_OK ||
      S(SKF_GenECCKeyPair)(g_container, SGD_SM2_1, &g_pub) != SAR_OK) {
    return false;
  }
  g_sm2.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  return g_sm2 != nullptr;
}

void BM_SKF_ECCSignData(benchmark::State& state) {
  if (!Setup()) return state.SkipWithError("setup failed");
  // Only the first three of the 32 digest bytes are non-zero; the same digest is signed on every
  // pass.
  BYTE e[32] = {1, 2, 3};
  ECCSIGNATUREBLOB sig;
  for (auto _ : state) {
    if (S(SKF_ECCSignData)(g_container, e, 32, &sig) != SAR_OK) return state.SkipWithError("sign failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OpenSSL_SM2SignDigest(benchmark::State& state) {
  if (!Setup()) return state.SkipWithError("setup failed");
  unsigned char e[32] = {1, 2, 3}, sig[80];
  // The context is made and initialised once, so only EVP_PKEY_sign is timed.
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, g_sm2.get(), nullptr));
  EVP_PKEY_sign_init(ctx.get());
  for (auto _ : state) {
    // n is both buffer size in and signature length out, so it is reset on each pass.
    size_t n = sizeof sig;
    if (EVP_PKEY_sign(ctx.get(), sig, &n, e, 32) != 1) return state.SkipWithError("sign failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SKF_Digest1KiB(benchmark::State& state) {
  if (!Setup()) return state.SkipWithError("setup failed");
  std::vector<BYTE> data(1024, 0x61);
  BYTE out[32];
  for (auto _ : state) {
    HANDLE h = nullptr;
    ULONG len = sizeof out;
    // Init, one-shot Digest and CloseHandle all run per pass, so the key's Z computation from
    // g_pub and kId is timed too.
    if (S(SKF_DigestInit)(g_dev, SGD_SM3, &g_pub, const_cast<unsigned char*>(kId), 16, &h) != SAR_OK ||
        S(SKF_Digest)(h, data.data(), data.size(), out, &len) != SAR_OK) {
      return state.SkipWithError("digest failed");
    }
    S(SKF_CloseHandle)(h);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same work in OpenSSL: Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA),
// then SM3(Z || M), with the curve values read from OpenSSL's SM2 group.
void BM_OpenSSL_SM3WithZ1KiB(benchmark::State& state) {
  if (!Setup()) return state.SkipWithError("setup failed");
  // ENTL is two big-endian bytes; zin[0] stays zero.
  std::vector<unsigned char> zin(2 + 16);
  zin[1] = 0x80;  // ENTL: 128 bits of ID
  std::memcpy(&zin[2], kId, 16);
  ossl::EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
  ossl::BnPtr p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
  EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr);
  EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), x.get(), y.get(), nullptr);
  // Each value is padded to 32 bytes: 18 + 4 × 32 = 146 bytes so far.
  for (BIGNUM* v : {a.get(), b.get(), x.get(), y.get()}) {
    unsigned char buf[32];
    BN_bn2binpad(v, buf, 32);
    zin.insert(zin.end(), buf, buf + 32);
  }
  // The blob's coordinate fields are 64 bytes with the value in the last 32; after both, zin is
  // 210 bytes.
  zin.insert(zin.end(), g_pub.XCoordinate + 32, g_pub.XCoordinate + 64);
  zin.insert(zin.end(), g_pub.YCoordinate + 32, g_pub.YCoordinate + 64);
  std::vector<unsigned char> data(1024, 0x61);
  unsigned char z[32], out[32];
  ossl::EvpMdCtxPtr md(EVP_MD_CTX_new());
  for (auto _ : state) {
    unsigned int n = 0;
    // Z is recomputed on each pass to match the SKF side, which derives it in every
    // SKF_DigestInit.
    EVP_Digest(zin.data(), zin.size(), z, &n, EVP_sm3(), nullptr);
    EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr);
    EVP_DigestUpdate(md.get(), z, 32);
    EVP_DigestUpdate(md.get(), data.data(), data.size());
    EVP_DigestFinal_ex(md.get(), out, &n);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

// 1 MiB takes 51 calls of 20480 bytes and a last one of 4096, each a multiple of the 16-byte
// block.
constexpr size_t kMiB = 1 << 20, kCall = 20480;

void BM_SKF_EncryptSM4_1MiB(benchmark::State& state) {
  if (!Setup()) return state.SkipWithError("setup failed");
  BYTE key[16] = {9, 9, 9};
  HANDLE h = nullptr;
  // The key handle is made once outside the timed loop.
  if (S(SKF_SetSymmKey)(g_dev, key, SGD_SMS4_CBC, &h) != SAR_OK) return state.SkipWithError("key failed");
  std::vector<BYTE> in(kCall, 0x5A), out(kCall + 16);
  // Value-initialisation leaves the 16-byte IV all zero.
  BLOCKCIPHERPARAM p{};
  p.IVLen = 16;
  for (auto _ : state) {
    // Re-initialising on each pass restarts the CBC chain from the zero IV.
    if (S(SKF_EncryptInit)(h, p) != SAR_OK) return state.SkipWithError("init failed");
    for (size_t done = 0; done < kMiB; done += kCall) {
      ULONG n = std::min(kCall, kMiB - done), len = out.size();
      if (S(SKF_Encrypt)(h, in.data(), n, out.data(), &len) != SAR_OK) return state.SkipWithError("encrypt failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
  S(SKF_CloseHandle)(h);
}

void BM_OpenSSL_SM4CBC_1MiB(benchmark::State& state) {
  std::vector<unsigned char> in(kCall, 0x5A), out(kCall + 16);
  unsigned char key[16] = {9, 9, 9}, iv[16] = {};
  ossl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  for (auto _ : state) {
    EVP_EncryptInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, key, iv);
    // With padding off and every chunk block-aligned, each update emits all its input, so no final
    // call is made.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    for (size_t done = 0; done < kMiB; done += kCall) {
      int n = static_cast<int>(std::min(kCall, kMiB - done)), len = 0;
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

BENCHMARK(BM_SKF_ECCSignData);
BENCHMARK(BM_OpenSSL_SM2SignDigest);
BENCHMARK(BM_SKF_Digest1KiB);
BENCHMARK(BM_OpenSSL_SM3WithZ1KiB);
BENCHMARK(BM_SKF_EncryptSM4_1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSL_SM4CBC_1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

// A hand-written main lets teardown run after all benchmarks: the container and device are closed
// through g_so before dlclose, then the folder is removed.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_sm2.reset();
  if (g_so != nullptr) {
    S(SKF_CloseContainer)(g_container);
    S(SKF_DisConnectDev)(g_dev);
    dlclose(g_so);
  }
  if (!g_dir.empty()) Shell("rm -rf '" + g_dir + "'");
  return 0;
}
