// The PKCS#11 client kernel and GetSealInfo against SoftHSM2, a library we
// did not write: tokens made with softhsm2-util, objects written with
// pkcs11-tool. To SoftHSM2 the PIN marker is an ordinary PIN.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "SealDataOperation.h"
#include "SealPeers.h"
#include "paxlet/Utf.h"

namespace {

using sealtest::Bytes;
using sealtest::kMarkerPin;

constexpr const char* kToken = "bidder";

bool HavePeers() {
  return access(sealtest::kSoftHsmModule, R_OK) == 0 && sealtest::RunProgram({"pkcs11-tool", "--version"}) != -1;
}

// A folder standing in for the agent's own, holding the libraries a request
// may name.
class AgentFolder {
 public:
  AgentFolder() {
    namespace fs = std::filesystem;
    fs::create_directory(Path() + "/peers");
    fs::create_symlink(sealtest::kSoftHsmModule, Path() + "/libsofthsm2.so");
    fs::create_symlink(sealtest::kSoftHsmModule, Path() + "/peers/libsofthsm2.so");
    fs::create_symlink("/lib/x86_64-linux-gnu/libcrypto.so.3", Path() + "/libnoexport.so");
    sealtest::WriteFileBytes(Path() + "/libnotelf.so", Bytes{'h', 'e', 'l', 'l', 'o'});
  }
  const std::string& Path() const { return m_folder.Path(); }

 private:
  sealtest::TempFolder m_folder;
};

class SealKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HavePeers()) GTEST_SKIP() << "SoftHSM2 or pkcs11-tool is not installed (apt install softhsm2 opensc)";
  }

  // Loads SoftHSM2 from the agent folder into m_set.
  void Load() {
    ASSERT_EQ(LoadModulesFromFolder(m_folder.Path(), u"libsofthsm2.so", m_set), ORVA_OK);
    ASSERT_EQ(m_set.size(), 1u);
  }
  void TearDown() override { CleanupModuleInfoSet(m_set); }

  sealtest::SoftHsmStore m_store;
  AgentFolder m_folder;
  ModuleInfoSet m_set;
};

struct NameCase {
  const char* name;
  std::u16string library;
  HRESULT code;
};

const NameCase kNames[] = {
    {"Empty", u"", E_INVALIDARG},
    {"Absolute", u"/usr/lib/softhsm/libsofthsm2.so", ORVA_E_MALICIOUS_PATH},
    {"ParentFolder", u"../libsofthsm2.so", ORVA_E_MALICIOUS_PATH},
    {"ParentInsideSubFolder", u"peers/../../libsofthsm2.so", ORVA_E_MALICIOUS_PATH},
    {"ParentWithBackslashes", u"peers\\..\\..\\libsofthsm2.so", ORVA_E_MALICIOUS_PATH},
    {"BackslashAbsolute", u"\\usr\\lib\\softhsm\\libsofthsm2.so", ORVA_E_MALICIOUS_PATH},
    {"Missing", u"libmissing.so", ORVA_E_PKCS11_LIBRARY_MISSING},
    {"FolderIsNoFile", u"peers", ORVA_E_PKCS11_LIBRARY_MISSING},
    {"NotALibrary", u"libnotelf.so", MakeCode(0x800700C1)},
    {"NoFunctionListExport", u"libnoexport.so", MakeCode(0x8007007F)},
    {"Plain", u"libsofthsm2.so", ORVA_OK},
    {"SubFolder", u"peers/libsofthsm2.so", ORVA_OK},
    {"WindowsName", u"peers\\softhsm2.dll", ORVA_OK},
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class LoadModulesNameTest : public SealKernelTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(LoadModulesNameTest, LoadsOnlyBelowTheAgentFolder) {
  ASSERT_TRUE(m_store.InitToken(kToken, kMarkerPin));
  m_set.emplace_back();  // whatever the set held is dropped, success or not
  const HRESULT hr = LoadModulesFromFolder(m_folder.Path(), GetParam().library.c_str(), m_set);
  EXPECT_EQ(hr, GetParam().code);
  if (FAILED(hr)) {
    EXPECT_TRUE(m_set.empty());
    return;
  }
  ASSERT_EQ(m_set.size(), 1u);
  const KeyContext& context = m_set[0].KeyContext;
  // SoftHSM2 always offers one more slot with a fresh token beside the
  // initialised ones.
  EXPECT_EQ(context.SlotCount, 2u);
  ASSERT_EQ(context.vtrTokenInfo.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(context.vtrTokenInfo[0].label), 6), kToken);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(context.stInfo.manufacturerID), 7), "SoftHSM");
}

