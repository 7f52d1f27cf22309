// Requests per second through a running PaxletHost, beside the echo host in
// the same run: a small request, and one that carries a 1 MiB parameter.
// Besides the wall time, each benchmark reports the CPU time the child spent
// per request (counter "child_cpu", seconds; all its threads, read through
// its CPU-time clock after one warm-up request), which with the client
// thread's own CPU time gives the CPU a round trip costs.
#include <benchmark/benchmark.h>
#include <time.h>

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
  // The start and the first request stay out of the figures.
  if (!host.Request(request)) {
    state.SkipWithError("no answer");
    return;
  }
  clockid_t clock;
  timespec start{}, end{};
  if (clock_getcpuclockid(host.Pid(), &clock) != 0 || clock_gettime(clock, &start) != 0) {
    state.SkipWithError("cannot read the child's CPU time");
    return;
  }
  for (auto _ : state) {
    auto response = host.Request(request);
    if (!response) {
      state.SkipWithError("no answer");
      break;
    }
    benchmark::DoNotOptimize(response->size());
  }
  clock_gettime(clock, &end);
  state.counters["child_cpu"] =
      benchmark::Counter(static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) * 1e-9,
                         benchmark::Counter::kAvgIterations);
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
