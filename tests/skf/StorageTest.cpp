// The application, PINs, containers, certificates and files, and the storage
// the SKF module shares with the PKCS#11 module.
#include <p11-kit/pkcs11.h>

#include "SkfFixture.h"
#include "paxlet/OpenSslPtr.h"

namespace skftest {
namespace {

// The application list is a multi-string: the 16-byte name, its NUL and a closing NUL make 18
// bytes, so a room of 17 is refused with SAR_BUFFER_TOO_SMALL while the null-buffer query and the
// filled call both report 18.
TEST_F(SkfTest, TheOneApplication) {
  MakeKey("alice");
  DEVHANDLE h = Connect("alice");
  ULONG size = 0;
  ASSERT_EQ(SAR_OK, S(SKF_EnumApplication)(h, nullptr, &size));
  EXPECT_EQ(18u, size);
  char list[32];
  ULONG small = 17;
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, S(SKF_EnumApplication)(h, list, &small));
  ASSERT_EQ(SAR_OK, S(SKF_EnumApplication)(h, list, &size));
  EXPECT_EQ(std::string("ORVA-Application\0\0", 18), std::string(list, size));

  struct Row {
    std::string name;
    ULONG expected;
  } rows[] = {{"ORVA-Application", SAR_OK}, {"orva-application", SAR_OK}, {"Other", SAR_INVALIDPARAMERR}};
  // The name is matched without regard to case, and any other name is refused with
  // SAR_INVALIDPARAMERR, not created.
  for (auto& row : rows) {
    HAPPLICATION app = nullptr;
    EXPECT_EQ(row.expected, S(SKF_OpenApplication)(h, Txt(row.name), &app)) << row.name;
    if (row.expected == SAR_OK) {
      // The test expects the application handle to be the device handle itself, which is why later
      // tests can pass a DEVHANDLE where an HAPPLICATION is wanted.
      EXPECT_EQ(h, app);
    }
  }
  // A handle from SKF_CreateApplication stands for the same application.
  std::string any = "made-later";
  HAPPLICATION made = nullptr;
  // Whatever name is given, the handle reaches the key's existing application. Its empty container
  // list reports 2 bytes, just the closing pair of NULs.
  ASSERT_EQ(SAR_OK, S(SKF_CreateApplication)(h, Txt(any), nullptr, 6, nullptr, 6, 0, &made));
  ULONG containers = 0;
  EXPECT_EQ(SAR_OK, S(SKF_EnumContainer)(made, nullptr, &containers));
  EXPECT_EQ(2u, containers);
  // Once closed, this handle must be refused with SAR_INVALIDHANDLEERR.
  EXPECT_EQ(SAR_OK, S(SKF_CloseHandle)(made));
  EXPECT_EQ(SAR_INVALIDHANDLEERR, S(SKF_EnumContainer)(made, nullptr, &containers));
}

TEST_F(SkfTest, PinsVerifyChangeAndReportTries) {
  MakeKey("alice");
  // A connected device handle serves as the application handle, as TheOneApplication shows. No PIN
  // has been verified here yet.
  HAPPLICATION app = Connect("alice");
  ULONG max = 0, remain = 0;
  BOOL isDefault = FALSE;
  // A freshly made key reports 6 tries allowed, all 6 remaining, and a PIN still at its default.
  ASSERT_EQ(SAR_OK, S(SKF_GetPINInfo)(app, USER_TYPE, &max, &remain, &isDefault));
  EXPECT_EQ(6u, max);
  EXPECT_EQ(6u, remain);
  EXPECT_EQ(TRUE, isDefault);
  std::string wrong = "11112222", pin = kUserPin, newPin = "24682468";
  ULONG retry = 0;
  // One wrong PIN lowers the remaining tries from 6 to 5. The correct PIN that follows is
  // accepted.
  EXPECT_EQ(SAR_PIN_INCORRECT, S(SKF_VerifyPIN)(app, USER_TYPE, Txt(wrong), &retry));
  EXPECT_EQ(5u, retry);
  EXPECT_EQ(SAR_OK, S(SKF_VerifyPIN)(app, USER_TYPE, Txt(pin), &retry));
  // A wrong old PIN makes ChangePIN return SAR_FAIL rather than SAR_PIN_INCORRECT. After a
  // successful change, the PIN no longer counts as default.
  EXPECT_EQ(SAR_FAIL, S(SKF_ChangePIN)(app, USER_TYPE, Txt(wrong), Txt(newPin), &retry));
  EXPECT_EQ(SAR_OK, S(SKF_ChangePIN)(app, USER_TYPE, Txt(pin), Txt(newPin), &retry));
  ASSERT_EQ(SAR_OK, S(SKF_GetPINInfo)(app, USER_TYPE, &max, &remain, &isDefault));
  EXPECT_EQ(FALSE, isDefault);
  // The administrator resets the user PIN.
  std::string so = kSoPin, reset = "13571357";
  // The SO PIN sets the user PIN to a new value, which then verifies.
  EXPECT_EQ(SAR_OK, S(SKF_UnblockPIN)(app, Txt(so), Txt(reset), &retry));
  EXPECT_EQ(SAR_OK, S(SKF_VerifyPIN)(app, USER_TYPE, Txt(reset), &retry));
  EXPECT_EQ(SAR_OK, S(SKF_ClearSecureState)(app));
}

TEST_F(SkfTest, ContainersAndTheirSpecialNames) {
  MakeKey("alice");
  HAPPLICATION app = OpenApp("alice");
  struct Row {
    std::string name;
    ULONG expected;
  } rows[] = {{"", SAR_INVALIDPARAMERR}, {std::string(128, 'c'), SAR_FAIL},
              {"rsa_container", SAR_OK}, {"sm2_container", SAR_OK},
              {"signing", SAR_OK},       {"signing", SAR_FAIL}};
  for (auto& row : rows) {
    HCONTAINER c = nullptr;
    EXPECT_EQ(row.expected, S(SKF_CreateContainer)(app, Txt(row.name), &c)) << row.name.size();
    if (c != nullptr) {
      // Starts at 9 so that a call which never wrote the type cannot pass as 0.
      ULONG type = 9;
      EXPECT_EQ(SAR_OK, S(SKF_GetContainerType)(c, &type));
      EXPECT_EQ(0u, type);  // fresh: no keys
      EXPECT_EQ(SAR_OK, S(SKF_CloseContainer)(c));
    }
  }
  EXPECT_EQ(SAR_INVALIDPARAMERR, S(SKF_CreateContainer)(app, nullptr, nullptr));
  auto names = [&] {
    ULONG size = 0;
    EXPECT_EQ(SAR_OK, S(SKF_EnumContainer)(app, nullptr, &size));
    std::string list(size, '\0');
    EXPECT_EQ(SAR_OK, S(SKF_EnumContainer)(app, &list[0], &size));
    list.resize(size);
    return list;
  };
  ULONG size = 0;
  ASSERT_EQ(SAR_OK, S(SKF_EnumContainer)(app, nullptr, &size));
  // The size query reports an upper bound of 129 bytes per container plus the closing pair: 3 ×
  // 129 + 2 = 389. The filled call reports the real length, which names() trims to.
  EXPECT_EQ(3u * 129 + 2, size);
  // 13+1 + 13+1 + 7+1 + 1 = 37 bytes for the three names in creation order.
  EXPECT_EQ(std::string("rsa_container\0sm2_container\0signing\0\0", 37), names());
  // These names replace the generic container of their kind.
  HCONTAINER c = nullptr;
  std::string rsa2048 = "rsa_container2048", sm2 = "sm2_container256";
  ASSERT_EQ(SAR_OK, S(SKF_CreateContainer)(app, Txt(rsa2048), &c));
  ASSERT_EQ(SAR_OK, S(SKF_CreateContainer)(app, Txt(sm2), &c));
  std::string list = names();
  // The trailing NUL is part of the search, so "rsa_container2048" cannot match. The generic names
  // must be gone after their sized variants are created.
  EXPECT_EQ(std::string::npos, list.find(std::string("rsa_container\0", 14)));
  EXPECT_EQ(std::string::npos, list.find(std::string("sm2_container\0", 14)));
  EXPECT_NE(std::string::npos, list.find("rsa_container2048"));
  std::string missing = "nothing", signing = "signing";
  // Opening or deleting a container that does not exist fails with SAR_FAIL. After a delete, the
  // name can no longer be opened.
  EXPECT_EQ(SAR_FAIL, S(SKF_OpenContainer)(app, Txt(missing), &c));
  EXPECT_EQ(SAR_FAIL, S(SKF_DeleteContainer)(app, Txt(missing)));
  EXPECT_EQ(SAR_OK, S(SKF_OpenContainer)(app, Txt(signing), &c));
  EXPECT_EQ(SAR_OK, S(SKF_DeleteContainer)(app, Txt(signing)));
  EXPECT_EQ(SAR_FAIL, S(SKF_OpenContainer)(app, Txt(signing), &c));
}

TEST_F(SkfTest, FilesAreFixedSizeDataObjects) {
  MakeKey("alice");
  HAPPLICATION app = OpenApp("alice");
  std::string name = "bidfile";
  // The file's size is fixed at 10 bytes here. GetFileInfo later reads back the read and write
  // rights as 0xFF and 0x10.
  ASSERT_EQ(SAR_OK, S(SKF_CreateFile)(app, Txt(name), 10, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT));
  EXPECT_EQ(SAR_FAIL, S(SKF_CreateFile)(app, Txt(name), 10, 0xFF, 0x10));  // exists
  BYTE content[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  ASSERT_EQ(SAR_OK, S(SKF_WriteFile)(app, Txt(name), 0, content, 10));
  BYTE four[4] = {'a', 'b', 'c', 'd'};
  // Offset 8 + 4 bytes = 12 exceeds the 10-byte size, so the write is refused. Offset 6 + 4 = 10
  // fits, leaving "012345abcd".
  EXPECT_EQ(SAR_FAIL, S(SKF_WriteFile)(app, Txt(name), 8, four, 4));  // never grows
  EXPECT_EQ(SAR_OK, S(SKF_WriteFile)(app, Txt(name), 6, four, 4));

  struct Row {
    ULONG offset, size, room;  // room 0: size query
    ULONG expected, outLen;
    std::string data;
  } rows[] = {
      {4, 100, 0, SAR_OK, 7, ""},  {4, 100, 7, SAR_OK, 7, "45abcd"}, {4, 100, 6, SAR_BUFFER_TOO_SMALL, 7, ""},
      {0, 3, 4, SAR_OK, 4, "012"}, {10, 5, 1, SAR_OK, 1, ""},        {50, 5, 1, SAR_OK, 1, ""},
  };
  for (const auto& row : rows) {
    BYTE out[128] = {};
    ULONG len = row.room;
    // A room of 0 stands for a size query, passed as a null buffer.
    ULONG rv = S(SKF_ReadFile)(app, Txt(name), row.offset, row.size, row.room == 0 ? nullptr : out, &len);
    EXPECT_EQ(row.expected, rv) << row.offset << "/" << row.size << "/" << row.room;
    EXPECT_EQ(row.outLen, len) << row.offset << "/" << row.size << "/" << row.room;
    if (rv == SAR_OK && row.room != 0) {
      // The data is compared over len - 1 bytes, since the last counted byte is not file content.
      EXPECT_EQ(row.data, std::string(reinterpret_cast<char*>(out), len - 1));
    }
  }
  FILEATTRIBUTE attr;
  ASSERT_EQ(SAR_OK, S(SKF_GetFileInfo)(app, Txt(name), &attr));
  EXPECT_STREQ("bidfile", attr.FileName);
  EXPECT_EQ(10u, attr.FileSize);
  EXPECT_EQ(0xFFu, attr.ReadRights);
  EXPECT_EQ(0x10u, attr.WriteRights);
  std::string other = "second";
  ASSERT_EQ(SAR_OK, S(SKF_CreateFile)(app, Txt(other), 0, 0xFF, 0x10));
  ULONG size = 0;
  ASSERT_EQ(SAR_OK, S(SKF_EnumFiles)(app, nullptr, &size));
  // "bidfile\0second\0\0" is 7+1 + 6+1 + 1 = 16 bytes, so a room of 15 is refused.
  EXPECT_EQ(16u, size);
  char list[64];
  ULONG small = 15;
  EXPECT_EQ(SAR_BUFFER_TOO_SMALL, S(SKF_EnumFiles)(app, list, &small));
  ASSERT_EQ(SAR_OK, S(SKF_EnumFiles)(app, list, &size));
  EXPECT_EQ(std::string("bidfile\0second\0\0", 16), std::string(list, size));
  EXPECT_EQ(SAR_OK, S(SKF_DeleteFile)(app, Txt(other)));
  // After deletion, a second delete, a GetFileInfo and a read of the file all fail with SAR_FAIL.
  EXPECT_EQ(SAR_FAIL, S(SKF_DeleteFile)(app, Txt(other)));
  EXPECT_EQ(SAR_FAIL, S(SKF_GetFileInfo)(app, Txt(other), &attr));
  BYTE out[8];
  ULONG len = sizeof out;
  EXPECT_EQ(SAR_FAIL, S(SKF_ReadFile)(app, Txt(other), 0, 4, out, &len));
}

// The file calls log in with the PIN this handle last verified: a wrong PIN
// drops it, and disconnecting wipes it. Without one nothing reaches the key.
TEST_F(SkfTest, PinCacheFeedsFileLoginsAndIsWipedOnDisconnect) {
  MakeKey("alice");
  DEVHANDLE h = nullptr;
  HAPPLICATION app = OpenApp("alice", &h);
  std::string a = "a", b = "b", c = "c", wrong = "99999999";
  // This succeeds on the PIN OpenApp verified. The wrong PIN that follows drops the cached PIN, so
  // the next create reports SAR_USER_NOT_LOGGED_IN until the PIN is verified again.
  EXPECT_EQ(SAR_OK, S(SKF_CreateFile)(app, Txt(a), 4, 0xFF, 0x10));
  ULONG retry = 0;
  EXPECT_EQ(SAR_PIN_INCORRECT, S(SKF_VerifyPIN)(app, USER_TYPE, Txt(wrong), &retry));
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, S(SKF_CreateFile)(app, Txt(b), 4, 0xFF, 0x10));
  std::string pin = kUserPin;
  EXPECT_EQ(SAR_OK, S(SKF_VerifyPIN)(app, USER_TYPE, Txt(pin), &retry));
  EXPECT_EQ(SAR_OK, S(SKF_CreateFile)(app, Txt(b), 4, 0xFF, 0x10));
  EXPECT_EQ(SAR_OK, S(SKF_DisConnectDev)(h));
  // A new connection starts with no cached PIN, so even a write to the existing file "a" is
  // refused.
  DEVHANDLE again = Connect("alice");
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, S(SKF_CreateFile)(again, Txt(c), 4, 0xFF, 0x10));
  BYTE one[1] = {1};
  EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, S(SKF_WriteFile)(again, Txt(a), 0, one, 1));
}

