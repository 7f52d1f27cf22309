// bench_crypto_file enc|dec ALG KEYTEXT SOURCE TARGET
// One SymEncryptFile or SymDecryptFile through the agent, so a script can
// time it and read its peak memory beside `openssl enc`.
#include <chrono>
#include <cstdio>
#include <string>

#include "CryptoAgent.h"
#include "paxlet/Utf.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s enc|dec ALG KEYTEXT SOURCE TARGET\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  auto w = [](const char* s) { return paxlet::Utf8ToUtf16(s); };
  CCryptoAgent agent;
  VARIANT_BOOL bOk = VARIANT_FALSE;
  const auto start = std::chrono::steady_clock::now();
  const HRESULT hr =
      mode == "enc"
          ? agent.SymEncryptFile(w(argv[4]).c_str(), w(argv[2]).c_str(), w(argv[3]).c_str(), w(argv[5]).c_str(), &bOk)
          : agent.SymDecryptFile(w(argv[4]).c_str(), w(argv[2]).c_str(), w(argv[3]).c_str(), w(argv[5]).c_str(), &bOk);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %s: code 0x%08X, %.3f s\n", argv[1], argv[2], static_cast<unsigned>(hr), seconds);
  return hr == 0 ? 0 : 1;
}