INSTANTIATE_TEST_SUITE_P(Names, LoadModulesNameTest, ::testing::ValuesIn(kNames),
                         [](const auto& info) { return std::string(info.param.name); });

// The whole path must fit 259 UTF-16 units; one more is refused before
// anything is looked up.
TEST_F(SealKernelTest, PathLengthLimit) {
  const size_t folderUnits = paxlet::Utf8ToUtf16(m_folder.Path()).size() + 1;
  ASSERT_LT(folderUnits, MAX_MODULE_PATH - 10);
  const std::u16string fits(MAX_MODULE_PATH - 1 - folderUnits, u'x');
  EXPECT_EQ(LoadModulesFromFolder(m_folder.Path(), fits.c_str(), m_set), ORVA_E_PKCS11_LIBRARY_MISSING);
  const std::u16string tooLong = fits + u"x";
  EXPECT_EQ(LoadModulesFromFolder(m_folder.Path(), tooLong.c_str(), m_set), HRESULT_FILENAME_EXCED_RANGE);
  // Counted in UTF-16 units, not bytes: 中 is three bytes but one unit.
  const std::u16string wide(MAX_MODULE_PATH - 1 - folderUnits, u'中');
  EXPECT_EQ(LoadModulesFromFolder(m_folder.Path(), wide.c_str(), m_set), ORVA_E_PKCS11_LIBRARY_MISSING);
}

// A login another session of the process holds (a signing selection's) is
// taken as it is: a library that answers "already logged in" is not refused,
// and the login outlives the seal read.
TEST_F(SealKernelTest, LoginHeldElsewhereInTheProcessServesAndStays) {
  ASSERT_TRUE(m_store.InitToken(kToken, kMarkerPin));
  ASSERT_TRUE(m_store.WriteData(kToken, kMarkerPin, "seal", sealtest::PngRecord(100), true));
  Load();
  const ResourceItem* item = GetItemFromModuleHandle(m_set[0].hModuleHandle);
  ASSERT_NE(item, nullptr);
  CK_FUNCTION_LIST_PTR p11 = item->pFunctionList;
  CK_SESSION_HANDLE hHolder = 0;
  ASSERT_EQ(p11->C_OpenSession(item->vtrSlotList[0], CKF_SERIAL_SESSION, nullptr, nullptr, &hHolder), CKR_OK);
  ASSERT_EQ(p11->C_Login(hHolder, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kMarkerPin.data())),
                         kMarkerPin.size()),
            CKR_OK);
  SealInfo info;
  EXPECT_EQ(GetSealInfo(&info, m_set[0].hModuleHandle, kMarkerPin.c_str()), ORVA_OK);
  EXPECT_NE(info.pbImageData, nullptr);
  CK_SESSION_INFO si{};
  ASSERT_EQ(p11->C_GetSessionInfo(hHolder, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RO_USER_FUNCTIONS);
  p11->C_Logout(hHolder);
  p11->C_CloseSession(hHolder);
}

