// The private-key call sequence over the device library's function list.
// The token modules' own tests run it against the virtual key; here a
// recording list checks the order of the calls and that the key handle is
// always released, on paths the virtual key will not produce on demand.
#include "devlib/PrivateKeyOperation.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Shared by the stubs below and reset before each case. calls is the trace compared with each
// case's expected text. initRv and opRv choose what the key-opening stub and the operation stubs
// return.
struct Recorder {
  std::string calls;
  UK_RV initRv = UKR_OK;
  UK_RV opRv = UKR_OK;
  const UK_ASYM_KEY_SPEC* spec = nullptr;
  uint32_t mode = 0, hashAlg = 0;
};
Recorder g_rec;
// Only the address is used. It lets each stub tell whether it got the handle that AsymKeyInit
// handed out.
int g_key;  // its address is the key handle

// The stubs are captureless lambdas so they convert to the list's plain function pointers. That is
// why they report through globals rather than captured state.
UK_FUNCTION_LIST RecordingList() {
  UK_FUNCTION_LIST list{};
  list.AsymKeyInit = [](UK_HANDLE, const UK_ASYM_KEY_SPEC* pSpec, UK_HANDLE* phKey) -> UK_RV {
    g_rec.calls += "init ";
    g_rec.spec = pSpec;
    // The handle is written only on success. A later call with an unset handle then shows up as
    // "bad handle" in the trace.
    if (g_rec.initRv == UKR_OK) *phKey = &g_key;
    return g_rec.initRv;
  };
  list.AsymKeyFinal = [](UK_HANDLE hKey) -> UK_RV {
    g_rec.calls += hKey == &g_key ? "final" : "final(bad handle)";
    return UKR_OK;
  };
  list.PrikeySign = [](UK_HANDLE hKey, uint32_t ulMode, uint32_t ulHashAlg, const uint8_t*, uint32_t, uint8_t*,
                       uint32_t* pulOut) -> UK_RV {
    g_rec.calls += hKey == &g_key ? "sign " : "sign(bad handle) ";
    g_rec.mode = ulMode;
    g_rec.hashAlg = ulHashAlg;
    *pulOut = 64;
    return g_rec.opRv;
  };
  list.PrikeyDec = [](UK_HANDLE hKey, uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*,
                      uint32_t* pulOut) -> UK_RV {
    g_rec.calls += hKey == &g_key ? "decrypt " : "decrypt(bad handle) ";
    *pulOut = 16;
    return g_rec.opRv;
  };
  return list;
}

TEST(PrivateKeyOperation, RunsInitOperationFinalAndReportsTheStep) {
  struct Case {
    uint8_t byUsage;
    UK_RV initRv, opRv;
    std::string calls;
    devlib::PrivateKeyStep step;
    UK_RV rv;
  };
  // When AsymKeyInit fails with UKR_NOT_FOUND, the trace is just "init ": with no handle opened,
  // AsymKeyFinal must not run, and the step reported is kOpenKey. When the operation fails,
  // "final" still follows, and the step is kOperation.
  const Case kCases[] = {
      {UK_USAGE_SIGN, UKR_OK, UKR_OK, "init sign final", devlib::PrivateKeyStep::kDone, UKR_OK},
      {UK_USAGE_DECRYPT, UKR_OK, UKR_OK, "init decrypt final", devlib::PrivateKeyStep::kDone, UKR_OK},
      {UK_USAGE_SIGN, UKR_OK, UKR_SECURITY_STATUS, "init sign final", devlib::PrivateKeyStep::kOperation,
       UKR_SECURITY_STATUS},
      {UK_USAGE_DECRYPT, UKR_OK, UKR_CRYPTO, "init decrypt final", devlib::PrivateKeyStep::kOperation, UKR_CRYPTO},
      {UK_USAGE_SIGN, UKR_NOT_FOUND, UKR_OK, "init ", devlib::PrivateKeyStep::kOpenKey, UKR_NOT_FOUND},
  };
  UK_FUNCTION_LIST list = RecordingList();
  for (const auto& c : kCases) {
    // Each case starts from a fresh recorder, so one case's trace does not leak into the next.
    g_rec = Recorder{};
    g_rec.initRv = c.initRv;
    g_rec.opRv = c.opRv;
    UK_ASYM_KEY_SPEC spec{};
    spec.byUsage = c.byUsage;
    uint8_t in[32] = {}, out[64];
    uint32_t ulOut = sizeof out;
    devlib::PrivateKeyStep step{};
    UK_RV rv = devlib::RunPrivateKeyOperation(&list, nullptr, spec, UK_SIGN_MESSAGE_XML, UK_ALG_SM3, in, sizeof in, out,
                                              &ulOut, &step);
    EXPECT_EQ(rv, c.rv) << c.calls;
    EXPECT_EQ(g_rec.calls, c.calls);
    EXPECT_EQ(step, c.step) << c.calls;
    // The spec is checked by address: it must be the caller's object, not a copy.
    EXPECT_EQ(g_rec.spec, &spec) << "the caller's record goes to AsymKeyInit";
  }
  // Mode and hash algorithm reach the signing call unchanged.
  g_rec = Recorder{};
  UK_ASYM_KEY_SPEC spec{};
  spec.byUsage = UK_USAGE_SIGN;
  uint8_t out[64];
  uint32_t ulOut = sizeof out;
  // This call leaves out the step pointer, so that argument may be omitted. It also passes a null
  // input of length 0.
  ASSERT_EQ(
      devlib::RunPrivateKeyOperation(&list, nullptr, spec, UK_SIGN_MESSAGE_XML, UK_ALG_SM3, nullptr, 0, out, &ulOut),
      UKR_OK);
  EXPECT_EQ(g_rec.mode, UK_SIGN_MESSAGE_XML);
  EXPECT_EQ(g_rec.hashAlg, UK_ALG_SM3);
  EXPECT_EQ(ulOut, 64u);
}

