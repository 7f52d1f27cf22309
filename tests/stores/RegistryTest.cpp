// The registry stand-in: keys as folders, binary values as files, and the
// answers of the Reg* calls the CA chain installer makes.
#include <sys/stat.h>
#include <unistd.h>

#include "Fixture.h"
#include "paxlet/WinReg.h"

namespace {

// The parent key that holds one subkey per stored certificate.
constexpr const char16_t* kCertificates = u"SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates";
constexpr const char16_t* kEntry = u"SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates\\A0B1C2";

class RegistryTest : public ProfileTest {
 protected:
  // HKEY_LOCAL_MACHINE maps to this folder under the machine directory. Each backslash-separated
  // key name becomes one folder below it, as the stat checks show.
  std::string Root() const { return m_home + "/machine/registry/HKEY_LOCAL_MACHINE"; }

  // Uses the two-call pattern. The first call passes a null buffer only to learn the size in cb,
  // and the second reads the value. On any failure it returns empty bytes and leaves the error in
  // status. resize trims the buffer in case the second call reports fewer bytes.
  static paxlet::Bytes Query(HKEY key, const char16_t* name, LSTATUS& status) {
    DWORD cb = 0, type = 0;
    status = RegQueryValueEx(key, name, nullptr, &type, nullptr, &cb);
    if (status != ERROR_SUCCESS) return {};
    paxlet::Bytes out(cb);
    status = RegQueryValueEx(key, name, nullptr, &type, out.data(), &cb);
    // Only binary values are kept, so every successful read must report REG_BINARY.
    EXPECT_EQ(REG_BINARY, type);
    out.resize(cb);
    return out;
  }
};

// unique_ptr never calls its deleter on a null pointer, so a failed open or create leaves nothing
// to close.
struct KeyCloser {
  void operator()(RegKeyHandle* h) const { RegCloseKey(h); }
};
using KeyRef = std::unique_ptr<RegKeyHandle, KeyCloser>;

// The handle is owned by the returned KeyRef. Callers that only need status discard it, which
// closes the key at once. disposition, when given, tells a newly created key from an existing one.
KeyRef Create(const char16_t* path, REGSAM sam, LSTATUS& status, DWORD* disposition = nullptr) {
  HKEY h = nullptr;
  status = RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, &h, disposition);
  return KeyRef(h);
}

// Opens without creating. The result is null, with status set, when the key is missing or access
// is refused.
KeyRef Open(const char16_t* path, REGSAM sam, LSTATUS& status) {
  HKEY h = nullptr;
  status = RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, sam, &h);
  return KeyRef(h);
}

TEST_F(RegistryTest, KeysAreFoldersAndBinaryValuesAreFiles) {
  LSTATUS status = 0;
  DWORD disposition = 0;
  // Before anything is created the parent key does not exist, so the open fails with not found.
  Open(kCertificates, KEY_READ, status);
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND), status);

  // Creating the deepest key also creates every missing key above it, one folder per level.
  KeyRef entry = Create(kEntry, KEY_ALL_ACCESS, status, &disposition);
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(status));
  EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
  struct stat st {};
  EXPECT_EQ(0, stat((Root() + "/SOFTWARE/Microsoft/SystemCertificates/ROOT/Certificates/A0B1C2").c_str(), &st));

  // Names compare without case and keep their first spelling.
  KeyRef again = Create(u"software\\MICROSOFT\\systemcertificates\\root\\certificates\\a0b1c2\\", KEY_ALL_ACCESS,
                        status, &disposition);
  // The path differs in case and ends in a backslash, yet it resolves to the key created above.
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(status));
  EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
  // No lowercase folder appears, which shows the key kept the spelling it was first created with.
  EXPECT_NE(0, stat((Root() + "/software").c_str(), &st));

  const BYTE blob[] = {0x20, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0x30, 0x01, 0x00};
  // The value is written through one handle and read back through the other, so both handles see
  // the same stored bytes.
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegSetValueEx(entry.get(), u"Blob", 0, REG_BINARY, blob, sizeof blob)));
  EXPECT_EQ(paxlet::Bytes(blob, blob + sizeof blob), Query(again.get(), u"Blob", status));
  // A rewrite replaces the whole value.
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegSetValueEx(entry.get(), u"Blob", 0, REG_BINARY, blob, 4)));
  // After rewriting with only 4 bytes, the read returns exactly those 4, with nothing left over
  // from the earlier 15.
  EXPECT_EQ(paxlet::Bytes(blob, blob + 4), Query(entry.get(), u"Blob", status));
  BYTE shortBuffer[2];
  DWORD cb = sizeof shortBuffer;
  // A 2-byte buffer is too small for the 4-byte value. The call answers ERROR_MORE_DATA and sets
  // cb to the 4 bytes needed.
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_MORE_DATA),
            RegQueryValueEx(entry.get(), u"Blob", nullptr, nullptr, shortBuffer, &cb));
  EXPECT_EQ(4u, cb);
  // A subkey and a value of the same name live side by side.
  Create(u"SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates\\A0B1C2\\Blob", KEY_ALL_ACCESS, status);
  // Creating a subkey named "Blob" succeeds even though a value of that name exists.
  EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(status));
  // The value survives that create. Values are stored as files with a leading "@" (see the stat at
  // the end of the next test), so the folder Blob and the file @Blob do not collide.
  EXPECT_EQ(paxlet::Bytes(blob, blob + 4), Query(entry.get(), u"Blob", status));
}

