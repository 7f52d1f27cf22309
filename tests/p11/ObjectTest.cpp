// Objects through the C_ interface: attributes and sensitivity, templates,
// search, data objects and certificates stored on the key.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "P11Fixture.h"
#include "paxlet/OpenSslPtr.h"

using namespace p11test;

namespace {

using Bytes = std::vector<uint8_t>;

// A certificate for the key's public key, valid from 1 March 2020, serial 0x80A1.
bool WriteCertificate(const std::string& pubPem, const std::string& path) {
  ossl::BioPtr in(BIO_new_mem_buf(pubPem.data(), pubPem.size()));
  ossl::EvpPkeyPtr pub(PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr));
  // A throwaway key pair that only signs the certificate, so the signature cannot be checked with
  // the certified key itself.
  ossl::EvpPkeyPtr ca(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  ossl::X509Ptr certOwned(X509_new());
  X509* cert = certOwned.get();
  // X509 versions count from zero, so 2 makes a version 3 certificate.
  X509_set_version(cert, 2);
  // Because 0x80A1 has its top bit set, its DER encoding needs a leading zero byte: 02 03 00 80
  // A1, the five bytes the first test expects for CKA_SERIAL_NUMBER.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x80A1);
  ASN1_TIME_set_string(X509_getm_notBefore(cert), "20200301000000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(cert), "20400301000000Z");
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)"Bidder", -1, -1, 0);
  // The issuer name is the same name object as the subject, so issuer and subject compare equal.
  X509_set_issuer_name(cert, name);
  // The && chain short-circuits, so a failed key parse or signature opens no file; X509_sign
  // returns the signature size, so any positive value means success.
  bool ok = pub != nullptr && X509_set_pubkey(cert, pub.get()) == 1 && X509_sign(cert, ca.get(), EVP_sha256()) > 0;
  // The file is opened only after the certificate is complete, and closed only if it was opened.
  FILE* fp = ok ? fopen(path.c_str(), "w") : nullptr;
  ok = fp != nullptr && PEM_write_X509(fp, cert) == 1;
  if (fp != nullptr) fclose(fp);
  return ok;
}

class P11Objects : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each step depends on the previous one: the key, then the sign pair in container c1, then its
    // public key, then a certificate for it, imported with the user PIN.
    ASSERT_TRUE(profile.CreateKey("k", "SN-OBJ"));
    ASSERT_TRUE(profile.GenKey("k", "c1", "rsa2048", "sign"));
    std::string pem = profile.Ukeyctl("pubkey k --container c1 --pair sign");
    ASSERT_TRUE(WriteCertificate(pem, profile.Dir() + "/c1.pem"));
    ASSERT_EQ(0, Shell(OutDir() + "/ukeyctl import-cert k --container c1 --pair sign --cert " + profile.Dir() +
                       "/c1.pem --user-pin " + kUserPin));
    // C_Initialize comes last, after the key already holds the pair and the certificate that the
    // tests look for.
    ASSERT_EQ(CKR_OK, m->C_Initialize(nullptr));
    // The later re-opens with false before any login suggest that true yields a logged-in session.
    h = OpenSession(m, true);
  }
  TempProfile profile;
  Module m;
  // Reassigned by tests that finalize and reinitialize the module, since the old handle no longer
  // applies.
  CK_SESSION_HANDLE h = 0;
};

TEST_F(P11Objects, CertificateAttributesFromTheKey) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  // Exactly one certificate is expected: the one imported in SetUp.
  auto certs = Find(m, h, {{CKA_CLASS, &cls, sizeof(cls)}});
  ASSERT_EQ(1u, certs.size());
  Bytes start = Attr(m, h, certs[0], CKA_START_DATE);
  // The start date comes back as formatted text with time and zone, not as an eight-digit CK_DATE.
  EXPECT_EQ("2020/03/01 00:00:00 GMT", std::string(start.begin(), start.end()));
  // The serial number is the DER INTEGER, as certificate lookups by issuer and serial expect.
  EXPECT_EQ((Bytes{0x02, 0x03, 0x00, 0x80, 0xA1}), Attr(m, h, certs[0], CKA_SERIAL_NUMBER));
  Bytes id = Attr(m, h, certs[0], CKA_ID);
  // Compared as text; the ID begins with the container name used in SetUp.
  EXPECT_EQ("c1#2", std::string(id.begin(), id.end()));
  EXPECT_FALSE(Attr(m, h, certs[0], CKA_SUBJECT).empty());
}

