// Certificate facts and the filter tests, case by case.
#include <memory>

#include "Fixture.h"
#include "Misc.h"

namespace {

using pkitest::CertSpec;
using pkitest::KeyAlg;

// Takes ownership of a string returned by the library and frees it with delete[]. A null pointer
// yields an empty string.
std::u16string Text(WCHAR* owned) {
  std::unique_ptr<WCHAR[]> text(owned);
  return text ? std::u16string(text.get()) : std::u16string();
}

// Makes a self-signed test certificate with the given subject. By default it has an RSA key and
// only the digitalSignature usage.
pkitest::Issued Make(std::vector<std::pair<std::string, std::string>> subject,
                     int keyUsage = pkitest::kDigitalSignature, KeyAlg alg = KeyAlg::Rsa) {
  CertSpec certSpec;
  certSpec.subject = std::move(subject);
  certSpec.keyUsage = keyUsage;
  certSpec.alg = alg;
  return pkitest::IssueSelfSigned(certSpec);
}

TEST(CertificateFacts, SubjectIsWrittenCommonNameFirstWithoutQuoting) {
  // The subject is given as C, O, ST, CN. The output lists it in reverse, CN first, shows ST as S,
  // and leaves the comma inside "Test, Inc" unquoted.
  auto cert = ProfileTest::Context(Make({{"C", "CN"}, {"O", "Test, Inc"}, {"ST", "Beijing"}, {"CN", "Zhang San"}}));
  WCHAR* raw = nullptr;
  DWORD len = 0;
  ASSERT_EQ(ORVA_OK, GetCertSubject(cert.Get(), &raw, &len, CERT_X500_NAME_STR));
  EXPECT_EQ(u"CN=Zhang San, S=Beijing, O=Test, Inc, C=CN", Text(raw));
  // The reported length counts the terminator: 42 characters plus one.
  EXPECT_EQ(std::u16string(u"CN=Zhang San, S=Beijing, O=Test, Inc, C=CN").size() + 1, len);
  ASSERT_EQ(ORVA_OK, GetCertSubject(cert.Get(), &raw, &len, CERT_SIMPLE_NAME_STR));
  EXPECT_EQ(u"Zhang San, Beijing, Test, Inc, CN", Text(raw));
  // CERTINFO_CN returns the common name alone, with no attribute prefix.
  ASSERT_EQ(ORVA_OK, QueryCertContextInfo(&len, &raw, cert.Get(), CERTINFO_CN));
  EXPECT_EQ(u"Zhang San", Text(raw));
}

TEST(CertificateFacts, DisplayNameFallsBackWhenThereIsNoCommonName) {
  auto cert = ProfileTest::Context(Make({{"C", "CN"}, {"O", "Only Org"}}));
  WCHAR* raw = nullptr;
  DWORD len = 0;
  // With no CN the display name falls back to O. len 9 is "Only Org", 8 characters, plus the
  // terminator.
  ASSERT_EQ(ORVA_OK, GetCertCN(cert.Get(), &raw, &len));
  EXPECT_EQ(u"Only Org", Text(raw));
  EXPECT_EQ(9u, len);
}

TEST(CertificateFacts, QueryAnswersEachTypeAndRefusesUnknownOnes) {
  CertSpec certSpec;
  certSpec.serial = {0x01, 0x0A};
  certSpec.subjectKeyId = {0xDE, 0xAD, 0xBE, 0xEF};
  certSpec.keyUsage = pkitest::kDigitalSignature | pkitest::kKeyEncipherment;
  auto cert = ProfileTest::Context(pkitest::IssueSelfSigned(certSpec));
  DWORD len = 0;
  BYTE* bytes = nullptr;
  // Serial 01 0A comes back as 0A 01, in a buffer the caller frees.
  ASSERT_EQ(ORVA_OK, QueryCertContextInfo(&len, &bytes, cert.Get(), CERTINFO_SERIAL_NUMBER));
  std::unique_ptr<BYTE[]> serial(bytes);
  ASSERT_EQ(2u, len);
  EXPECT_EQ(0x0A, serial[0]);  // least significant first
  EXPECT_EQ(0x01, serial[1]);
  ASSERT_EQ(ORVA_OK, QueryCertContextInfo(&len, &bytes, cert.Get(), CERTINFO_SUBJECT_KEY_ID));
  std::unique_ptr<BYTE[]> ski(bytes);
  EXPECT_EQ(paxlet::Bytes(ski.get(), ski.get() + len), certSpec.subjectKeyId);
  DWORD usage = 0;
  ASSERT_EQ(ORVA_OK, QueryCertContextInfo(&len, &usage, cert.Get(), CERTINFO_KEY_USAGE));
  // 0xA0 is digitalSignature (0x80) plus keyEncipherment (0x20) in the key-usage bit layout.
  EXPECT_EQ(0xA0u, usage);
  SYSTEMTIME from{}, to{};
  ASSERT_EQ(ORVA_OK, QueryCertContextInfo(&len, &from, cert.Get(), CERTINFO_NOT_BEFORE));
  ASSERT_EQ(ORVA_OK, QueryCertContextInfo(&len, &to, cert.Get(), CERTINFO_NOT_AFTER));
  // 16 is the size of a SYSTEMTIME, the form both validity dates are returned in.
  EXPECT_EQ(16u, len);
  // The test expects notBefore to be an hour before now and checks it down to the hour only.
  time_t start = time(nullptr) - 3600;
  struct tm expected {};
  gmtime_r(&start, &expected);
  EXPECT_EQ(expected.tm_year + 1900, from.wYear);
  EXPECT_EQ(expected.tm_mon + 1, from.wMonth);
  EXPECT_EQ(expected.tm_mday, from.wDay);
  EXPECT_EQ(expected.tm_hour, from.wHour);
  // Types 12 and 0 are outside the supported set.
  EXPECT_EQ(ORVA_E_QUERY_TYPE_UNSUPPORTED, QueryCertContextInfo(&len, &usage, cert.Get(), 12));
  EXPECT_EQ(ORVA_E_QUERY_TYPE_UNSUPPORTED, QueryCertContextInfo(&len, &usage, cert.Get(), 0));

  CertSpec bare;
  // keyUsage -1 leaves the key-usage extension out. With no subject key ID either, both getters
  // report their own missing-extension code.
  bare.keyUsage = -1;
  bare.withSubjectKeyId = false;
  auto plain = ProfileTest::Context(pkitest::IssueSelfSigned(bare));
  EXPECT_EQ(ORVA_E_NO_KEY_USAGE, GetCertKeyUsage(plain.Get(), &usage, &len));
  EXPECT_EQ(ORVA_E_NO_SUBJECT_KEY_ID, GetCertSubjectKeyID(plain.Get(), nullptr, nullptr));
  // With null outputs the call still reports whether the extension exists.
  EXPECT_EQ(ORVA_OK, GetCertSubjectKeyID(cert.Get(), nullptr, nullptr));
}

TEST(CertificateFilters, ParseFiltersKeepsEmptyPieces) {
  struct Row {
    const char16_t* text;
    std::vector<std::u16string> pieces;
  } rows[] = {
      {nullptr, {}}, {u"", {u""}}, {u"A#B", {u"A", u"B"}}, {u"A#", {u"A", u""}}, {u"#", {u"", u""}},
  };
  for (const Row& row : rows) {
    std::vector<std::u16string> pieces;
    // Splits on '#' and keeps empty pieces: "A#" gives "A" and "", and "#" gives two empty pieces.
    // Null text gives no pieces, while "" gives one empty piece.
    ParseFilters(row.text, pieces);
    EXPECT_EQ(row.pieces, pieces);
  }
  std::u16string longText(300, u'x');
  std::vector<std::u16string> pieces;
  ParseFilters(longText.c_str(), pieces);
  ASSERT_EQ(1u, pieces.size());
  // A piece longer than 255 characters is cut to 255.
  EXPECT_EQ(255u, pieces[0].size());
}

TEST(CertificateFilters, SubjectAlternativesMatchAnywhereWithoutCase) {
  struct Row {
    const char16_t* filter;
    const char* commonName;
    bool pass;
  } rows[] = {
      {u"", "Carol", true},
      {u"Alice#Bob", "bob smith", true},
      {u"alice#BOB", "ALICE", true},
      {u"Alice#Bob", "Carol", false},
      {u"CN=Zhang", "Zhang San", true},
      {u"o=test, c=cn", "Zhang San", true},
      {u"Carol#", "Dave", true},
      {u"张", "张三", true},
      {u"C=CN, O=Test", "Zhang San", false},
  };
  // Each alternative is matched without case anywhere in the subject written CN first, "CN=Zhang
  // San, O=Test, C=CN". So "o=test, c=cn" passes, while "C=CN, O=Test", in encoding order, does
  // not. An empty alternative matches any subject, which is why "" and "Carol#" pass.
  for (const Row& row : rows) {
    auto cert = ProfileTest::Context(Make({{"C", "CN"}, {"O", "Test"}, {"CN", row.commonName}}));
    std::vector<std::u16string> alternatives;
    ParseFilters(row.filter, alternatives);
    EXPECT_EQ(row.pass, SUCCEEDED(CheckCertSubjectName(alternatives, cert.Get())))
        << paxlet::Utf16ToUtf8(row.filter) << " vs " << row.commonName;
  }
}

TEST(CertificateFilters, SerialComparesFromTheLeastSignificantEnd) {
  struct Row {
    std::vector<uint8_t> serial;
    const char16_t* filter;
    bool pass;
  } rows[] = {
      {{0x00, 0x80, 0xA1}, u"80A1", true},  // leading zero octet left out of the filter
      {{0x00, 0x80, 0xA1}, u"80a1", true}, {{0x00, 0x80, 0xA1}, u"0080A1", true},
      {{0x0A, 0xBC}, u"FF0ABC", true},  // filter octets beyond the serial are ignored
      {{0x0A, 0xBC}, u"0ABD", false},      {{0x01, 0x0A}, u"010A", true},
      {{0x01, 0x0A}, u"0A", false},  // missing high octets count as zero
      {{0x01, 0x0A}, u"020A", false},
  };
  for (const Row& row : rows) {
    CertSpec certSpec;
    certSpec.serial = row.serial;
    auto cert = ProfileTest::Context(pkitest::IssueSelfSigned(certSpec));
    DWORD len = 0;
    BYTE* raw = nullptr;
    // The hex filter becomes octets, which the check compares with the serial from its least
    // significant end. For example, both 0080A1 and 80A1 match serial 00 80 A1.
    ASSERT_EQ(ORVA_OK, ConvertStringToBinaryData(&len, row.filter, &raw, TRUE));
    std::unique_ptr<BYTE[]> filter(raw);
    EXPECT_EQ(row.pass, SUCCEEDED(CheckCertSerialNumber(cert.Get(), filter.get(), len)))
        << paxlet::Utf16ToUtf8(row.filter);
  }
}

TEST(CertificateFilters, KeyUsageMaskNeedsTheExtensionAndACommonBit) {
  struct Row {
    int keyUsage;
    DWORD mask;
    HRESULT expected;
  } rows[] = {
      {pkitest::kKeyEncipherment, 0x80, ORVA_E_INVALID_CERT_USAGE},
      {-1, 0x80, ORVA_E_NO_KEY_USAGE},
      {pkitest::kDigitalSignature, 0x80, ORVA_OK},
      {pkitest::kDigitalSignature | pkitest::kKeyEncipherment, 0x20, ORVA_OK},
      {pkitest::kDataEncipherment, 0x30, ORVA_OK},
      {-1, 0, ORVA_OK},
  };
  for (const Row& row : rows) {
    auto cert = ProfileTest::Context(Make({{"CN", "ku"}}, row.keyUsage));
    // A non-zero mask needs the key-usage extension and at least one bit shared with it. Mask 0x30
    // passes dataEncipherment (0x10), but keyEncipherment (0x20) fails mask 0x80. Mask 0 passes
    // even without the extension.
    EXPECT_EQ(row.expected, CheckCertKeyUsage(row.mask, cert.Get())) << row.keyUsage << " / " << row.mask;
  }
}

TEST(CertificateFilters, EncryptionKeyUsageOnRawBytes) {
  auto enc = Make({{"CN", "enc"}}, pkitest::kKeyEncipherment);
  auto sig = Make({{"CN", "sig"}}, pkitest::kDigitalSignature);
  std::string pem = enc.Pem();
  paxlet::Bytes der = sig.Der();
  // This overload takes an encoded certificate, PEM or DER, and passes only when key encipherment
  // is allowed, so the signature-only certificate fails.
  EXPECT_EQ(ORVA_OK, CheckCertKeyUsage(static_cast<DWORD>(pem.size()), reinterpret_cast<const BYTE*>(pem.data())));
  EXPECT_EQ(ORVA_E_INVALID_CERT_USAGE, CheckCertKeyUsage(static_cast<DWORD>(der.size()), der.data()));
  const BYTE junk[] = {0x30, 0x03, 0x02, 0x01};
  // A truncated DER fragment that cannot be parsed returns -1, which is distinct from the usage
  // error.
  EXPECT_EQ(-1, CheckCertKeyUsage(sizeof junk, junk));
}

TEST(CertificateFilters, SignatureAlgorithmPrefixTellsTheFamilies) {
  auto rsa = ProfileTest::Context(Make({{"CN", "rsa"}}));
  auto sm2 = ProfileTest::Context(Make({{"CN", "sm2"}}, pkitest::kDigitalSignature, KeyAlg::Sm2));
  // The OID is matched as a prefix of the signature algorithm. A family arc therefore selects a
  // family, and the full sha256WithRSAEncryption OID passes too.
  EXPECT_EQ(ORVA_OK, CheckCertSignatureAlg("1.2.840.113549", rsa.Get()));
  EXPECT_EQ(E_FAIL, CheckCertSignatureAlg("1.2.840.113549", sm2.Get()));
  EXPECT_EQ(ORVA_OK, CheckCertSignatureAlg("1.2.156.10197", sm2.Get()));
  EXPECT_EQ(E_FAIL, CheckCertSignatureAlg("1.2.156.10197", rsa.Get()));
  EXPECT_EQ(ORVA_OK, CheckCertSignatureAlg("1.2.840.113549.1.1.11", rsa.Get()));  // sha256WithRSAEncryption
}

TEST(CertificateFilters, TimeValidityAtTheGivenTime) {
  CertSpec certSpec;
  certSpec.notBeforeOffset = -3600;
  certSpec.notAfterOffset = 86400;
  auto cert = ProfileTest::Context(pkitest::IssueSelfSigned(certSpec));
  int64_t now = time(nullptr);
  struct Row {
    int64_t at;
    HRESULT expected;
  } rows[] = {{now, ORVA_OK}, {now - 7200, E_FAIL}, {now + 2 * 86400, E_FAIL}, {now + 86000, ORVA_OK}};
  for (const Row& row : rows) {
    FILETIME ft = paxlet::FileTimeFromUnix(row.at);
    EXPECT_EQ(row.expected, CheckCertTimeValidity(&ft, cert.Get())) << row.at - now;
  }
  // With a null time the check uses the current time.
  EXPECT_EQ(ORVA_OK, CheckCertTimeValidity(nullptr, cert.Get()));
}

TEST(CertificateFilters, AlgorithmIdentifiersTable) {
  const char* sig = nullptr;
  const char* hash = nullptr;
  // Maps an ALG_ID to a signature OID and a hash OID; CALG_SHA1 gives rsaEncryption with SHA-1.
  ASSERT_TRUE(GetAlgorithmIdentifiers(&sig, &hash, CALG_SHA1));
  EXPECT_STREQ("1.2.840.113549.1.1.1", sig);
  EXPECT_STREQ("1.3.14.3.2.26", hash);
  ASSERT_TRUE(GetAlgorithmIdentifiers(&sig, &hash, CALG_SM3));
  EXPECT_STREQ("1.2.156.10197.1.301.1", sig);
  sig = hash = nullptr;
  // An unknown identifier fails and leaves both outputs untouched, which the nulls set just before
  // make visible.
  EXPECT_FALSE(GetAlgorithmIdentifiers(&sig, &hash, 0x8001));
  EXPECT_EQ(nullptr, sig);
  EXPECT_EQ(nullptr, hash);
}

class StoreFilterTest : public ProfileTest {};

TEST_F(StoreFilterTest, FilterCertificatesAppliesEveryCriterionAndKeepsOrder) {
  ASSERT_EQ(S_OK, [] {
    paxlet::ProviderInfo b;
    b.strName = "Soft B";
    return paxlet::SaveProvider(b);
  }());
  auto alice = Make({{"C", "CN"}, {"CN", "Alice"}});
  auto bob = Make({{"C", "CN"}, {"CN", "Bob"}});
  auto carol = Make({{"C", "CN"}, {"CN", "Carol"}}, pkitest::kKeyEncipherment);
  auto dave = Make({{"C", "CN"}, {"CN", "Dave"}});
  // Alice, Carol and Dave go to the default provider and Bob goes to "Soft B". Carol allows only
  // key encipherment, and Dave's container gets the certificate but no key.
  AddToMy(alice, paxlet::kDefaultSoftwareProvider, "alice");
  AddToMy(bob, "Soft B", "bob");
  AddToMy(carol, paxlet::kDefaultSoftwareProvider, "carol");
  AddToMy(dave, paxlet::kDefaultSoftwareProvider, "dave", AT_KEYEXCHANGE, /*withKey=*/false);

  // Sorts the common names so that rows compare as sets; order is checked separately further down.
  auto names = [](const CertContextList& list) {
    std::vector<std::string> out;
    for (const auto& c : list) {
      WCHAR* raw = nullptr;
      GetCertCN(c.Get(), &raw, nullptr);
      out.push_back(paxlet::Utf16ToUtf8(Text(raw)));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Row {
    CertificateFilter filter;
    std::vector<std::string> expected;
  };
  CertificateFilter sign;
  sign.dwKeyUsage = 0x80;
  CertificateFilter signWithKey = sign;
  signWithKey.dwRequirePrivateKey = 1;
  CertificateFilter provider;
  // Provider names are matched without case against a "||" list. "Nope" matches nothing, and "soft
  // b" matches Bob's "Soft B".
  provider.pwszCSPName = u"Nope||soft b";
  CertificateFilter subject;
  subject.pwszSubjectDN = u"alice#CAROL";
  CertificateFilter emptySubject;
  emptySubject.pwszSubjectDN = u"";
  Row rows[] = {
      {CertificateFilter(), {"Alice", "Bob", "Carol", "Dave"}},
      {emptySubject, {"Alice", "Bob", "Carol", "Dave"}},
      {sign, {"Alice", "Bob", "Dave"}},
      {signWithKey, {"Alice", "Bob"}},  // Dave's container holds no key
      {provider, {"Bob"}},
      {subject, {"Alice", "Carol"}},
  };
  for (const Row& row : rows) {
    CertContextList out;
    ASSERT_EQ(ORVA_OK, FilterCertificatesfromLocalStore(&row.filter, out));
    EXPECT_EQ(row.expected, names(out));
  }

  // The output keeps the input's order.
  CertContextList input, out;
  ASSERT_EQ(ORVA_OK, ExtractCertificatesFromLocalStore(input));
  std::reverse(input.begin(), input.end());
  // A null filter keeps every certificate in input order, shown by reversing the store's order
  // first.
  ASSERT_EQ(ORVA_OK, FilterCertificates(nullptr, out, input));
  ASSERT_EQ(input.size(), out.size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(input[i].Get(), out[i].Get());

  // A certificate without key-provider information fails a provider filter.
  CertContextList bare{Context(alice)}, none;
  // Lacking key-provider information, the certificate fails the provider filter, yet the call
  // still succeeds with an empty output.
  ASSERT_EQ(ORVA_OK, FilterCertificates(&provider, none, bare));
  EXPECT_TRUE(none.empty());
  // A null store is refused with E_INVALIDARG.
  EXPECT_EQ(E_INVALIDARG, ExtractCertificatesFromStore(nullptr, none));
}

TEST_F(StoreFilterTest, ProviderAndContainerNamesComeFromTheKeyProvider) {
  auto alice = Make({{"CN", "Alice"}});
  AddToMy(alice, paxlet::kDefaultSoftwareProvider, "alice-container");
  CertContextList certs;
  ASSERT_EQ(ORVA_OK, ExtractCertificatesFromLocalStore(certs));
  ASSERT_EQ(1u, certs.size());
  WCHAR* raw = nullptr;
  DWORD len = 0;
  ASSERT_EQ(ORVA_OK, QueryCertContextInfo(&len, &raw, certs[0].Get(), CERTINFO_PROVIDER_NAME));
  EXPECT_EQ(paxlet::Utf8ToUtf16(paxlet::kDefaultSoftwareProvider), Text(raw));
  // Here the length is the name's character count without a terminator, unlike the subject text
  // above.
  EXPECT_EQ(std::string(paxlet::kDefaultSoftwareProvider).size(), len);
  ASSERT_EQ(ORVA_OK, QueryCertContextInfo(&len, &raw, certs[0].Get(), CERTINFO_CONTAINER_NAME));
  EXPECT_EQ(u"alice-container", Text(raw));
  auto bare = Context(alice);
  // Without the key-provider property the call returns CRYPT_E_NO_KEY_PROPERTY and sets the out
  // pointer to null.
  EXPECT_EQ(CRYPT_E_NO_KEY_PROPERTY, GetCertProviderName(bare.Get(), &raw, &len));
  EXPECT_EQ(nullptr, raw);
}

}  // namespace
