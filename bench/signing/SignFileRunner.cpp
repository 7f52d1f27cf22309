// One file signing or verification through the agent, timed inside the
// process (the profile is made first and not counted):
//   bench_signing_file sign|verify rsa|sm2 FILE
// verify signs once untimed, then times the verification. Prints seconds.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "SigningProfile.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s sign|verify rsa|sm2 FILE\n", argv[0]);
    return 2;
  }
  const bool bVerify = std::strcmp(argv[1], "verify") == 0;
  const bool bSm2 = std::strcmp(argv[2], "sm2") == 0;
  const std::u16string strPath = paxlet::Utf8ToUtf16(argv[3]);
  const std::string home = signbench::MakeProfile();
  CCryptoAgent agent;
  if (!signbench::Select(agent, bSm2)) return 1;
  paxlet::BStr signature;
  auto start = std::chrono::steady_clock::now();
  HRESULT hr = agent.SignFilePKCS7Detached(strPath.c_str(), u"SHA-256", &signature);
  if (bVerify && hr == ORVA_OK) {
    start = std::chrono::steady_clock::now();
    VARIANT_BOOL bResult = VARIANT_FALSE;
    hr = agent.VerifyFileSignaturePKCS7Detached(signature.Get(), strPath.c_str(), &bResult);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::system(("rm -rf '" + home + "'").c_str());
  if (hr != ORVA_OK) {
    std::fprintf(stderr, "failed: 0x%08X\n", static_cast<unsigned>(hr));
    return 1;
  }
  std::printf("%.3f\n", seconds);
  return 0;
}