TEST_F(P11Objects, SensitiveValuesStayHidden) {
  // A private key made in memory holds all its parts; only the public ones can be read.
  ossl::EvpPkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  // names[i] and types[i] pair up, so parts[0] is the modulus and parts[3] the first prime.
  const char* names[] = {
      "n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2", "rsa-coefficient1"};
  CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                               CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
  std::vector<Bytes> parts;
  for (const char* n : names) {
    BIGNUM* pBn = nullptr;
    EVP_PKEY_get_bn_param(rsa.get(), n, &pBn);
    // Takes ownership of the BIGNUM, so each one is freed at the end of its iteration.
    ossl::SecretBnPtr bn(pBn);
    // BN_num_bytes gives the minimal big-endian length; a public exponent of 65537 becomes the
    // three bytes 01 00 01.
    Bytes b(BN_num_bytes(bn.get()));
    BN_bn2bin(bn.get(), b.data());
    parts.push_back(b);
  }
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE kt = CKK_RSA;
  std::vector<CK_ATTRIBUTE> tmpl{{CKA_CLASS, &cls, sizeof(cls)}, {CKA_KEY_TYPE, &kt, sizeof(kt)}};
  for (size_t i = 0; i < parts.size(); ++i) tmpl.push_back({types[i], parts[i].data(), parts[i].size()});
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(CKR_OK, m->C_CreateObject(h, tmpl.data(), tmpl.size(), &key));
  CK_BYTE buf[256];
  // Both entries share buf; only the reported lengths are checked, and a 1024-bit modulus needs
  // 128 bytes, which fits.
  CK_ATTRIBUTE read[] = {{CKA_PRIVATE_EXPONENT, buf, sizeof(buf)}, {CKA_MODULUS, buf, sizeof(buf)}};
  // The call still fills every readable entry, but reports the sensitive one in its return value
  // and marks its length as unavailable.
  EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, m->C_GetAttributeValue(h, key, read, 2));
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, read[0].ulValueLen);
  EXPECT_EQ(parts[0].size(), read[1].ulValueLen);
  // Searching by a sensitive value does not probe it either.
  EXPECT_TRUE(Find(m, h, {{CKA_PRIME_1, parts[3].data(), parts[3].size()}}).empty());
  // Sensitivity only grows.
  CK_BBOOL no = CK_FALSE;
  // A length of 1 is sizeof(CK_BBOOL).
  CK_ATTRIBUTE relax{CKA_SENSITIVE, &no, 1};
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, m->C_SetAttributeValue(h, key, &relax, 1));
  CK_OBJECT_HANDLE copy = 0;
  // The same change is refused as a copy template too, so a copy cannot be used to make the key
  // less sensitive.
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, m->C_CopyObject(h, key, &relax, 1, &copy));
}

