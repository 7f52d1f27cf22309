// Operations per second through libORVA_UKEY_P11.so over a virtual key,
// next to SoftHSM2 in the same run: RSA-2048 (PKCS#1 v1.5 and PSS) and SM2 signing, SHA-256
// digests, searching all objects, opening and closing sessions; signatures
// also next to OpenSSL's own signature of the same data in this process.
//
// After Google Benchmark's table, the goals are measured again side by side
// (rounds alternate the two contenders) and printed as a markdown table and
// one "GOAL name: met|not met, ..." line each. --goals_only skips the first
// part.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "paxlet/OpenSslPtr.h"

namespace {

const char kPin[] = "12345678";
// The module's vendor key type and SM2 signature with SM3 (see docs/pkcs11.md).
constexpr CK_KEY_TYPE kKeySm2 = 0x10001UL;
constexpr CK_MECHANISM_TYPE kSm2Sm3Sign = 0x10004UL;
// The signer's ID both signers hash into Z.
const char kSm2Id[] = "1234567812345678";

struct Peer {
  std::string name;
  CK_FUNCTION_LIST* f = nullptr;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;     // RSA-2048
  CK_OBJECT_HANDLE sm2Key = 0;  // ORVA only
  CK_SLOT_ID idleSlot = 0;      // a second token on which no session stays open
};

std::string g_dir;
Peer g_peers[2];
// OpenSSL's own keys, generated in this process.
ossl::EvpPkeyPtr g_rsa, g_sm2;
const std::vector<CK_BYTE> g_data(1024, 0x42);

int Shell(const std::string& cmd) { return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()); }

CK_OBJECT_HANDLE FindPrivateKey(const Peer& p, CK_KEY_TYPE type);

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
  // The tokens are named "bench" and "idle": SoftHSM2 by label, the virtual
  // keys by serial number.
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_TOKEN_INFO ti;
    if (p.f->C_GetTokenInfo(slots[i], &ti) != CKR_OK) continue;
    for (const CK_UTF8CHAR* text : {ti.label, ti.serialNumber}) {
      if (strncasecmp(reinterpret_cast<const char*>(text), "bench", 5) == 0) p.slot = slots[i];
      if (strncasecmp(reinterpret_cast<const char*>(text), "idle", 4) == 0) p.idleSlot = slots[i];
    }
  }
  if (p.slot == 0 || p.idleSlot == 0 ||
      p.f->C_OpenSession(p.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &p.session) != CKR_OK ||
      p.f->C_Login(p.session, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 8) != CKR_OK) {
    return false;
  }
  p.key = FindPrivateKey(p, CKK_RSA);
  return p.key != 0;
}

CK_OBJECT_HANDLE FindPrivateKey(const Peer& p, CK_KEY_TYPE type) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_KEY_TYPE, &type, sizeof(type)}};
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG found = 0;
  p.f->C_FindObjectsInit(p.session, t, 2);
  p.f->C_FindObjects(p.session, &h, 1, &found);
  p.f->C_FindObjectsFinal(p.session);
  return found == 1 ? h : 0;
}