// One cycle through the kernel: objects with their class templates, one
// session per slot, and an item that serves nothing once uninitialised.
TEST_F(SealKernelTest, CycleReadsEveryObjectByItsTemplate) {
  ASSERT_TRUE(m_store.InitToken(kToken, kMarkerPin));
  ASSERT_TRUE(m_store.WriteData(kToken, kMarkerPin, "seal", sealtest::PngRecord(100), true));
  ASSERT_TRUE(m_store.GenerateRsaKeyPair(kToken, kMarkerPin, "signing"));
  const bool bFresh = GetItemFromModuleHandle(FIRST_MODULE_HANDLE) == nullptr;
  Load();
  const DWORD hModule = m_set[0].hModuleHandle;
  if (bFresh) {
    EXPECT_EQ(hModule, FIRST_MODULE_HANDLE);
  }

  CK_SESSION_HANDLE hSession = 0;
  ASSERT_EQ(CkConnect(&hSession, hModule, kMarkerPin.c_str()), ORVA_OK);
  ASSERT_NE(hSession, 0u);
  CK_SESSION_HANDLE hSecond = 0;
  EXPECT_EQ(CkConnect(&hSecond, hModule, kMarkerPin.c_str()), Pkcs11ResultCode(CKR_SESSION_EXISTS));
  DWORD dwSlot = 99;
  EXPECT_EQ(GetItemFromSessionHandle(hSession, &dwSlot), GetItemFromModuleHandle(hModule));
  EXPECT_EQ(dwSlot, 0u);

  ObjectList objects;
  ASSERT_EQ(CkEnumerateAllObjects(hSession, &objects), ORVA_OK);
  ASSERT_EQ(objects.size(), 3u);
  size_t seen[4] = {};
  for (const TokenObject& object : objects) {
    ASSERT_LT(object.ulClass, 4u);
    ++seen[object.ulClass];
    const size_t expectedCount[] = {8, 13, 19, 30};
    ASSERT_EQ(object.vtrAttributes.size(), expectedCount[object.ulClass]);
    EXPECT_EQ(object.vtrAttributes[0].type, CKA_CLASS);
    EXPECT_EQ(*reinterpret_cast<const CK_OBJECT_CLASS*>(object.vtrAttributes[0].pValue.Get()), object.ulClass);
    if (object.ulClass == CKO_DATA) {
      // Text values carry a zero after their counted bytes.
      EXPECT_STREQ(reinterpret_cast<const char*>(object.vtrAttributes[4].pValue.Get()), "seal");
      const TokenAttribute& value = object.vtrAttributes[DATA_OBJECT_VALUE_INDEX];
      EXPECT_EQ(value.type, CKA_VALUE);
      EXPECT_EQ(Bytes(value.pValue.Get(), value.pValue.Get() + value.ulValueLen), sealtest::PngRecord(100));
    } else if (object.ulClass == CKO_PRIVATE_KEY) {
      // A sensitive key's private exponent cannot be read: listed with no
      // value, and the object still counts.
      EXPECT_EQ(object.vtrAttributes[13].type, CKA_SECONDARY_AUTH);
      EXPECT_EQ(object.vtrAttributes[24].type, CKA_PRIVATE_EXPONENT);
      EXPECT_EQ(object.vtrAttributes[24].pValue.Get(), nullptr);
      EXPECT_NE(object.vtrAttributes[22].pValue.Get(), nullptr);  // the modulus
    } else if (object.ulClass == CKO_PUBLIC_KEY) {
      EXPECT_EQ(object.vtrAttributes[16].type, CKA_MODULUS);
      EXPECT_EQ(object.vtrAttributes[16].ulValueLen, 128u);
    }
  }
  EXPECT_EQ(seen[CKO_DATA], 1u);
  EXPECT_EQ(seen[CKO_PUBLIC_KEY], 1u);
  EXPECT_EQ(seen[CKO_PRIVATE_KEY], 1u);
  CkCleanupObjects(&objects);
  EXPECT_TRUE(objects.empty());

  EXPECT_EQ(CkDisconnect(0), E_HANDLE);
  EXPECT_EQ(CkDisconnect(hSession), ORVA_OK);
  EXPECT_EQ(GetItemFromSessionHandle(hSession, nullptr), nullptr);
  EXPECT_EQ(CkDisconnect(hSession), E_POINTER);

  CleanupModuleInfoSet(m_set);
  const ResourceItem* item = GetItemFromModuleHandle(hModule);
  ASSERT_NE(item, nullptr);  // the handle stays taken
  EXPECT_EQ(item->pFunctionList, nullptr);
  EXPECT_TRUE(item->vtrSessionList.empty());
  EXPECT_EQ(CkConnect(&hSession, hModule, kMarkerPin.c_str()), E_POINTER);
  EXPECT_EQ(CkConnect(&hSession, 0, kMarkerPin.c_str()), E_HANDLE);
  EXPECT_EQ(CkUninitialize(hModule), E_POINTER);

  // The next library loaded gets the next handle, never the old one.
  Load();
  EXPECT_EQ(m_set[0].hModuleHandle, hModule + 1);
}

struct TokenCase {
  const char* name;
  std::string tokenPin;
  std::vector<std::pair<Bytes, bool>> dataObjects;  // value, private
  HRESULT code;
};