TEST_F(P11Objects, TemplatesAndSearch) {
  // bogus is a class value that no object class uses.
  CK_OBJECT_CLASS pubCls = CKO_PUBLIC_KEY, dataCls = CKO_DATA, bogus = 0x1234;
  auto pubs = Find(m, h, {{CKA_CLASS, &pubCls, sizeof(pubCls)}});
  ASSERT_EQ(1u, pubs.size());
  CK_BYTE v[4] = {1, 2, 3, 4};
  CK_ATTRIBUTE value{CKA_VALUE, v, 4};
  // CKA_VALUE is not an attribute of a public key, so the error is TYPE_INVALID rather than
  // READ_ONLY.
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, m->C_SetAttributeValue(h, pubs[0], &value, 1));
  // A zero-length label in the template matches only objects whose label is empty, and none exist.
  EXPECT_TRUE(Find(m, h, {{CKA_LABEL, nullptr, 0}}).empty());
  // A second session lists the same objects once.
  size_t before = Find(m, h, {}).size();
  CK_SESSION_HANDLE second = OpenSession(m, false);
  EXPECT_EQ(before, Find(m, second, {}).size());

  // Only two bytes of this are offered as the class, fewer than sizeof(CK_OBJECT_CLASS).
  CK_ULONG shortLen = 2;
  // The last row assigns CKO_CERTIFICATE to pubCls inside the initializer, so pubCls holds that
  // value from here on.
  struct Row {
    const char* name;
    std::vector<CK_ATTRIBUTE> tmpl;
    CK_RV expected;
  } rows[] = {
      {"empty", {}, CKR_ATTRIBUTE_TYPE_INVALID},
      {"no class", {{CKA_LABEL, (void*)"x", 1}}, CKR_ATTRIBUTE_TYPE_INVALID},
      {"unknown class", {{CKA_CLASS, &bogus, sizeof(bogus)}}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"short class", {{CKA_CLASS, &shortLen, 2}}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"null value", {{CKA_CLASS, &dataCls, sizeof(dataCls)}, {CKA_VALUE, nullptr, 5}}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"foreign attribute", {{CKA_CLASS, &dataCls, sizeof(dataCls)}, {CKA_MODULUS, v, 4}}, CKR_ATTRIBUTE_TYPE_INVALID},
      {"locator", {{CKA_CLASS, &dataCls, sizeof(dataCls)}, {0x80000101UL, v, 4}}, CKR_ATTRIBUTE_READ_ONLY},
      {"cert without type", {{CKA_CLASS, &(pubCls = CKO_CERTIFICATE), sizeof(pubCls)}}, CKR_ATTRIBUTE_TYPE_INVALID},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    CK_OBJECT_HANDLE o = 0;
    EXPECT_EQ(row.expected, m->C_CreateObject(h, row.tmpl.empty() ? nullptr : row.tmpl.data(), row.tmpl.size(), &o));
  }
  CK_OBJECT_HANDLE o = 0;
  // A null template with a nonzero count is a bad argument, not a missing class.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, m->C_CreateObject(h, nullptr, 3, &o));
  CK_ATTRIBUTE probe{CKA_LABEL, nullptr, 0};
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, m->C_GetAttributeValue(h, 0xDEAD, &probe, 1));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, m->C_GetAttributeValue(h, 0, &probe, 1));
}

TEST_F(P11Objects, CopyTemplatesFollowTheSetAttributeRules) {
  CK_OBJECT_CLASS cls = CKO_DATA, pubCls = CKO_PUBLIC_KEY;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_LABEL, (void*)"orig", 4}, {CKA_VALUE, (void*)"v", 1}};
  CK_OBJECT_HANDLE src = 0;
  ASSERT_EQ(CKR_OK, m->C_CreateObject(h, tmpl, 3, &src));
  CK_BYTE v[4] = {1, 2, 3, 4};
  struct Row {
    const char* name;
    CK_ATTRIBUTE change;
    CK_RV expectedSet;
    CK_RV expectedCopy;
  } rows[] = {
      {"class", {CKA_CLASS, &pubCls, sizeof(pubCls)}, CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_READ_ONLY},
      {"private", {CKA_PRIVATE, &yes, 1}, CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_READ_ONLY},
      {"locator", {0x80000101UL, v, 4}, CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_READ_ONLY},
      {"foreign attribute", {CKA_MODULUS, v, 4}, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_TYPE_INVALID},
      {"label", {CKA_LABEL, (void*)"copy", 4}, CKR_OK, CKR_OK},
      // What only a copy may choose: to be a session object, and to be unmodifiable.
      {"session object", {CKA_TOKEN, &no, 1}, CKR_ATTRIBUTE_READ_ONLY, CKR_OK},
      {"unmodifiable", {CKA_MODIFIABLE, &no, 1}, CKR_ATTRIBUTE_READ_ONLY, CKR_OK},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    size_t before = Find(m, h, {}).size();
    CK_OBJECT_HANDLE copy = 0;
    EXPECT_EQ(row.expectedCopy, m->C_CopyObject(h, src, &row.change, 1, &copy));
    if (row.expectedCopy == CKR_OK) {
      // A successful copy carries exactly the bytes of the changed attribute.
      Bytes got = Attr(m, h, copy, row.change.type);
      EXPECT_EQ(Bytes((CK_BYTE*)row.change.pValue, (CK_BYTE*)row.change.pValue + row.change.ulValueLen), got);
      EXPECT_EQ(CKR_OK, m->C_DestroyObject(h, copy));
    }
    EXPECT_EQ(before, Find(m, h, {}).size());
    // C_SetAttributeValue on the same object agrees, and the original keeps its class.
    EXPECT_EQ(row.expectedSet, m->C_SetAttributeValue(h, src, &row.change, 1));
    Bytes clsNow = Attr(m, h, src, CKA_CLASS);
    // Even after the class row, src keeps CKO_DATA.
    EXPECT_EQ(Bytes((CK_BYTE*)&cls, (CK_BYTE*)&cls + sizeof(cls)), clsNow);
  }
}