bool Setup() {
  char tmpl[] = "/tmp/p11bench.XXXXXX";
  g_dir = mkdtemp(tmpl);
  setenv("PAXLET_HOME", (g_dir + "/home").c_str(), 1);
  setenv("PAXLET_UKEY_DIR", (g_dir + "/ukeys").c_str(), 1);
  setenv("ORVA_P11_LOG", "off", 1);
  // PAXLET_OUT_DIR in the environment points the benchmark at the module,
  // device library and ukeyctl of another build (say, an older commit's).
  const char* pszOut = std::getenv("PAXLET_OUT_DIR");
  std::string out = pszOut != nullptr ? pszOut : PAXLET_OUT_DIR;
  if (Shell(out + "/ukeyctl create bench --serial BENCH --user-pin " + kPin + " --so-pin 87654321") != 0 ||
      Shell(out + "/ukeyctl genkey bench --container b --alg rsa2048 --pair sign --user-pin " + kPin) != 0 ||
      Shell(out + "/ukeyctl genkey bench --container s --alg sm2 --pair sign --user-pin " + kPin) != 0 ||
      Shell(out + "/ukeyctl create idle --serial IDLE --user-pin " + kPin + " --so-pin 87654321") != 0 ||
      Shell(out + "/ukeyctl genkey idle --container b --alg rsa2048 --pair sign --user-pin " + kPin) != 0) {
    return false;
  }
  g_rsa.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  g_sm2.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  if (!g_rsa || !g_sm2) return false;
  // SoftHSM2 with its own token folder and one RSA-2048 key.
  std::string conf = g_dir + "/softhsm2.conf";
  Shell("mkdir -p " + g_dir + "/softhsm && printf 'directories.tokendir = " + g_dir +
        "/softhsm\\nobjectstore.backend = file\\n' > " + conf);
  setenv("SOFTHSM2_CONF", conf.c_str(), 1);
  std::string hsm = "/usr/lib/softhsm/libsofthsm2.so";
  if (Shell("softhsm2-util --init-token --free --label bench --pin " + std::string(kPin) + " --so-pin 87654321") != 0 ||
      Shell("pkcs11-tool --module " + hsm + " --token-label bench -l -p " + kPin +
            " --keypairgen --key-type rsa:2048 --id 01") != 0 ||
      Shell("softhsm2-util --init-token --free --label idle --pin " + std::string(kPin) + " --so-pin 87654321") != 0 ||
      Shell("pkcs11-tool --module " + hsm + " --token-label idle -l -p " + kPin +
            " --keypairgen --key-type rsa:2048 --id 01") != 0) {
    return false;
  }
  g_peers[0].name = "orva";
  g_peers[1].name = "softhsm2";
  if (!Open(g_peers[0], out + "/libORVA_UKEY_P11.so") || !Open(g_peers[1], hsm)) return false;
  g_peers[0].sm2Key = FindPrivateKey(g_peers[0], kKeySm2);
  return g_peers[0].sm2Key != 0;
}

// One operation of each contender; false on a failure.
bool P11Sign(const Peer& p, CK_MECHANISM mech, CK_OBJECT_HANDLE key) {
  CK_BYTE sig[512];
  CK_ULONG len = sizeof(sig);
  return p.f->C_SignInit(p.session, &mech, key) == CKR_OK &&
         p.f->C_Sign(p.session, const_cast<CK_BYTE*>(g_data.data()), g_data.size(), sig, &len) == CKR_OK;
}
bool P11SignRsa(const Peer& p) { return P11Sign(p, {CKM_SHA256_RSA_PKCS, nullptr, 0}, p.key); }
// RSA-PSS with SHA-256, MGF1-SHA-256 and a 32-byte salt, as TLS 1.3 asks for.
CK_RSA_PKCS_PSS_PARAMS g_pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
bool P11SignRsaPss(const Peer& p) { return P11Sign(p, {CKM_SHA256_RSA_PKCS_PSS, &g_pss, sizeof(g_pss)}, p.key); }
bool P11SignSm2(const Peer& p) {
  return P11Sign(p, {kSm2Sm3Sign, const_cast<char*>(kSm2Id), sizeof(kSm2Id) - 1}, p.sm2Key);
}

