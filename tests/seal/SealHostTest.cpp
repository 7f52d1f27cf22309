// "GetSealImage" through PaxletHost, run as the browser runs it: a child
// process spoken to in frames over pipes.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Base64Utility.h"
#include "HostProcess.h"
#include "SealDataOperation.h"
#include "SealPeers.h"

namespace {

using sealtest::Bytes;

struct Answer {
  double errorcode = 1;
  std::string result;  // the text when the answer carries one
};

std::string Request(const std::string& function, const std::string& param, bool bWithParam = true) {
  cJSON* request = cJSON_CreateObject();
  cJSON_AddStringToObject(request, "function", function.c_str());
  cJSON* params = cJSON_AddArrayToObject(request, "params");
  if (bWithParam) cJSON_AddItemToArray(params, cJSON_CreateString(param.c_str()));
  char* text = cJSON_PrintUnformatted(request);
  std::string out = text;
  free(text);
  cJSON_Delete(request);
  return out;
}

Answer Ask(HostProcess& host, const std::string& function, const std::string& param = "", bool bWithParam = true) {
  Answer answer;
  auto response = host.Request(Request(function, param, bWithParam));
  if (!response) {
    ADD_FAILURE() << "no answer to " << function;
    return answer;
  }
  cJSON* root = cJSON_Parse(response->c_str());
  if (!root) {
    ADD_FAILURE() << "not JSON: " << *response;
    return answer;
  }
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root, "function")), function.c_str());
  answer.errorcode = cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(root, "errorcode"));
  const cJSON* result = cJSON_GetObjectItemCaseSensitive(root, "result");
  if (cJSON_IsString(result)) {
    answer.result = result->valuestring;
  } else {
    EXPECT_TRUE(cJSON_IsFalse(result)) << *response;
  }
  cJSON_Delete(root);
  return answer;
}

double Code(HRESULT hr) { return static_cast<double>(hr); }

Bytes DecodeBase64(const std::string& text) {
  BYTE* pbData = nullptr;
  size_t cbData = 0;
  EXPECT_EQ(Base64DecodeEx(&pbData, &cbData, text.c_str(), static_cast<int64_t>(text.size())), ORVA_OK);
  std::unique_ptr<BYTE[]> owned(pbData);
  return Bytes(pbData, pbData + cbData);
}

// PaxletHost copied into a folder of its own, beside links to SoftHSM2:
// the folder a user installed it in.
class SoftHsmInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(sealtest::kSoftHsmModule, R_OK) != 0) GTEST_SKIP() << "SoftHSM2 is not installed (apt install softhsm2)";
    namespace fs = std::filesystem;
    fs::copy_file(std::string(PAXLET_OUT_DIR) + "/PaxletHost", Host());
    fs::create_directory(m_install.Path() + "/peers");
    fs::create_symlink(sealtest::kSoftHsmModule, m_install.Path() + "/libsofthsm2.so");
    fs::create_symlink(sealtest::kSoftHsmModule, m_install.Path() + "/peers/libsofthsm2.so");
    ASSERT_TRUE(m_store.InitToken("bidder", sealtest::kMarkerPin));
    ASSERT_TRUE(m_store.WriteData("bidder", sealtest::kMarkerPin, "seal", sealtest::PngRecord(100), true));
  }
  std::string Host() const { return m_install.Path() + "/PaxletHost"; }

  sealtest::TempFolder m_install;
  sealtest::SoftHsmStore m_store;
};

struct HostCase {
  const char* name;
  std::string library;
  HRESULT code;
};

// One host answers every row in turn, as one page would ask it.
TEST_F(SoftHsmInstall, AnswersEveryLibraryName) {
  const HostCase cases[] = {
      {"empty name", "", E_INVALIDARG},
      {"absolute path", sealtest::kSoftHsmModule, ORVA_E_MALICIOUS_PATH},
      {"leaves the folder", "peers/../../libsofthsm2.so", ORVA_E_MALICIOUS_PATH},
      {"missing", "libnothing.so", ORVA_E_PKCS11_LIBRARY_MISSING},
      {"too long", std::string(300, 'x') + ".so", HRESULT_FILENAME_EXCED_RANGE},
      // SoftHSM2 always shows a second, fresh token beside ours: two keys.
      {"beside the host", "libsofthsm2.so", ORVA_E_MULTIPLE_USBKEYS},
      {"Windows name in a sub-folder", "peers\\softhsm2.dll", ORVA_E_MULTIPLE_USBKEYS},
  };
  HostProcess host({"LANG=C", m_store.ConfEntry()}, Host());
  for (const auto& c : cases) {
    const Answer answer = Ask(host, "GetSealImage", c.library);
    EXPECT_EQ(answer.errorcode, Code(c.code)) << c.name;
  }
  EXPECT_EQ(Ask(host, "GetLastErrorDesc", "", false).result, "More than one USBKey.\n(0xa0071601)");
  // The library was unloaded after each request: the host still answers
  // and ends cleanly.
  EXPECT_EQ(Ask(host, "GetSealImage", "libnothing.so").errorcode, Code(ORVA_E_PKCS11_LIBRARY_MISSING));
  EXPECT_EQ(Ask(host, "GetLastErrorDesc", "", false).result,
            "The PKCS11 library specified in configuration file do not exist.\n(0xa0071604)");
  EXPECT_EQ(host.CloseAndWait(), 0);
}

// Our module over virtual keys, from the build's own output folder.
class VirtualKeyTest : public ::testing::Test {
 protected:
  static constexpr const char* kPin = "123456";
  static constexpr const char* kModule = "libORVA_UKEY_P11.so";

