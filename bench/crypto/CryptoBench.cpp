// SM2 envelopes of a 1 KiB message per second, and symmetric message
// encryption through the agent.
#include <benchmark/benchmark.h>

#include <string>

#include "CryptoAgent.h"
#include "DataEncryption.h"
#include "paxlet/Utf.h"
#include "pkitest/Pki.h"

namespace {

// One self-signed SM2 certificate with key encipherment is issued before timing, so each pass
// measures only EncryptDataToDerCMSEnvelope over the same 1024-byte message. A non-zero code ends
// the run with an error.
void BM_SM2Envelope1KiB(benchmark::State& state) {
  pkitest::CertSpec certSpec;
  certSpec.alg = pkitest::KeyAlg::Sm2;
  certSpec.keyUsage = pkitest::kKeyEncipherment;
  const paxlet::Bytes cert = pkitest::IssueSelfSigned(certSpec).Der();
  const std::string message(1024, 'm');
  for (auto _ : state) {
    BYTE* pb = nullptr;
    DWORD cb = 0;
    if (EncryptDataToDerCMSEnvelope(&pb, &cb, reinterpret_cast<const BYTE*>(message.data()), 1024, cert.data(),
                                    static_cast<DWORD>(cert.size())) != 0) {
      state.SkipWithError("EncryptDataToDerCMSEnvelope failed");
      break;
    }
    // The envelope buffer is freed on every pass, so repeated iterations do not pile up memory.
    delete[] pb;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SM2Envelope1KiB);

// The algorithm name and key text are turned into UTF-16 once, outside the loop. Each capture
// below runs this with its own algorithm and 64-character key text.
void BM_SymEncryptMessage1KiB(benchmark::State& state, const char* alg, const char* key) {
  CCryptoAgent agent;
  const std::u16string message(1024, u'm');
  const std::u16string wAlg = paxlet::Utf8ToUtf16(alg), wKey = paxlet::Utf8ToUtf16(key);
  for (auto _ : state) {
    paxlet::BStr out;
    if (agent.SymEncryptMessage(message.c_str(), wAlg.c_str(), wKey.c_str(), &out) != 0) {
      state.SkipWithError("SymEncryptMessage failed");
      break;
    }
  }
  // With items equal to iterations, the report shows messages per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_SymEncryptMessage1KiB, SM4, "SM4",
                  "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210");
BENCHMARK_CAPTURE(BM_SymEncryptMessage1KiB, 3DES, "3DES",
                  "a1a2a3a4a5a6a7a80123456789abcdeffedcba9876543210fe01fe01fe01fe01");

}  // namespace

BENCHMARK_MAIN();