// ---------------------------------------------------------------------------
// One storage for both modules

struct P11 {
  void* so = nullptr;
  CK_FUNCTION_LIST* f = nullptr;
  // Any failed step leaves f null, which the tests check before use. The destructor finalizes only
  // when f is set.
  P11() {
    so = dlopen((OutDir() + "/libORVA_UKEY_P11.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (so == nullptr) return;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(so, "C_GetFunctionList"));
    if (get == nullptr || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) f = nullptr;
  }
  ~P11() {
    if (f != nullptr) f->C_Finalize(nullptr);
    if (so != nullptr) dlclose(so);
  }
  // Only slots with a token are listed, at most 4, and a session is opened on the first. The PIN
  // length 8 matches kUserPin.
  CK_SESSION_HANDLE Login() {
    CK_SLOT_ID slots[4];
    CK_ULONG n = 4;
    EXPECT_EQ(CKR_OK, f->C_GetSlotList(CK_TRUE, slots, &n));
    EXPECT_GE(n, 1u);
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(CKR_OK, f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
    EXPECT_EQ(CKR_OK, f->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, 8));
    return h;
  }
  // Collects handles in batches of 16 until a call returns none or fails, then ends the search.
  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> tmpl) {
    std::vector<CK_OBJECT_HANDLE> found;
    EXPECT_EQ(CKR_OK, f->C_FindObjectsInit(h, tmpl.data(), tmpl.size()));
    CK_OBJECT_HANDLE buf[16];
    CK_ULONG n = 0;
    while (f->C_FindObjects(h, buf, 16, &n) == CKR_OK && n > 0) found.insert(found.end(), buf, buf + n);
    EXPECT_EQ(CKR_OK, f->C_FindObjectsFinal(h));
    return found;
  }
};

// Version value 2 is X.509 v3. The certificate is valid for 86400 seconds (one day) and signed
// with SM3. The issuer is set to the subject, so it signs itself.
Bytes MakeSm2CertDer() {
  // A small self-signed SM2 certificate made here (the key does not check it).
  ossl::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  ossl::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)"SKF bidder", -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sm3());
  // The first i2d_X509 call only measures the encoding. The second writes into der and advances p
  // past it.
  int n = i2d_X509(cert.get(), nullptr);
  Bytes der(n);
  unsigned char* p = der.data();
  i2d_X509(cert.get(), &p);
  return der;
}

