// Requests per second through a running PaxletHost, beside the echo host in
// the same run: a small request, and one that carries a 1 MiB parameter.
#include <benchmark/benchmark.h>

#include <string>

#include "HostProcess.h"

namespace {

const std::string kSmall = R"({"function":"GetLastErrorDesc","params":[]})";

std::string LargeRequest() {
  return R"({"function":"GetSignCertInfo","params":[")" + std::string(1 << 20, 'A') + "\"]}";
}

void RunExchange(benchmark::State& state, const std::string& program, const std::string& request,
                 const std::vector<std::string>& env = {"PAXLET_TRACE_FLAGS=0"}) {
  HostProcess host(env, program);
  for (auto _ : state) {
    auto response = host.Request(request);
    if (!response) {
      state.SkipWithError("no answer");
      break;
    }
    benchmark::DoNotOptimize(response->size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(request.size()));
}

const std::string kHost = std::string(PAXLET_OUT_DIR) + "/PaxletHost";
const std::string kEcho = std::string(PAXLET_BENCH_DIR) + "/EchoHost";

void BM_Echo_Small(benchmark::State& state) { RunExchange(state, kEcho, kSmall); }
void BM_Host_Small(benchmark::State& state) { RunExchange(state, kHost, kSmall); }
void BM_Host_Small_TracingToDevNull(benchmark::State& state) {
  RunExchange(state, kHost, kSmall, {"PAXLET_TRACE_FLAGS=f", "PAXLET_TRACE_FILE=/dev/null"});
}
void BM_Echo_1MiB(benchmark::State& state) { RunExchange(state, kEcho, LargeRequest()); }
void BM_Host_1MiB(benchmark::State& state) { RunExchange(state, kHost, LargeRequest()); }

BENCHMARK(BM_Echo_Small)->UseRealTime();
BENCHMARK(BM_Host_Small)->UseRealTime();
BENCHMARK(BM_Host_Small_TracingToDevNull)->UseRealTime();
BENCHMARK(BM_Echo_1MiB)->UseRealTime();
BENCHMARK(BM_Host_1MiB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