const TokenCase kTokens[] = {
    {"OneSealAmongOtherData",
     kMarkerPin,
     {{Bytes{0x30, 0x82, 0x01, 0x00, 0x02}, false}, {sealtest::PngRecord(1000), true}, {Bytes{'G', 'I'}, false}},
     ORVA_OK},
    {"HundredKiBPicture", kMarkerPin, {{sealtest::PngRecord(100 * 1024), true}}, ORVA_OK},
    {"GifSeal", kMarkerPin, {{sealtest::GifRecord(64, "\xD5\xC5\xC8\xFD", "CN=a,O=b"), true}}, ORVA_OK},
    {"NoObjects", kMarkerPin, {}, SCARD_E_FILE_NOT_FOUND},
    {"NoParsableSeal",
     kMarkerPin,
     {{sealtest::BuildRecord({Bytes{0xFF, 0xD8, 0xFF, 0xE0}, "", "", "", "", Bytes(16, 0)}), true},
      {Bytes(3, 'x'), false}},
     SCARD_E_FILE_NOT_FOUND},
    {"TwoSealsOfBothForms",
     kMarkerPin,
     {{sealtest::GifRecord(10), false}, {sealtest::PngRecord(10), true}},
     ORVA_E_MULTIPLE_SEALS},
    {"WrongPin", "some-other-pin", {{sealtest::PngRecord(10), true}}, Pkcs11ResultCode(CKR_PIN_INCORRECT)},
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class GetSealInfoTest : public SealKernelTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(GetSealInfoTest, FindsTheOneSeal) {
  const TokenCase& c = GetParam();
  ASSERT_TRUE(m_store.InitToken(kToken, c.tokenPin));
  for (size_t i = 0; i < c.dataObjects.size(); ++i) {
    ASSERT_TRUE(m_store.WriteData(kToken, c.tokenPin, "data" + std::to_string(i), c.dataObjects[i].first,
                                  c.dataObjects[i].second));
  }
  Load();
  SealInfo info;
  EXPECT_EQ(GetSealInfo(&info, m_set[0].hModuleHandle, kMarkerPin.c_str()), c.code);
  // Whatever happened, no session is left open on the slot.
  const ResourceItem* item = GetItemFromModuleHandle(m_set[0].hModuleHandle);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->vtrSessionList[0], 0u);
  // Nor a login: a fresh session must log in anew, not find the user
  // already logged in.
  CK_FUNCTION_LIST_PTR p11 = item->pFunctionList;
  CK_SESSION_HANDLE hCheck = 0;
  ASSERT_EQ(p11->C_OpenSession(item->vtrSlotList[0], CKF_SERIAL_SESSION, nullptr, nullptr, &hCheck), CKR_OK);
  EXPECT_EQ(p11->C_Login(hCheck, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(c.tokenPin.data())),
                         c.tokenPin.size()),
            CKR_OK);
  p11->C_Logout(hCheck);
  p11->C_CloseSession(hCheck);

  if (FAILED(c.code)) {
    EXPECT_EQ(info.pbImageData, nullptr);
    return;
  }
  const Bytes* sealValue = nullptr;
  for (const auto& object : c.dataObjects) {
    if (object.first.size() > 20) sealValue = &object.first;
  }
  ASSERT_NE(sealValue, nullptr);
  const Bytes& v = *sealValue;
  ASSERT_EQ(info.dwImageDataSize, uint32_t(v[0]) | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16 | uint32_t(v[3]) << 24);
  EXPECT_EQ(0, std::memcmp(info.pbImageData.get(), sealValue->data() + 4, info.dwImageDataSize));
  if (info.dwVersion == SEAL_RECORD_VERSION_GIF) {
    EXPECT_STREQ(info.pszUser.get(), u8"张三");
    EXPECT_STREQ(info.pszCertSubjectDN.get(), "CN=a, O=b");
  }
}

INSTANTIATE_TEST_SUITE_P(Tokens, GetSealInfoTest, ::testing::ValuesIn(kTokens),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GetSealInfo, RefusesMissingArguments) {
  SealInfo info;
  EXPECT_EQ(GetSealInfo(nullptr, FIRST_MODULE_HANDLE, "x"), E_INVALIDARG);
  EXPECT_EQ(GetSealInfo(&info, 0, "x"), E_INVALIDARG);
  EXPECT_EQ(GetSealInfo(&info, FIRST_MODULE_HANDLE, nullptr), E_INVALIDARG);
  // A handle nobody registered.
  EXPECT_EQ(GetSealInfo(&info, 999999, "x"), E_POINTER);
}

}  // namespace
