// Operations per second through libORVA_UKEY_P11.so over a virtual key,
// next to SoftHSM2 in the same run: RSA-2048 signing, SHA-256 digests,
// searching all objects, opening and closing sessions.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char kPin[] = "12345678";

struct Peer {
  std::string name;
  CK_FUNCTION_LIST* f = nullptr;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
};

std::string g_dir;
Peer g_peers[2];

int Shell(const std::string& cmd) { return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()); }

bool Open(Peer& p, const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return false;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
  if (getList == nullptr || getList(&p.f) != CKR_OK || p.f->C_Initialize(nullptr) != CKR_OK) return false;
  CK_SLOT_ID slots[8];
  CK_ULONG n = 8;
  if (p.f->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n == 0) return false;
  n = 8;
  p.f->C_GetSlotList(CK_TRUE, slots, &n);
  p.slot = slots[0];
  if (p.f->C_OpenSession(p.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &p.session) != CKR_OK ||
      p.f->C_Login(p.session, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 8) != CKR_OK) {
    return false;
  }
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof(cls)};
  CK_ULONG found = 0;
  p.f->C_FindObjectsInit(p.session, &t, 1);
  p.f->C_FindObjects(p.session, &p.key, 1, &found);
  p.f->C_FindObjectsFinal(p.session);
  return found == 1;
}

bool Setup() {
  char tmpl[] = "/tmp/p11bench.XXXXXX";
  g_dir = mkdtemp(tmpl);
  setenv("PAXLET_HOME", (g_dir + "/home").c_str(), 1);
  setenv("PAXLET_UKEY_DIR", (g_dir + "/ukeys").c_str(), 1);
  setenv("ORVA_P11_LOG", "off", 1);
  std::string out = PAXLET_OUT_DIR;
  if (Shell(out + "/ukeyctl create bench --serial BENCH --user-pin " + kPin + " --so-pin 87654321") != 0 ||
      Shell(out + "/ukeyctl genkey bench --container b --alg rsa2048 --pair sign --user-pin " + kPin) != 0) {
    return false;
  }
  // SoftHSM2 with its own token folder and one RSA-2048 key.
  std::string conf = g_dir + "/softhsm2.conf";
  Shell("mkdir -p " + g_dir + "/softhsm && printf 'directories.tokendir = " + g_dir +
        "/softhsm\\nobjectstore.backend = file\\n' > " + conf);
  setenv("SOFTHSM2_CONF", conf.c_str(), 1);
  std::string hsm = "/usr/lib/softhsm/libsofthsm2.so";
  if (Shell("softhsm2-util --init-token --free --label bench --pin " + std::string(kPin) + " --so-pin 87654321") != 0 ||
      Shell("pkcs11-tool --module " + hsm + " -l -p " + kPin + " --keypairgen --key-type rsa:2048 --id 01") != 0) {
    return false;
  }
  g_peers[0].name = "orva";
  g_peers[1].name = "softhsm2";
  return Open(g_peers[0], out + "/libORVA_UKEY_P11.so") && Open(g_peers[1], hsm);
}

void SignRsa2048(benchmark::State& state) {
  Peer& p = g_peers[state.range(0)];
  state.SetLabel(p.name);
  std::vector<CK_BYTE> data(1024, 0x42), sig(256);
  CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
  for (auto _ : state) {
    CK_ULONG len = sig.size();
    if (p.f->C_SignInit(p.session, &mech, p.key) != CKR_OK ||
        p.f->C_Sign(p.session, data.data(), data.size(), sig.data(), &len) != CKR_OK) {
      state.SkipWithError("C_Sign failed");
      break;
    }
  }
}

void DigestSha256(benchmark::State& state) {
  Peer& p = g_peers[state.range(0)];
  state.SetLabel(p.name);
  std::vector<CK_BYTE> data(1024, 0x42);
  CK_BYTE out[32];
  CK_MECHANISM mech{CKM_SHA256, nullptr, 0};
  for (auto _ : state) {
    CK_ULONG len = sizeof(out);
    if (p.f->C_DigestInit(p.session, &mech) != CKR_OK ||
        p.f->C_Digest(p.session, data.data(), data.size(), out, &len) != CKR_OK) {
      state.SkipWithError("C_Digest failed");
      break;
    }
  }
}

void FindAllObjects(benchmark::State& state) {
  Peer& p = g_peers[state.range(0)];
  state.SetLabel(p.name);
  CK_OBJECT_HANDLE found[64];
  for (auto _ : state) {
    CK_ULONG n = 0;
    p.f->C_FindObjectsInit(p.session, nullptr, 0);
    p.f->C_FindObjects(p.session, found, 64, &n);
    p.f->C_FindObjectsFinal(p.session);
    if (n == 0) {
      state.SkipWithError("no objects");
      break;
    }
  }
}

void OpenCloseSession(benchmark::State& state) {
  Peer& p = g_peers[state.range(0)];
  state.SetLabel(p.name);
  for (auto _ : state) {
    CK_SESSION_HANDLE h = 0;
    if (p.f->C_OpenSession(p.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK ||
        p.f->C_CloseSession(h) != CKR_OK) {
      state.SkipWithError("session failed");
      break;
    }
  }
}

// Asked over and over by callers that watch for a key (NSS, for one).
void GetSlotInfo(benchmark::State& state) {
  Peer& p = g_peers[state.range(0)];
  state.SetLabel(p.name);
  for (auto _ : state) {
    CK_SLOT_INFO info;
    if (p.f->C_GetSlotInfo(p.slot, &info) != CKR_OK || (info.flags & CKF_TOKEN_PRESENT) == 0) {
      state.SkipWithError("C_GetSlotInfo failed");
      break;
    }
  }
}

// An empty slot: the module looks for a newly plugged key.
void GetSlotInfoEmptySlot(benchmark::State& state) {
  Peer& p = g_peers[0];
  state.SetLabel(p.name);
  CK_SLOT_ID empty = 4;
  for (auto _ : state) {
    CK_SLOT_INFO info;
    if (p.f->C_GetSlotInfo(empty, &info) != CKR_OK || (info.flags & CKF_TOKEN_PRESENT) != 0) {
      state.SkipWithError("C_GetSlotInfo failed");
      break;
    }
  }
}

BENCHMARK(SignRsa2048)->Arg(0)->Arg(1);
BENCHMARK(DigestSha256)->Arg(0)->Arg(1);
BENCHMARK(FindAllObjects)->Arg(0)->Arg(1);
BENCHMARK(OpenCloseSession)->Arg(0)->Arg(1);
BENCHMARK(GetSlotInfo)->Arg(0)->Arg(1);
BENCHMARK(GetSlotInfoEmptySlot);

}  // namespace

int main(int argc, char** argv) {
  if (!Setup()) {
    std::fprintf(stderr, "p11 benchmark: could not prepare the virtual key or SoftHSM2 token in %s\n", g_dir.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (Peer& p : g_peers) p.f->C_Finalize(nullptr);
  Shell("rm -rf " + g_dir);
  return 0;
}