TEST_F(RegistryTest, CallsAnswerWindowsErrorNumbers) {
  LSTATUS status = 0;
  KeyRef writable = Create(kEntry, KEY_ALL_ACCESS, status);
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(status));
  // A second, read-only handle on the same key, used by the rows that must be refused for lack of
  // access.
  KeyRef readOnly = Open(kEntry, KEY_READ, status);
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(status));
  const BYTE one = 1;
  // Receives the handle from the dot-name create so the row can close it.
  HKEY escaped = nullptr;
  struct Row {
    const char* what;
    std::function<LSTATUS()> call;
    DWORD expected;
  };
  // The rows run in order and some depend on earlier ones. kCertificates still has the subkey
  // kEntry, so deleting it is refused. Once kEntry has been deleted, deleting it again answers not
  // found.
  const Row rows[] = {
      {"text values are not kept", [&] { return RegSetValueEx(writable.get(), u"Name", 0, 1 /* REG_SZ */, &one, 1); },
       ERROR_NOT_SUPPORTED},
      {"a read handle does not write", [&] { return RegSetValueEx(readOnly.get(), u"Blob", 0, REG_BINARY, &one, 1); },
       ERROR_ACCESS_DENIED},
      {"missing value", [&] { return Query(readOnly.get(), u"Nothing", status), status; }, ERROR_FILE_NOT_FOUND},
      {"empty name inside a path", [&] { return Create(u"SOFTWARE\\\\X", KEY_ALL_ACCESS, status), status; },
       ERROR_BAD_PATHNAME},
      {"the root holds no values", [&] { return RegSetValueEx(HKEY_LOCAL_MACHINE, u"v", 0, REG_BINARY, &one, 1); },
       ERROR_INVALID_HANDLE},
      {"a key with subkeys is not deleted", [&] { return RegDeleteKey(HKEY_LOCAL_MACHINE, kCertificates); },
       ERROR_ACCESS_DENIED},
      {"a key with values is deleted",
       [&] {
         // A value is written first so that the successful delete shows a key holding values can
         // be removed, unlike a key holding subkeys.
         RegSetValueEx(writable.get(), u"Blob", 0, REG_BINARY, &one, 1);
         return RegDeleteKey(HKEY_LOCAL_MACHINE, kEntry);
       },
       ERROR_SUCCESS},
      {"a deleted key is gone", [&] { return RegDeleteKey(HKEY_LOCAL_MACHINE, kEntry); }, ERROR_FILE_NOT_FOUND},
      {"dot names stay inside the tree",
       [&] {
         // The create succeeds, but the stat checks after the loop show that no "escape" folder
         // appeared beside the tree or in the profile.
         LSTATUS s = RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"..\\..\\escape", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                    &escaped, nullptr);
         RegCloseKey(escaped);
         return s;
       },
       ERROR_SUCCESS},
  };
  // Each result is cast to DWORD to match expected, and a failure is labelled with the row's
  // description.
  for (const Row& row : rows) EXPECT_EQ(row.expected, static_cast<DWORD>(row.call())) << row.what;
  struct stat st {};
  EXPECT_NE(0, stat((m_home + "/machine/escape").c_str(), &st));
  EXPECT_NE(0, stat((m_home + "/escape").c_str(), &st));
}