// OpenSSL signs the same data as C_SignInit + C_Sign do: a fresh context each time.
bool OpenSslSign(EVP_PKEY* key, const EVP_MD* md, bool bSm2) {
  ossl::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  unsigned char sig[512];
  size_t len = sizeof(sig);
  return ctx && EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key) == 1 &&
         (!bSm2 || EVP_PKEY_CTX_set1_id(pctx, kSm2Id, sizeof(kSm2Id) - 1) == 1) &&
         EVP_DigestSign(ctx.get(), sig, &len, g_data.data(), g_data.size()) == 1;
}
bool OpenSslSignRsa() { return OpenSslSign(g_rsa.get(), EVP_sha256(), false); }
bool OpenSslSignRsaPss() {
  ossl::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  unsigned char sig[512];
  size_t len = sizeof(sig);
  return ctx && EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, g_rsa.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 && EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1 &&
         EVP_DigestSign(ctx.get(), sig, &len, g_data.data(), g_data.size()) == 1;
}
bool OpenSslSignSm2() { return OpenSslSign(g_sm2.get(), EVP_sm3(), true); }

bool OpenClose(const Peer& p, CK_SLOT_ID slot) {
  CK_SESSION_HANDLE h = 0;
  return p.f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) == CKR_OK &&
         p.f->C_CloseSession(h) == CKR_OK;
}

bool FindAll(const Peer& p) {
  CK_OBJECT_HANDLE found[64];
  CK_ULONG n = 0;
  bool bOk =
      p.f->C_FindObjectsInit(p.session, nullptr, 0) == CKR_OK && p.f->C_FindObjects(p.session, found, 64, &n) == CKR_OK;
  return p.f->C_FindObjectsFinal(p.session) == CKR_OK && bOk && n > 0;
}

void SignRsa2048(benchmark::State& state) {
  Peer& p = g_peers[state.range(0)];
  state.SetLabel(p.name);
  for (auto _ : state) {
    if (!P11SignRsa(p)) {
      state.SkipWithError("C_Sign failed");
      break;
    }
  }
}

void SignRsaPss2048(benchmark::State& state) {
  Peer& p = g_peers[state.range(0)];
  state.SetLabel(p.name);
  for (auto _ : state) {
    if (!P11SignRsaPss(p)) {
      state.SkipWithError("C_Sign failed");
      break;
    }
  }
}

void SignRsaPss2048OpenSsl(benchmark::State& state) {
  state.SetLabel("openssl");
  for (auto _ : state) {
    if (!OpenSslSignRsaPss()) {
      state.SkipWithError("EVP_DigestSign failed");
      break;
    }
  }
}

void SignRsa2048OpenSsl(benchmark::State& state) {
  state.SetLabel("openssl");
  for (auto _ : state) {
    if (!OpenSslSignRsa()) {
      state.SkipWithError("EVP_DigestSign failed");
      break;
    }
  }
}

// The vendor SM2 signature with SM3 over the same 1 KiB (SoftHSM2 has no SM2).
void SignSm2(benchmark::State& state) {
  state.SetLabel(g_peers[0].name);
  for (auto _ : state) {
    if (!P11SignSm2(g_peers[0])) {
      state.SkipWithError("C_Sign failed");
      break;
    }
  }
}