TEST_F(SkfTest, ContainerAndCertificateMadeThroughSkfArePkcs11Objects) {
  MakeKey("alice");
  {
    HAPPLICATION app = OpenApp("alice");
    std::string name = "skf-signing";
    HCONTAINER c = nullptr;
    ASSERT_EQ(SAR_OK, S(SKF_CreateContainer)(app, Txt(name), &c));
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(SAR_OK, S(SKF_GenECCKeyPair)(c, SGD_SM2_1, &pub));
    Bytes cert = MakeSm2CertDer();
    Bytes padded = cert;
    // 16 trailing bytes follow the DER. The import takes only the length the certificate encodes,
    // so the export returns the unpadded bytes.
    padded.insert(padded.end(), 16, 0xEE);  // the certificate's own length decides
    ASSERT_EQ(SAR_OK, S(SKF_ImportCertificate)(c, TRUE, padded.data(), padded.size()));
    BYTE back[4096];
    ULONG len = 0;
    ASSERT_EQ(SAR_OK, S(SKF_ExportCertificate)(c, TRUE, nullptr, &len));
    EXPECT_EQ(cert.size(), len);  // SM2 container: exactly the certificate
    ASSERT_EQ(SAR_OK, S(SKF_ExportCertificate)(c, TRUE, back, &len));
    EXPECT_EQ(cert, Bytes(back, back + len));
    // A DER length larger than what the caller passed is refused.
    EXPECT_EQ(SAR_FAIL, S(SKF_ImportCertificate)(c, FALSE, cert.data(), cert.size() - 1));
    m_cert = cert;
    m_pub = pub;
  }
  // The SKF module is unloaded before the PKCS#11 module opens the same key folder.
  m_module.reset();  // the SKF module lets go of the key
  P11 p11;
  ASSERT_NE(nullptr, p11.f);
  CK_SESSION_HANDLE h = p11.Login();
  CK_OBJECT_CLASS certCls = CKO_CERTIFICATE;
  // Exactly one certificate object must match both the class and the imported DER bytes.
  auto certs = p11.Find(h, {{CKA_CLASS, &certCls, sizeof certCls}, {CKA_VALUE, m_cert.data(), m_cert.size()}});
  EXPECT_EQ(1u, certs.size());
  CK_OBJECT_CLASS privCls = CKO_PRIVATE_KEY;
  auto keys = p11.Find(h, {{CKA_CLASS, &privCls, sizeof privCls}});
  EXPECT_GE(keys.size(), 1u);
  CK_OBJECT_CLASS pubCls = CKO_PUBLIC_KEY;
  EXPECT_GE(p11.Find(h, {{CKA_CLASS, &pubCls, sizeof pubCls}}).size(), 1u);
}