// Key pairs generated as session objects take a container of the key while
// they live. They leave it when destroyed, when their session closes, and,
// when their process died without closing the session, at the next login.
TEST_F(P11Objects, SessionKeyPairsNeverOutliveTheirSession) {
  auto containers = [&] {
    std::string dump = profile.Ukeyctl("dump k");
    size_t pos = dump.find("containers");
    // The count is parsed by atoi right after the ten letters of "containers", which skips leading
    // spaces; -1 means the word is missing.
    return pos == std::string::npos ? -1 : std::atoi(dump.c_str() + pos + 10);
  };
  // A fresh module, logged in, must not list a pair by that ID.
  auto gone = [&](const std::string& id) {
    // Restarting drops all of the module's session state, so only objects still held on the key
    // can be found.
    EXPECT_EQ(CKR_OK, m->C_Finalize(nullptr));
    EXPECT_EQ(CKR_OK, m->C_Initialize(nullptr));
    h = OpenSession(m, true);
    return Find(m, h, {{CKA_ID, (void*)id.data(), id.size()}}).empty();
  };
  CK_MECHANISM mech{0x10009, nullptr, 0};  // CKM_SM2_KEY_PAIR_GEN
  CK_BBOOL no = CK_FALSE;
  auto generate = [&](CK_SESSION_HANDLE hs, const std::string& id, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& pri) {
    CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &no, 1}, {CKA_ID, (void*)id.data(), id.size()}, {CKA_LABEL, (void*)"eph", 3}};
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &no, 1}};
    return m->C_GenerateKeyPair(hs, &mech, pubT, 1, priT, 3, &pub, &pri);
  };
  const int nBefore = containers();
  // SetUp's container c1 already exists, so the count must be positive.
  ASSERT_LT(0, nBefore);

  enum class End { DestroyPrivateHalf, DestroyPublicHalf, CloseSession, ProcessDies };
  struct Row {
    const char* name;
    End end;
  } rows[] = {
      {"the private half destroyed", End::DestroyPrivateHalf},
      {"the public half destroyed", End::DestroyPublicHalf},
      {"its session closed", End::CloseSession},
      {"its process died", End::ProcessDies},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own ID, eph-0 to eph-3, so leftovers of one row cannot satisfy another
    // row's search.
    const std::string id = std::string("eph-") + std::to_string(static_cast<int>(row.end));
    if (row.end == End::ProcessDies) {
      // Flushing before fork keeps buffered output from being written twice, once by each process.
      std::fflush(nullptr);
      pid_t pid = fork();
      if (pid == 0) {
        // A second load of the module in the child would share the parent's
        // state; the child starts its own from scratch.
        m->C_Finalize(nullptr);
        CK_OBJECT_HANDLE pub = 0, pri = 0;
        CK_SESSION_HANDLE hs = 0;
        bool ok = m->C_Initialize(nullptr) == CKR_OK &&
                  m->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hs) == CKR_OK &&
                  m->C_Login(hs, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, 8) == CKR_OK &&
                  generate(hs, id, pub, pri) == CKR_OK;
        // _exit skips destructors and atexit handlers, so neither the fixture nor the test
        // framework closes the child's session.
        _exit(ok ? 0 : 1);  // no C_CloseSession, no C_Finalize
      }
      int status = -1;
      waitpid(pid, &status, 0);
      // A zero exit status means the child generated the pair.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      // The dead child's pair still holds its container.
      EXPECT_EQ(nBefore + 1, containers());
      // Re-reading the key before any login: the orphan is nobody's token object.
      ASSERT_EQ(CKR_OK, m->C_Finalize(nullptr));
      ASSERT_EQ(CKR_OK, m->C_Initialize(nullptr));
      h = OpenSession(m, false);
      EXPECT_TRUE(Find(m, h, {{CKA_ID, (void*)id.data(), id.size()}}).empty());
    } else {
      // This session is not logged in itself; the login on h applies to the whole token, so
      // generation still works.
      CK_SESSION_HANDLE hs = OpenSession(m, false);
      CK_OBJECT_HANDLE pub = 0, pri = 0;
      ASSERT_EQ(CKR_OK, generate(hs, id, pub, pri));
      EXPECT_EQ(nBefore + 1, containers());
      // Listed once, as session objects with the label asked for, also to another session.
      auto listed = Find(m, h, {{CKA_ID, (void*)id.data(), id.size()}});
      // Two objects: the public and the private half.
      EXPECT_EQ(2u, listed.size());
      for (CK_OBJECT_HANDLE o : listed) {
        EXPECT_EQ(Bytes{CK_FALSE}, Attr(m, h, o, CKA_TOKEN));
        EXPECT_EQ((Bytes{'e', 'p', 'h'}), Attr(m, h, o, CKA_LABEL));
      }
      if (row.end != End::CloseSession) {
        // As with token keys, destroying one half removes the pair.
        EXPECT_EQ(CKR_OK, m->C_DestroyObject(hs, row.end == End::DestroyPublicHalf ? pub : pri));
        // The search runs through h, so removing the pair is visible to other sessions too.
        EXPECT_TRUE(Find(m, h, {{CKA_ID, (void*)id.data(), id.size()}}).empty());
      } else {
        EXPECT_EQ(CKR_OK, m->C_CloseSession(hs));
      }
      // In the three in-process cases the container is freed at once, without a restart.
      EXPECT_EQ(nBefore, containers());
    }
    // For the ProcessDies row, it is the login inside gone that frees the orphan's container, as
    // the next check confirms.
    EXPECT_TRUE(gone(id));
    EXPECT_EQ(nBefore, containers());
  }
}

