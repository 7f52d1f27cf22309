// One seal request, end to end: load the library, log in, enumerate, parse,
// Base64, log out and unload.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Base64Utility.h"
#include "HostProcess.h"
#include "SealDataOperation.h"
#include "SealPeers.h"

namespace {

constexpr size_t kPicture100KiB = 100 * 1024;

// The request's cycle in process against SoftHSM2 with a 100 KiB picture.
// SoftHSM2 always shows a second, empty token, which GetSealImage refuses as
// a second key, so this runs the same steps below that check.
void BM_SealCycleSoftHsm(benchmark::State& state) {
  if (access(sealtest::kSoftHsmModule, R_OK) != 0) {
    state.SkipWithError("SoftHSM2 is not installed");
    return;
  }
  sealtest::SoftHsmStore store;
  sealtest::TempFolder agentFolder;
  std::filesystem::create_symlink(sealtest::kSoftHsmModule, agentFolder.Path() + "/libsofthsm2.so");
  const size_t nPicture = static_cast<size_t>(state.range(0));
  if (!store.InitToken("bidder", sealtest::kMarkerPin) ||
      !store.WriteData("bidder", sealtest::kMarkerPin, "seal", sealtest::PngRecord(nPicture), true)) {
    state.SkipWithError("cannot provision the SoftHSM2 token");
    return;
  }
  for (auto _ : state) {
    ModuleInfoSet set;
    HRESULT hr = LoadModulesFromFolder(agentFolder.Path(), u"libsofthsm2.so", set);
    SealInfo info;
    if (SUCCEEDED(hr)) hr = GetSealInfo(&info, set[0].hModuleHandle, SEAL_PIN_MARKER);
    char* pszText = nullptr;
    size_t cchText = 0;
    if (SUCCEEDED(hr))
      hr = Base64EncodeEx(BASE64_FLAG_NOCRLF, &pszText, info.pbImageData.get(), info.dwImageDataSize, &cchText);
    std::unique_ptr<char[]> owned(pszText);
    CleanupModuleInfoSet(set);
    if (FAILED(hr) || cchText != (nPicture + 2) / 3 * 4) {
      state.SkipWithError(("the seal was not read: " + std::to_string(hr)).c_str());
      return;
    }
  }
}
BENCHMARK(BM_SealCycleSoftHsm)->Arg(kPicture100KiB)->Unit(benchmark::kMillisecond);

// "GetSealImage" through PaxletHost over pipes with our module and a
// virtual key. A data object on the key holds at most 65535 bytes, so the
// largest picture it takes stands in for the 100 KiB one.
void BM_GetSealImageHostVirtualKey(benchmark::State& state) {
  if (!sealtest::VirtualKeys::Available()) {
    state.SkipWithError("libORVA_UKEY_P11.so or ukeyctl is not built yet");
    return;
  }
  sealtest::VirtualKeys keys;
  const size_t nPicture = static_cast<size_t>(state.range(0));
  if (!keys.Create("key1", "SN0001", "123456") ||
      !keys.Seal("key1", "123456", sealtest::PngPicture(nPicture), "Bidder", "CN=Bidder")) {
    state.SkipWithError("cannot provision the virtual key");
    return;
  }
  std::vector<std::string> env = keys.Environment();
  env.push_back(sealtest::VirtualKeys::UnattendedPin("SN0001", "123456"));
  HostProcess host(env);
  const std::string request = R"j({"function":"GetSealImage","params":["libORVA_UKEY_P11.so"]})j";
  const size_t nExpected = (nPicture + 2) / 3 * 4;
  for (auto _ : state) {
    auto response = host.Request(request);
    if (!response || response->find("\"errorcode\":0") == std::string::npos || response->size() < nExpected) {
      state.SkipWithError(("unexpected answer: " + response.value_or("(none)").substr(0, 200)).c_str());
      return;
    }
  }
}
BENCHMARK(BM_GetSealImageHostVirtualKey)->Arg(1000)->Arg(65000)->Unit(benchmark::kMillisecond);

void BM_ParseSealData(benchmark::State& state) {
  const sealtest::Bytes record = sealtest::GifRecord(kPicture100KiB, "\xD5\xC5\xC8\xFD", "CN=a,O=b,C=CN");
  for (auto _ : state) {
    SealInfo info;
    benchmark::DoNotOptimize(ParseSealData(&info, record.data(), static_cast<DWORD>(record.size())));
  }
}
BENCHMARK(BM_ParseSealData)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
