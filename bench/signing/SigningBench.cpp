// Message signatures per second through the agent: SignMsgPKCS7 and
// VerifyMsgSignaturePKCS7Detached with RSA-2048 (SHA-256) and SM2, on a
// 64-octet text. run.sh compares them with `openssl speed`.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "SigningProfile.h"

namespace {

const char16_t kMessage[] = u"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Session {
  Session() : home(signbench::MakeProfile()) {}
  ~Session() { std::system(("rm -rf '" + home + "'").c_str()); }
  std::string home;
};

Session& TheSession() {
  static Session session;
  return session;
}

void BM_SignMsg(benchmark::State& state) {
  TheSession();
  CCryptoAgent agent;
  if (!signbench::Select(agent, state.range(0) == 1)) {
    state.SkipWithError("select");
    return;
  }
  for (auto _ : state) {
    paxlet::BStr signature;
    if (agent.SignMsgPKCS7(kMessage, u"SHA-256", VARIANT_FALSE, &signature) != ORVA_OK) state.SkipWithError("sign");
  }
  state.SetLabel(state.range(0) == 1 ? "SM2" : "RSA-2048");
}

void BM_VerifyMsg(benchmark::State& state) {
  TheSession();
  CCryptoAgent agent;
  paxlet::BStr signature;
  if (!signbench::Select(agent, state.range(0) == 1) ||
      agent.SignMsgPKCS7(kMessage, u"SHA-256", VARIANT_FALSE, &signature) != ORVA_OK) {
    state.SkipWithError("sign");
    return;
  }
  for (auto _ : state) {
    VARIANT_BOOL bResult = VARIANT_FALSE;
    if (agent.VerifyMsgSignaturePKCS7Detached(signature.Get(), kMessage, &bResult) != ORVA_OK)
      state.SkipWithError("verify");
  }
  state.SetLabel(state.range(0) == 1 ? "SM2" : "RSA-2048");
}

BENCHMARK(BM_SignMsg)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyMsg)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