// An unprivileged caller may read the machine's keys but not change them.
TEST_F(RegistryTest, UnwritableTreeAnswersAccessDenied) {
  LSTATUS status = 0;
  KeyRef entry = Create(kEntry, KEY_ALL_ACCESS, status);
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(status));
  const BYTE one = 1;
  // The value is written while the tree is still writable, and the handle is closed on the next
  // line so that no writable handle stays open once permissions are dropped.
  ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegSetValueEx(entry.get(), u"Blob", 0, REG_BINARY, &one, 1)));
  entry.reset();
  // Returns a bit mask that is 0 when all is as expected. Bit 1 means a create was not denied. Bit
  // 2 means a writable open was not denied. Bit 4 means the read-only open failed or the value was
  // not the single byte 1. Bit 8 means the delete was not denied. The mask is at most 15, so it
  // fits in an exit code.
  auto tryAll = [&]() -> int {
    int failures = 0;
    LSTATUS s = 0;
    // The comma operator drops the KeyRef at once, closing any handle that was opened against
    // expectation.
    if (Create(u"SOFTWARE\\New", KEY_ALL_ACCESS, s), s != static_cast<LSTATUS>(ERROR_ACCESS_DENIED)) failures |= 1;
    if (Open(kEntry, KEY_ALL_ACCESS, s), s != static_cast<LSTATUS>(ERROR_ACCESS_DENIED)) failures |= 2;
    KeyRef reader = Open(kEntry, KEY_READ, s);
    LSTATUS q = 0;
    if (s != ERROR_SUCCESS || Query(reader.get(), u"Blob", q) != paxlet::Bytes{1}) failures |= 4;
    if (RegDeleteKey(HKEY_LOCAL_MACHINE, kEntry) != static_cast<LSTATUS>(ERROR_ACCESS_DENIED)) failures |= 8;
    return failures;
  };
  if (geteuid() == 0) {
    // Root passes every permission check: run the calls as nobody.
    chmod(m_home.c_str(), 0755);
    EXPECT_EXIT(
        {
          if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
          _exit(tryAll());
        },
        ::testing::ExitedWithCode(0), "");
  } else {
    // Removes write bits across the whole tree so the filesystem itself refuses changes. They are
    // restored afterwards because TearDown's rm -rf cannot delete entries inside directories that
    // are not writable.
    std::system(("chmod -R a-w '" + Root() + "'").c_str());
    EXPECT_EQ(0, tryAll());
    std::system(("chmod -R u+w '" + Root() + "'").c_str());
  }
  struct stat st {};
  // The value file is still present, so the refused delete removed nothing.
  EXPECT_EQ(0, stat((Root() + "/SOFTWARE/Microsoft/SystemCertificates/ROOT/Certificates/A0B1C2/@Blob").c_str(), &st));
}

}  // namespace