// Both token modules in one process share the one device library: the
// PKCS#11 module finishing (C_Finalize) leaves the SKF module's device, its
// application and its login as they were.
TEST_F(SkfTest, Pkcs11FinalizeLeavesTheSkfModulesDevicesOpen) {
  MakeKey("alice");
  DEVHANDLE hDev = nullptr;
  HAPPLICATION app = OpenApp("alice", &hDev);
  ASSERT_NE(nullptr, hDev);
  {
    P11 p11;
    ASSERT_NE(nullptr, p11.f);
    CK_SESSION_HANDLE h = p11.Login();
    EXPECT_EQ(CKR_OK, p11.f->C_CloseSession(h));
  }  // C_Finalize
  DEVINFO info{};
  // After the PKCS#11 module's C_Finalize, the SKF device handle, application and verified login
  // must all still work.
  EXPECT_EQ(SAR_OK, S(SKF_GetDevInfo)(hDev, &info));
  BYTE random[16];
  EXPECT_EQ(SAR_OK, S(SKF_GenRandom)(hDev, random, sizeof random));
  std::string name = "after-p11";
  HCONTAINER c = nullptr;
  EXPECT_EQ(SAR_OK, S(SKF_CreateContainer)(app, Txt(name), &c));  // still logged in
  EXPECT_EQ(SAR_OK, S(SKF_CloseContainer)(c));
  EXPECT_EQ(SAR_OK, S(SKF_DisConnectDev)(hDev));
}