void SignSm2OpenSsl(benchmark::State& state) {
  state.SetLabel("openssl");
  for (auto _ : state) {
    if (!OpenSslSignSm2()) {
      state.SkipWithError("EVP_DigestSign failed");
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
  for (auto _ : state) {
    if (!FindAll(p)) {
      state.SkipWithError("no objects");
      break;
    }
  }
}

void OpenCloseSession(benchmark::State& state) {
  Peer& p = g_peers[state.range(0)];
  state.SetLabel(p.name);
  for (auto _ : state) {
    if (!OpenClose(p, p.slot)) {
      state.SkipWithError("session failed");
      break;
    }
  }
}

// The same on a token without other sessions: the session is its first and
// last, so the token is opened and closed each time.
void OpenCloseOnlySession(benchmark::State& state) {
  Peer& p = g_peers[state.range(0)];
  state.SetLabel(p.name);
  for (auto _ : state) {
    if (!OpenClose(p, p.idleSlot)) {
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
BENCHMARK(SignRsa2048OpenSsl);
BENCHMARK(SignRsaPss2048)->Arg(0)->Arg(1);
BENCHMARK(SignRsaPss2048OpenSsl);
BENCHMARK(SignSm2);
BENCHMARK(SignSm2OpenSsl);
BENCHMARK(DigestSha256)->Arg(0)->Arg(1);
BENCHMARK(FindAllObjects)->Arg(0)->Arg(1);
BENCHMARK(OpenCloseSession)->Arg(0)->Arg(1);
BENCHMARK(OpenCloseOnlySession)->Arg(0)->Arg(1);
BENCHMARK(GetSlotInfo)->Arg(0)->Arg(1);
BENCHMARK(GetSlotInfoEmptySlot);

// ---------------------------------------------------------------------------
// Goals, side by side. Each round times a batch of one contender, then of the
// other (the order swapping every round), so that the load of a shared
// machine falls on both alike; a figure is the median over the rounds.
// Ratios come from process CPU time, which other programs on the machine do
// not inflate; wall time is shown beside it.

constexpr int kRounds = 15;
constexpr double kBatchSeconds = 0.02;

double Now(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Figure {
  double wallUs = 0, cpuUs = 0;
  bool bOk = true;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Per-operation figures of a and b, in microseconds.
void SideBySide(const std::function<bool()>& a, const std::function<bool()>& b, Figure& fa, Figure& fb) {
  const std::function<bool()>* ops[2] = {&a, &b};
  Figure* figs[2] = {&fa, &fb};
  // Batch sizes: each batch runs about kBatchSeconds.
  long counts[2];
  for (int i = 0; i < 2; ++i) {
    long n = 0;
    double start = Now(CLOCK_MONOTONIC);
    while (Now(CLOCK_MONOTONIC) - start < kBatchSeconds / 4) {
      if (!(*ops[i])()) figs[i]->bOk = false;
      ++n;
    }
    counts[i] = std::max(1L, n * 4);
  }
  std::vector<double> wall[2], cpu[2];
  for (int r = 0; r < kRounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      int i = (r % 2 == 0) ? k : 1 - k;
      double w0 = Now(CLOCK_MONOTONIC), c0 = Now(CLOCK_PROCESS_CPUTIME_ID);
      for (long j = 0; j < counts[i]; ++j) {
        if (!(*ops[i])()) figs[i]->bOk = false;
      }
      wall[i].push_back((Now(CLOCK_MONOTONIC) - w0) * 1e6 / counts[i]);
      cpu[i].push_back((Now(CLOCK_PROCESS_CPUTIME_ID) - c0) * 1e6 / counts[i]);
    }
  }
  for (int i = 0; i < 2; ++i) {
    figs[i]->wallUs = Median(wall[i]);
    figs[i]->cpuUs = Median(cpu[i]);
  }
}

struct Goal {
  const char* name;       // the GOAL line's name; null for a row without a goal
  const char* operation;  // the table's text
  const char* peer;       // who we are measured against
  std::function<bool()> ours, theirs;
  // The ratio printed: true for our rate over theirs (higher is better),
  // false for our cost over theirs (lower is better).
  bool bRate;
  double limit;
  bool bStrict;  // "ahead": the ratio must pass the limit, not merely reach it
};

std::string Us(double us) {
  char buf[32];
  std::snprintf(buf, sizeof buf, us < 10 ? "%.2f us" : "%.1f us", us);
  return buf;
}

void RunGoals() {
  const Peer& orva = g_peers[0];
  const Peer& hsm = g_peers[1];
  Goal goals[] = {
      {"p11-sessions", "C_OpenSession + C_CloseSession (a session stays open)", "SoftHSM2",
       [&] { return OpenClose(orva, orva.slot); }, [&] { return OpenClose(hsm, hsm.slot); }, false, 2.0, false},
      {nullptr, "C_OpenSession + C_CloseSession (the token's only session)", "SoftHSM2",
       [&] { return OpenClose(orva, orva.idleSlot); }, [&] { return OpenClose(hsm, hsm.idleSlot); }, false, 0, false},
      {"p11-sign-rsa", "C_SignInit + C_Sign, CKM_SHA256_RSA_PKCS, RSA-2048, 1 KiB", "OpenSSL",
       [&] { return P11SignRsa(orva); }, [] { return OpenSslSignRsa(); }, true, 0.9, false},
      {"p11-sign-rsa-pss", "C_SignInit + C_Sign, CKM_SHA256_RSA_PKCS_PSS, RSA-2048, 1 KiB", "OpenSSL",
       [&] { return P11SignRsaPss(orva); }, [] { return OpenSslSignRsaPss(); }, true, 0.9, false},
      {"p11-sign-sm2", "C_SignInit + C_Sign, CKM_SM2_SM3_SIGN (vendor), SM2, 1 KiB", "OpenSSL",
       [&] { return P11SignSm2(orva); }, [] { return OpenSslSignSm2(); }, true, 0.9, false},
      {"p11-find-objects", "C_FindObjectsInit + C_FindObjects + C_FindObjectsFinal, all objects", "SoftHSM2",
       [&] { return FindAll(orva); }, [&] { return FindAll(hsm); }, true, 1.0, true},
  };
  std::vector<std::string> lines;
  std::printf("\n| Operation | ORVA module (CPU / wall per op) | Peer (CPU / wall per op) | Ratio | Goal | Result |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Goal& g : goals) {
    Figure ours, theirs;
    SideBySide(g.ours, g.theirs, ours, theirs);
    double ratio = g.bRate ? theirs.cpuUs / ours.cpuUs : ours.cpuUs / theirs.cpuUs;
    // Compared at the two decimals printed.
    double shown = static_cast<double>(static_cast<long>(ratio * 100 + 0.5)) / 100;
    bool bMet =
        ours.bOk && theirs.bOk && (g.bRate ? (g.bStrict ? shown > g.limit : shown >= g.limit) : shown <= g.limit);
    char limit[64];
    if (g.name == nullptr) {
      std::snprintf(limit, sizeof limit, "none set");
    } else if (!g.bRate) {
      std::snprintf(limit, sizeof limit, "limit %.2f", g.limit);
    } else if (g.bStrict) {
      std::snprintf(limit, sizeof limit, "ahead when > %.0f", g.limit);
    } else {
      std::snprintf(limit, sizeof limit, "limit >= %.2f", g.limit);
    }
    const char* verdict = g.name == nullptr ? "-" : bMet ? "met" : "not met";
    std::printf("| %s | %s / %s | %s: %s / %s | %.2f %s | %s | %s%s |\n", g.operation, Us(ours.cpuUs).c_str(),
                Us(ours.wallUs).c_str(), g.peer, Us(theirs.cpuUs).c_str(), Us(theirs.wallUs).c_str(), shown,
                g.bRate ? "(their time / ours)" : "(our time / theirs)", limit, verdict,
                ours.bOk && theirs.bOk ? "" : " (an operation failed)");
    if (g.name == nullptr) continue;
    char line[256];
    std::snprintf(line, sizeof line, "GOAL %s: %s, ratio %.2f of %s (%s)", g.name, verdict, shown, g.peer, limit);
    lines.push_back(line);
  }
  std::printf("\nRatios from process CPU time, median of %d interleaved rounds.\n\n", kRounds);
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (!Setup()) {
    std::fprintf(stderr, "p11 benchmark: could not prepare the virtual key or SoftHSM2 token in %s\n", g_dir.c_str());
    return 1;
  }
  bool bGoalsOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--goals_only") == 0) {
      bGoalsOnly = true;
      std::copy(argv + i + 1, argv + argc, argv + i);
      --argc;
      break;
    }
  }
  if (!bGoalsOnly) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
  }
  RunGoals();
  for (Peer& p : g_peers) p.f->C_Finalize(nullptr);
  Shell("rm -rf " + g_dir);
  return 0;
}