namespace {

// A local machine store also holds the certificates the registry keeps for
// it (a serialized element under its thumbprint); damaged elements are
// skipped, and deleting from the store deletes the key.
TEST_F(RegistryTest, MachineStoreReadsAndDeletesRegistryCertificates) {
  pkitest::CertSpec certSpec;
  certSpec.subject = {{"CN", "Registry Root"}};
  certSpec.isCa = true;
  // A self-signed CA certificate whose DER is stored under the registry keys below.
  pkitest::Issued root = pkitest::IssueSelfSigned(certSpec);
  paxlet::Bytes der = root.Der();
  // Builds an element as three 32-bit words followed by the certificate bytes. The words are the
  // given id, then 1, then the certificate length, each written least significant byte first. For
  // a 677-byte certificate the length word is A5 02 00 00.
  auto element = [](const paxlet::Bytes& cert, uint32_t id) {
    paxlet::Bytes out;
    for (uint32_t v : {id, 1u, static_cast<uint32_t>(cert.size())})
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    out.insert(out.end(), cert.begin(), cert.end());
    return out;
  };
  // Cutting off 5 bytes leaves the length word claiming more bytes than follow it.
  paxlet::Bytes truncated = element(der, 32);
  truncated.resize(truncated.size() - 5);
  struct Row {
    const char16_t* name;
    paxlet::Bytes blob;
  } rows[] = {
      {u"GOOD", element(der, 32)},
      {u"WRONGPROPERTY", element(der, 31)},
      {u"TRUNCATED", truncated},
      {u"NOTACERT", element(paxlet::Bytes(40, 0x30), 32)},
  };
  for (const Row& row : rows) {
    LSTATUS status = 0;
    std::u16string path = std::u16string(kCertificates) + u"\\" + row.name;
    // Each row gets its own key under kCertificates, holding its element as the value "Blob".
    KeyRef key = Create(path.c_str(), KEY_ALL_ACCESS, status);
    ASSERT_EQ(ERROR_SUCCESS, status);
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueEx(key.get(), u"Blob", 0, REG_BINARY, row.blob.data(), static_cast<DWORD>(row.blob.size())));
  }
  // The element decodes on its own too.
  const void* pvContext = nullptr;
  // With a null store the call only decodes the element and returns a new context, which must be
  // freed.
  ASSERT_TRUE(CertAddSerializedElementToStore(nullptr, rows[0].blob.data(), static_cast<DWORD>(rows[0].blob.size()), 0,
                                              0, CERT_STORE_CERTIFICATE_CONTEXT_FLAG, nullptr, &pvContext));
  CertFreeCertificateContext(static_cast<PCCERT_CONTEXT>(pvContext));
  // The same call refuses the truncated element.
  EXPECT_FALSE(CertAddSerializedElementToStore(nullptr, rows[2].blob.data(), static_cast<DWORD>(rows[2].blob.size()), 0,
                                               0, CERT_STORE_CERTIFICATE_CONTEXT_FLAG, nullptr, &pvContext));

  paxlet::CertStoreRef user(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"ROOT"));
  // The current user's ROOT store stays empty because the registry certificates belong only to the
  // local machine store.
  EXPECT_EQ(nullptr, CertEnumCertificatesInStore(user.Get(), nullptr));  // the registry is the machine's

  paxlet::CertStoreRef store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT"));
  ASSERT_TRUE(store);
  PCCERT_CONTEXT first = CertEnumCertificatesInStore(store.Get(), nullptr);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(der, paxlet::Bytes(first->pbCertEncoded, first->pbCertEncoded + first->cbCertEncoded));
  // CertEnumCertificatesInStore releases the context it is given, so a duplicate is passed to keep
  // first valid for the delete below. The null result shows that the other three keys were
  // skipped.
  PCCERT_CONTEXT next = CertEnumCertificatesInStore(store.Get(), CertDuplicateCertificateContext(first));
  EXPECT_EQ(nullptr, next);
  // CertDeleteCertificateFromStore also releases first. The open below shows that the GOOD key is
  // gone from the registry.
  ASSERT_TRUE(CertDeleteCertificateFromStore(first));
  LSTATUS status = 0;
  std::u16string good = std::u16string(kCertificates) + u"\\GOOD";
  HKEY h = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyEx(HKEY_LOCAL_MACHINE, good.c_str(), 0, KEY_READ, &h));
  paxlet::CertStoreRef again(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT"));
  // A fresh open confirms that nothing remains to enumerate.
  EXPECT_EQ(nullptr, CertEnumCertificatesInStore(again.Get(), nullptr));
  (void)status;

  // Subkeys enumerate by name; a short buffer asks for more room.
  HKEY hList = nullptr;
  // The remaining subkeys are NOTACERT, TRUNCATED and WRONGPROPERTY, enumerated in name order.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, kCertificates, 0, KEY_READ, &hList));
  KeyRef list(hList);
  WCHAR name[64];
  DWORD cch = 64;
  ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyEx(hList, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
  // cch comes back as the 8 characters of NOTACERT, without the terminator.
  EXPECT_EQ(std::u16string(u"NOTACERT"), std::u16string(name, cch));
  cch = 3;
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyEx(hList, 1, name, &cch, nullptr, nullptr, nullptr, nullptr));
  // Index 1 is TRUNCATED. A 3-character buffer is too short, and cch reports 10, which is the
  // name's 9 characters plus the terminating null.
  EXPECT_EQ(10u, cch);
  cch = 64;
  // Index 3 is past the three remaining keys.
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyEx(hList, 3, name, &cch, nullptr, nullptr, nullptr, nullptr));
}

}  // namespace