TEST_F(P11Objects, DataObjectsLiveOnTheKey) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  Bytes value(300, 0xAB);
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)},
                         {CKA_TOKEN, &yes, 1},
                         {CKA_LABEL, (void*)"seal", 4},
                         {CKA_APPLICATION, (void*)"bids", 4},
                         {CKA_VALUE, value.data(), value.size()}};
  CK_OBJECT_HANDLE obj = 0;
  ASSERT_EQ(CKR_OK, m->C_CreateObject(h, tmpl, 5, &obj));
  CK_ULONG size = 0;
  EXPECT_EQ(CKR_OK, m->C_GetObjectSize(h, obj, &size));
  // The size equals the length of the value alone, without the label or application bytes.
  EXPECT_EQ(300u, size);
  CK_ATTRIBUTE rename{CKA_LABEL, (void*)"seal2", 5};
  ASSERT_EQ(CKR_OK, m->C_SetAttributeValue(h, obj, &rename, 1));
  // After a restart the object comes back from the key with its new label and value.
  ASSERT_EQ(CKR_OK, m->C_Finalize(nullptr));
  ASSERT_EQ(CKR_OK, m->C_Initialize(nullptr));
  h = OpenSession(m, true);
  auto found = Find(m, h, {{CKA_LABEL, (void*)"seal2", 5}});
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(value, Attr(m, h, found[0], CKA_VALUE));
  Bytes app = Attr(m, h, found[0], CKA_APPLICATION);
  EXPECT_EQ("bids", std::string(app.begin(), app.end()));
  CK_BYTE small[10];
  CK_ATTRIBUTE shortRead{CKA_VALUE, small, sizeof(small)};
  // The call fails but reports the needed length, 300, so a caller can allocate and retry.
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, m->C_GetAttributeValue(h, found[0], &shortRead, 1));
  EXPECT_EQ(300u, shortRead.ulValueLen);
  ASSERT_EQ(CKR_OK, m->C_DestroyObject(h, found[0]));
  // Destroying the object removes it from the key, so the label no longer matches anything.
  EXPECT_TRUE(Find(m, h, {{CKA_LABEL, (void*)"seal2", 5}}).empty());
}

}  // namespace