TEST_F(SkfTest, DataObjectMadeThroughPkcs11IsAnSkfFile) {
  MakeKey("alice");
  Bytes value(300);
  // Each byte is i × 7 cut to 8 bits, e.g. i = 40 gives 280 mod 256 = 24, so the pattern does not
  // repeat within 256 bytes.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7);
  {
    P11 p11;
    ASSERT_NE(nullptr, p11.f);
    CK_SESSION_HANDLE h = p11.Login();
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // A public token object. Its label becomes the file name that the SKF side looks up.
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_TOKEN, &yes, 1},
                           {CKA_PRIVATE, &no, 1},
                           {CKA_LABEL, (void*)"from-p11", 8},
                           {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE o = 0;
    ASSERT_EQ(CKR_OK, p11.f->C_CreateObject(h, tmpl, 5, &o));
  }
  HAPPLICATION app = OpenApp("alice");
  std::string name = "from-p11";
  FILEATTRIBUTE attr;
  ASSERT_EQ(SAR_OK, S(SKF_GetFileInfo)(app, Txt(name), &attr));
  EXPECT_EQ(300u, attr.FileSize);
  BYTE out[400];
  ULONG len = sizeof out;
  // Asking for 1000 bytes from offset 0 yields all 300, reported as 301 by the same plus-one rule.
  // Only the first 300 are compared.
  ASSERT_EQ(SAR_OK, S(SKF_ReadFile)(app, Txt(name), 0, 1000, out, &len));
  ASSERT_EQ(301u, len);
  EXPECT_EQ(value, Bytes(out, out + 300));
}

}  // namespace
}  // namespace skftest