  void SetUp() override {
    if (!sealtest::VirtualKeys::Available()) {
      GTEST_SKIP() << "libORVA_UKEY_P11.so, libORVA_UKEY_LIB.so or ukeyctl is not built in " PAXLET_OUT_DIR " yet";
    }
  }
  std::unique_ptr<HostProcess> StartHost(const std::vector<std::string>& serials, const std::string& pin = kPin) {
    std::vector<std::string> env = m_keys.Environment();
    env.push_back("LANG=C");
    for (const auto& serial : serials) env.push_back(sealtest::VirtualKeys::UnattendedPin(serial, pin));
    return std::make_unique<HostProcess>(env);
  }

  sealtest::VirtualKeys m_keys;
};

TEST_F(VirtualKeyTest, ReturnsTheSealPictureOfEitherForm) {
  const Bytes png = sealtest::PngPicture(1000);
  ASSERT_TRUE(m_keys.Create("key1", "SN0001", kPin));
  ASSERT_TRUE(m_keys.Seal("key1", kPin, png, "Bidder", "CN=Bidder,O=Org"));
  auto host = StartHost({"SN0001"});
  Answer answer = Ask(*host, "GetSealImage", kModule);
  ASSERT_EQ(answer.errorcode, 0);
  // 1,000 bytes make 1,336 Base64 characters on one line.
  EXPECT_EQ(answer.result.size(), 1336u);
  EXPECT_EQ(answer.result.find('\n'), std::string::npos);
  EXPECT_EQ(DecodeBase64(answer.result), png);

  // ukeyctl replaces the seal; the next request reads the new one, in the
  // GIF form with GBK texts.
  const Bytes gif = sealtest::GifPicture(300);
  ASSERT_TRUE(m_keys.Seal("key1", kPin, gif, u8"张三", u8"CN=张三,O=公司"));
  answer = Ask(*host, "GetSealImage", kModule);
  ASSERT_EQ(answer.errorcode, 0);
  EXPECT_EQ(DecodeBase64(answer.result), gif);
  EXPECT_EQ(host->CloseAndWait(), 0);
}

TEST_F(VirtualKeyTest, FailuresCarryTheirCodes) {
  auto host = StartHost({"SN0001", "SN0002"});
  // No key plugged in.
  EXPECT_EQ(Ask(*host, "GetSealImage", kModule).errorcode, Code(SCARD_E_NO_SMARTCARD));
  // A key without a seal.
  ASSERT_TRUE(m_keys.Create("key1", "SN0001", kPin));
  EXPECT_EQ(Ask(*host, "GetSealImage", kModule).errorcode, Code(SCARD_E_FILE_NOT_FOUND));
  // Two keys plugged in.
  ASSERT_TRUE(m_keys.Seal("key1", kPin, sealtest::PngPicture(64), "Bidder", "CN=Bidder"));
  ASSERT_TRUE(m_keys.Create("key2", "SN0002", kPin));
  EXPECT_EQ(Ask(*host, "GetSealImage", kModule).errorcode, Code(ORVA_E_MULTIPLE_USBKEYS));
  ASSERT_TRUE(m_keys.Unplug("key2"));
  EXPECT_EQ(Ask(*host, "GetSealImage", kModule).errorcode, 0);
  EXPECT_EQ(host->CloseAndWait(), 0);
}

TEST_F(VirtualKeyTest, TwoSealsOfDifferentFormsAreRefused) {
#ifdef PAXLET_SANITIZED
  GTEST_SKIP() << "pkcs11-tool cannot load a sanitizer-built module";
#endif
  ASSERT_TRUE(m_keys.Create("key1", "SN0001", kPin));
  ASSERT_TRUE(m_keys.Seal("key1", kPin, sealtest::PngPicture(64), "Bidder", "CN=Bidder"));
  // A second seal record, in the GIF form, written through our module.
  const std::string file = m_keys.Folder() + "/second.bin";
  sealtest::WriteFileBytes(file, sealtest::GifRecord(64));
  ASSERT_EQ(
      sealtest::RunProgram({"pkcs11-tool", "--module", std::string(PAXLET_OUT_DIR) + "/" + kModule, "--login", "--pin",
                            kPin, "--write-object", file, "--type", "data", "--label", "seal2", "--private"},
                           m_keys.Environment()),
      0);
  auto host = StartHost({"SN0001"});
  EXPECT_EQ(Ask(*host, "GetSealImage", kModule).errorcode, Code(ORVA_E_MULTIPLE_SEALS));
  EXPECT_EQ(host->CloseAndWait(), 0);
}

TEST_F(VirtualKeyTest, WrongUnattendedPinFailsInsideThePkcs11Family) {
  ASSERT_TRUE(m_keys.Create("key1", "SN0001", kPin));
  ASSERT_TRUE(m_keys.Seal("key1", kPin, sealtest::PngPicture(64), "Bidder", "CN=Bidder"));
  auto host = StartHost({"SN0001"}, "654321");
  const Answer answer = Ask(*host, "GetSealImage", kModule);
  // Without a display the module cannot ask the user after the wrong PIN;
  // whatever it answers reaches the page as a PKCS#11 code.
  EXPECT_EQ(static_cast<uint32_t>(static_cast<int32_t>(answer.errorcode)) & 0xFFFFF800u, 0xA0071800u)
      << std::hex << static_cast<uint32_t>(static_cast<int32_t>(answer.errorcode));
  EXPECT_EQ(host->CloseAndWait(), 0);
}

}  // namespace