// Each call lacks one thing: the list itself, the list's AsymKeyFinal, or the output length
// pointer. Each must yield UKR_ARGUMENTS_BAD before any stub runs, which the empty trace confirms.
TEST(PrivateKeyOperation, MissingArgumentsCallNothing) {
  UK_FUNCTION_LIST full = RecordingList();
  // A copy of the full list with only the release entry cleared, so the missing final is the only
  // fault.
  UK_FUNCTION_LIST noFinal = full;
  noFinal.AsymKeyFinal = nullptr;
  UK_ASYM_KEY_SPEC spec{};
  uint8_t out[64];
  uint32_t ulOut = sizeof out;
  g_rec = Recorder{};
  EXPECT_EQ(devlib::RunPrivateKeyOperation(nullptr, nullptr, spec, 0, 0, nullptr, 0, out, &ulOut), UKR_ARGUMENTS_BAD);
  EXPECT_EQ(devlib::RunPrivateKeyOperation(&noFinal, nullptr, spec, 0, 0, nullptr, 0, out, &ulOut), UKR_ARGUMENTS_BAD);
  EXPECT_EQ(devlib::RunPrivateKeyOperation(&full, nullptr, spec, 0, 0, nullptr, 0, out, nullptr), UKR_ARGUMENTS_BAD);
  EXPECT_EQ(g_rec.calls, "");
}

// PrivateKeySpec takes the private-key field of the exchange or signature pair from bExchange. For
// RSA, the key length expected is 256 for an exchange size of 2 and 128 for a signature size of 1.
// For SM2 it expects 0, and PKCS1 is expected even when RAW is asked for.
TEST(PrivateKeyOperation, SpecNamesThePairsPrivateKey) {
  UK_CONTAINER_RECORD rec{};
  rec.byExchangeSize = 2;
  rec.bySignatureSize = 1;
  struct Case {
    uint8_t byAlgorithm;
    bool bExchange;
    uint8_t byOperation, expectedOperation;
    const uint8_t* field;
    uint32_t ulKeyLen;
  };
  const Case kCases[] = {
      {UK_ALG_RSA, true, UK_KEYOP_RAW, UK_KEYOP_RAW, rec.abExchangePrivate, 256},
      {UK_ALG_RSA, false, UK_KEYOP_PKCS1, UK_KEYOP_PKCS1, rec.abSignaturePrivate, 128},
      {UK_ALG_SM2, true, UK_KEYOP_RAW, UK_KEYOP_PKCS1, rec.abExchangePrivate, 0},
      {UK_ALG_SM2, false, UK_KEYOP_PKCS1, UK_KEYOP_PKCS1, rec.abSignaturePrivate, 0},
  };
  for (const auto& c : kCases) {
    rec.byAlgorithm = c.byAlgorithm;
    UK_ASYM_KEY_SPEC spec = devlib::PrivateKeySpec(rec, c.bExchange, UK_USAGE_DECRYPT, c.byOperation);
    EXPECT_EQ(spec.byAlgorithm, c.byAlgorithm);
    EXPECT_EQ(spec.byUsage, UK_USAGE_DECRYPT);
    EXPECT_EQ(spec.byOperation, c.expectedOperation);
    EXPECT_EQ(spec.pbKeyFileId, c.field);
    EXPECT_EQ(spec.ulKeyLen, c.ulKeyLen);
  }
}

}  // namespace
