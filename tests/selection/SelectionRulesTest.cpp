// The selection rules of SelectSignCert and the entry points, with a chooser
// standing in for the user; the info, PIN and type helpers of the signing
// unit.
#include <openssl/ec.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "Base64Utility.h"
#include "MessageSigning.h"
#include "SelectionFixture.h"

namespace {

using pkitest::CertSpec;

// Passed as any of the four filters of SelectSignCert (subject, issuer, serial, provider list).
// With all four empty, every signing certificate with a key in "MY" is a candidate.
const char16_t* const kNone = u"";

// The chooser is asked only when more than one candidate is left. Alice alone is taken with nCalls
// still 0; adding Bob makes two, so the chooser runs once and its nPick decides.
TEST_F(SelectionTest, OneCandidateIsTakenWithoutAskingAndTwoAreOffered) {
  AddSigner("Alice");
  CCryptoAgent agent;
  VARIANT_BOOL bSelected = VARIANT_FALSE;
  ASSERT_EQ(ORVA_OK, agent.SelectSignCert(kNone, kNone, kNone, kNone, &bSelected));
  EXPECT_EQ(VARIANT_TRUE, bSelected);
  EXPECT_EQ(0, m_chooser.nCalls);
  EXPECT_EQ(u"Alice", Info(agent, u"SubjectCN"));

  AddSigner("Bob");
  // nPick indexes the order in which the store lists certificates, which need not be the order
  // they were added. The check below compares with vecShownSubjects[1] for that reason, not with
  // "Bob".
  m_chooser.nPick = 1;
  ASSERT_EQ(ORVA_OK, agent.SelectSignCert(kNone, kNone, kNone, kNone, &bSelected));
  EXPECT_EQ(1, m_chooser.nCalls);
  ASSERT_EQ(2u, m_chooser.vecShownSubjects.size());
  EXPECT_EQ(m_chooser.vecShownSubjects[1], Info(agent, u"SubjectDN"));
  EXPECT_EQ(nullptr, m_chooser.stLastParams.pwszTitle);  // the agent keeps the template's texts
  // A successful selection leaves LastError at 0.
  EXPECT_EQ(0u, agent.LastError());
}

// The decision to ask counts entries in the list, so two copies of one context still call the
// chooser. The store handed to the chooser holds the certificate once, so it shows one row.
TEST_F(SelectionTest, IdenticalCandidatesStillAskAndShowOneRow) {
  auto alice = Context(AddSigner("Alice"));
  CertContextList vecCandidates{alice, alice};
  CertificateSelectionOptions options{};
  PCCERT_CONTEXT pChosen = nullptr;
  // options is zero-initialised: kind 0 with dwAlwaysShow 0, the same case as the first row of the
  // next test.
  ASSERT_EQ(ORVA_OK, CustomCryptUIDlgSelectCertificate(&options, vecCandidates, &pChosen));
  paxlet::CertContextRef chosen(pChosen);
  EXPECT_EQ(1, m_chooser.nCalls);
  EXPECT_EQ(1u, m_chooser.vecShownSubjects.size());
  ASSERT_TRUE(chosen);
  // The chooser returns a duplicate of the store's context, not alice itself, so the encodings are
  // compared byte for byte over alice's length.
  EXPECT_EQ(0, memcmp(chosen->pbCertEncoded, alice->pbCertEncoded, alice->cbCertEncoded));
}

// With one candidate, kind 0 asks only when dwAlwaysShow is set, and kind 1 asks only when a title
// is given; that title reaches the chooser. Kind 2 is refused with E_INVALIDARG before any dialog
// runs, even with dwAlwaysShow set.
TEST_F(SelectionTest, OptionsDecideWhetherOneCandidateIsShown) {
  auto alice = Context(AddSigner("Alice"));
  CertContextList vecCandidates{alice};
  struct Row {
    const char* pszCase;
    DWORD dwKind;
    DWORD dwAlwaysShow;
    const char16_t* pwszTitle;
    HRESULT hExpected;
    int nCalls;
  } rows[] = {
      {"kind 0, not forced", 0, 0, nullptr, ORVA_OK, 0},     {"kind 0, always show", 0, 1, nullptr, ORVA_OK, 1},
      {"kind 1 without a title", 1, 0, nullptr, ORVA_OK, 0}, {"kind 1 with a title", 1, 0, u"Pick one", ORVA_OK, 1},
      {"unknown kind", 2, 1, nullptr, E_INVALIDARG, 0},
  };
  for (const Row& row : rows) {
    // m_chooser lives across rows, so its count is reset each time to measure this row alone.
    m_chooser.nCalls = 0;
    CertificateSelectionOptions options{};
    options.dwKind = row.dwKind;
    // Only the member for the row's kind is filled; the other stays zero from the value
    // initialisation above.
    if (row.dwKind == 1) {
      options.stKind1.pwszTitle = row.pwszTitle;
    } else {
      options.stKind0.dwAlwaysShow = row.dwAlwaysShow;
    }
    PCCERT_CONTEXT pChosen = nullptr;
    EXPECT_EQ(row.hExpected, CustomCryptUIDlgSelectCertificate(&options, vecCandidates, &pChosen)) << row.pszCase;
    paxlet::CertContextRef chosen(pChosen);
    // A certificate comes back exactly when the call succeeds. With no dialog the single candidate
    // is taken; with a dialog FakeChooser's default nPick of 0 picks it.
    EXPECT_EQ(row.hExpected == ORVA_OK, static_cast<bool>(chosen)) << row.pszCase;
    EXPECT_EQ(row.nCalls, m_chooser.nCalls) << row.pszCase;
    // The title is checked only when the chooser ran; otherwise stLastParams is left over from an
    // earlier call or is zero.
    if (row.pwszTitle && m_chooser.nCalls) {
      EXPECT_EQ(row.pwszTitle, m_chooser.stLastParams.pwszTitle);
    }
  }
}

TEST_F(SelectionTest, CancelAndFailedSelectionsLeaveNothingSelected) {
  AddSigner("Alice");
  CCryptoAgent agent;
  VARIANT_BOOL bSelected = VARIANT_FALSE;
  ASSERT_EQ(ORVA_OK, agent.SelectSignCert(kNone, kNone, kNone, kNone, &bSelected));

  // No candidate after a good selection: the earlier choice is gone too.
  EXPECT_EQ(ORVA_E_NO_CERTIFICATE, agent.SelectSignCert(u"CN=Nobody", kNone, kNone, kNone, &bSelected));
  // A failed selection writes VARIANT_FALSE; it is not left holding the VARIANT_TRUE from the
  // selection above.
  EXPECT_EQ(VARIANT_FALSE, bSelected);
  paxlet::BStr value;
  // The earlier choice of Alice was dropped, so info queries report that no certificate is ready.
  EXPECT_EQ(ORVA_E_CERT_NOT_READY, agent.GetSignCertInfo(u"SubjectCN", &value));
  ASSERT_NE(nullptr, value.Get());  // always a string, empty on failure
  EXPECT_EQ(0u, value.View().size());
  VARIANT_BOOL bAccepted = VARIANT_TRUE;
  // bAccepted starts as VARIANT_TRUE, so the check below proves ValidatePin wrote false even while
  // refusing.
  EXPECT_EQ(ORVA_E_CERT_NOT_READY, agent.ValidatePin(u"1234", &bAccepted));
  EXPECT_EQ(VARIANT_FALSE, bAccepted);

  // Cancel in the dialog.
  ASSERT_EQ(ORVA_OK, agent.SelectSignCert(kNone, kNone, kNone, kNone, &bSelected));
  // Bob makes two candidates, so the chooser is called. An nPick of -1 makes FakeChooser report a
  // cancel, which the agent returns as ORVA_E_USER_CANCELED.
  AddSigner("Bob");
  m_chooser.nPick = -1;
  EXPECT_EQ(ORVA_E_USER_CANCELED, agent.SelectSignCert(kNone, kNone, kNone, kNone, &bSelected));
  // LastError holds the same code the call returned.
  EXPECT_EQ(static_cast<DWORD>(ORVA_E_USER_CANCELED), agent.LastError());
  EXPECT_EQ(VARIANT_FALSE, bSelected);
  // The cancel also clears the selection made just before it.
  EXPECT_EQ(ORVA_E_CERT_NOT_READY, agent.GetSignCertInfo(u"SubjectCN", &value));
}

// Of the four certificates, only Alice counts. "Encipher Only" has just key encipherment, "No
// Usage" is made with key usage -1, and "Keyless" has no key because AddToMy's last argument is
// false. One candidate means no dialog.
TEST_F(SelectionTest, OnlySigningCertificatesWithKeysAreCandidates) {
  AddSigner("Alice");
  AddSigner("Encipher Only", {0x02}, pkitest::kKeyEncipherment);
  AddSigner("No Usage", {0x03}, -1);
  CertSpec certSpec;
  certSpec.subject = {{"CN", "Keyless"}};
  certSpec.keyUsage = pkitest::kDigitalSignature;
  AddToMy(pkitest::IssueSelfSigned(certSpec), paxlet::kDefaultSoftwareProvider, "keyless", AT_SIGNATURE, false);

  CCryptoAgent agent;
  VARIANT_BOOL bSelected = VARIANT_FALSE;
  ASSERT_EQ(ORVA_OK, agent.SelectSignCert(kNone, kNone, kNone, kNone, &bSelected));
  EXPECT_EQ(0, m_chooser.nCalls);
  EXPECT_EQ(u"Alice", Info(agent, u"SubjectCN"));
}

// Serials are read as hexadecimal numbers, ignoring case. "10a" and "010A" both equal Alice's
// bytes 01 0A. "80a1" equals Bob's 00 80 A1, where the 00 only keeps 0x80 positive in DER. "ff" is
// valid but matches nothing; any non-hex character is refused.
TEST_F(SelectionTest, SerialNumberFilter) {
  AddSigner("Alice", {0x01, 0x0A});
  AddSigner("Bob", {0x00, 0x80, 0xA1});
  struct Row {
    const char16_t* pwszSerial;
    HRESULT hExpected;
    const char16_t* pwszName;
  } rows[] = {
      {u"010a", ORVA_OK, u"Alice"},
      {u"010A", ORVA_OK, u"Alice"},
      {u"10a", ORVA_OK, u"Alice"},  // odd count of digits: the number it spells
      {u"80a1", ORVA_OK, u"Bob"},   // the encoding's leading zero left out
      {u"0080A1", ORVA_OK, u"Bob"},
      {u"ff", ORVA_E_NO_CERTIFICATE, nullptr},
      {u"xyz", E_INVALIDARG, nullptr},
      {u"0x010a", E_INVALIDARG, nullptr},
      {u"01 0a", E_INVALIDARG, nullptr},
      {u"010a\u0661", E_INVALIDARG, nullptr},  // an Arabic-Indic digit is no hexadecimal digit
  };
  CCryptoAgent agent;
  for (const Row& row : rows) {
    VARIANT_BOOL bSelected = VARIANT_FALSE;
    const std::string strCase = paxlet::Utf16ToUtf8(row.pwszSerial);
    EXPECT_EQ(row.hExpected, agent.SelectSignCert(kNone, kNone, row.pwszSerial, kNone, &bSelected)) << strCase;
    // LastError mirrors the return code on every row, failures included.
    EXPECT_EQ(row.hExpected, static_cast<HRESULT>(agent.LastError())) << strCase;
    if (row.pwszName) {
      EXPECT_EQ(row.pwszName, Info(agent, u"SubjectCN")) << strCase;
    }
  }
  // Each row matches at most one certificate, so the chooser is never called.
  EXPECT_EQ(0, m_chooser.nCalls);
}

TEST_F(SelectionTest, FiltersOfAnyLengthSelectOrRefuseCleanly) {
  AddSigner("Alice", {0x01, 0x0A});
  // 1 << 20 is 1,048,576 UTF-16 units, about two megabytes of text per filter.
  const std::u16string strMegabyte(1 << 20, u'A');
  const std::u16string strNotHex(1 << 20, u'G');
  // '#' separates alternatives in a subject filter, as the last row shows. A million of them give
  // only empty alternatives, and these match: the row expects Alice to be selected.
  std::u16string strHashes(1 << 20, u'#');
  // '|' separates provider names. A provider list only adds container certificates to the store's
  // candidates, so separators or unknown names add none and Alice is still chosen.
  std::u16string strBars(1 << 20, u'|');
  std::u16string strManyProviders;
  for (int i = 0; i < 2000; ++i)
    strManyProviders += u"No Such Provider " + paxlet::Utf8ToUtf16(std::to_string(i)) + u"||";
  // A hundred thousand zeros still spell the number 0, which matches no serial. With "010a"
  // appended the value is 0x010A, Alice's, so leading zeros of any length are dropped.
  const std::u16string strLongSerial(100000, u'0');
  // A valid surrogate pair followed by a lone low and a lone high surrogate. Converting ill-formed
  // UTF-16 must simply find no match.
  const std::u16string strLoneSurrogates = u"CN=\xD800\xDC00\xDFFF\xD800 Alice";
  struct Row {
    const char* pszCase;
    std::u16string strSubject, strIssuer, strSerial, strProviders;
    HRESULT hExpected;
  } rows[] = {
      {"a megabyte subject", strMegabyte, u"", u"", u"", ORVA_E_NO_CERTIFICATE},
      {"a megabyte issuer", u"", strMegabyte, u"", u"", ORVA_E_NO_CERTIFICATE},
      {"a million empty alternatives", strHashes, u"", u"", u"", ORVA_OK},
      {"a provider list of separators", u"", u"", u"", strBars, ORVA_OK},
      {"two thousand unknown providers", u"", u"", u"", strManyProviders, ORVA_OK},
      {"a megabyte of non-hex serial", u"", u"", strNotHex, u"", E_INVALIDARG},
      {"a megabyte of hex serial", u"", u"", strMegabyte, u"", ORVA_E_NO_CERTIFICATE},
      {"a long serial of zeros", u"", u"", strLongSerial, u"", ORVA_E_NO_CERTIFICATE},
      {"a long serial ending in the number", u"", u"", strLongSerial + u"010a", u"", ORVA_OK},
      {"unpaired surrogates", strLoneSurrogates, u"", u"", u"", ORVA_E_NO_CERTIFICATE},
      {"alternatives, one matches", u"Nobody#alice#", u"selection TEST", u"", u"", ORVA_OK},
  };
  // In the last row, "alice" and "selection TEST" find Alice's subject and her self-signed issuer
  // despite the case, so matching ignores case.
  CCryptoAgent agent;
  for (const Row& row : rows) {
    VARIANT_BOOL bSelected = VARIANT_FALSE;
    EXPECT_EQ(row.hExpected, agent.SelectSignCert(row.strSubject.c_str(), row.strIssuer.c_str(), row.strSerial.c_str(),
                                                  row.strProviders.c_str(), &bSelected))
        << row.pszCase;
    // bSelected is true exactly when the call succeeds.
    EXPECT_EQ(row.hExpected == ORVA_OK ? VARIANT_TRUE : VARIANT_FALSE, bSelected) << row.pszCase;
  }
}

// The SM2 certificate is imported only with its key into a container of a registered provider, not
// into "MY". It becomes a candidate only when that provider is named in the filter.
TEST_F(SelectionTest, ContainerCertificateIsKeptWithItsContainer) {
  paxlet::ProviderInfo info;
  info.strName = "UKey Soft SM2";
  ASSERT_EQ(S_OK, paxlet::SaveProvider(info));
  CertSpec certSpec;
  certSpec.alg = pkitest::KeyAlg::Sm2;
  certSpec.subject = {{"CN", "Zhang San SM2"}};
  certSpec.keyUsage = pkitest::kDigitalSignature;
  auto sm2 = pkitest::IssueSelfSigned(certSpec);
  paxlet::Bytes der = sm2.Der();
  ASSERT_EQ(S_OK, paxlet::ImportKeyPair(info.strName, "zhangsan", AT_SIGNATURE, sm2.key.get(), &der, false));
  AddSigner("Alice");

  CCryptoAgent agent;
  VARIANT_BOOL bSelected = VARIANT_FALSE;
  // Without a provider list only the store's RSA certificate is a candidate.
  ASSERT_EQ(ORVA_OK, agent.SelectSignCert(kNone, kNone, kNone, kNone, &bSelected));
  EXPECT_EQ(0, m_chooser.nCalls);
  EXPECT_EQ(u"RSA", Info(agent, u"CertType"));

  m_chooser.nPick = -1;
  // A first cancelled round learns the order the two candidates are shown in; the pick below then
  // chooses the SM2 row wherever it appears.
  ASSERT_EQ(ORVA_E_USER_CANCELED, agent.SelectSignCert(kNone, kNone, kNone, u"UKey Soft SM2", &bSelected));
  ASSERT_EQ(2u, m_chooser.vecShownSubjects.size());
  m_chooser.nPick = m_chooser.vecShownSubjects[0] == u"CN=Zhang San SM2" ? 0 : 1;
  ASSERT_EQ(ORVA_OK, agent.SelectSignCert(kNone, kNone, kNone, u"UKey Soft SM2", &bSelected));
  EXPECT_EQ(u"SM2", Info(agent, u"CertType"));
  EXPECT_EQ(u"Zhang San SM2", Info(agent, u"SubjectCN"));
  // The PIN goes to the record's container: a software provider has no PIN.
  VARIANT_BOOL bAccepted = VARIANT_TRUE;
  EXPECT_EQ(ORVA_OK, agent.ValidatePin(u"12345678", &bAccepted));
  EXPECT_EQ(VARIANT_FALSE, bAccepted);
}

// Info type names ignore case ("subjectcn", "SERIALNUMBER") but must match exactly otherwise; the
// refusals below include a trailing space. The serial is printed in lower-case hex, the key
// identifier in upper case.
TEST_F(SelectionTest, SignCertInfoTypes) {
  CertSpec certSpec;
  certSpec.subject = {{"C", "CN"}, {"O", "Info Test"}, {"CN", "Info Signer"}};
  certSpec.serial = {0x01, 0x0A};
  certSpec.subjectKeyId = {0xDE, 0xAD, 0xBE, 0xEF};
  auto issued = pkitest::IssueSelfSigned(certSpec);
  AddToMy(issued, paxlet::kDefaultSoftwareProvider, "info", AT_SIGNATURE);
  CCryptoAgent agent;
  VARIANT_BOOL bSelected = VARIANT_FALSE;
  ASSERT_EQ(ORVA_OK, agent.SelectSignCert(kNone, kNone, kNone, kNone, &bSelected));

  // The DN reads the spec's C, O, CN in reverse, CN first. The issuer is the same because the
  // certificate is self-signed.
  EXPECT_EQ(u"CN=Info Signer, O=Info Test, C=CN", Info(agent, u"SubjectDN"));
  EXPECT_EQ(u"CN=Info Signer, O=Info Test, C=CN", Info(agent, u"IssuerDN"));
  EXPECT_EQ(u"Info Signer", Info(agent, u"subjectcn"));
  EXPECT_EQ(u"010a", Info(agent, u"SERIALNUMBER"));
  EXPECT_EQ(u"DEADBEEF", Info(agent, u"SubjectKeyID"));
  EXPECT_EQ(u"RSA", Info(agent, u"CertType"));
  // CertContent is the certificate's DER in base64; decoding it must give back the issued bytes.
  const std::string strContent = paxlet::Utf16ToUtf8(Info(agent, u"CertContent"));
  BYTE* pbDer = nullptr;
  size_t cbDer = 0;
  ASSERT_EQ(ORVA_OK, Base64DecodeEx(static_cast<int64_t>(strContent.size()), &pbDer, strContent.c_str(), &cbDer));
  std::unique_ptr<BYTE[]> der(pbDer);
  EXPECT_EQ(issued.Der(), paxlet::Bytes(pbDer, pbDer + cbDer));

  // Times are local: the same instant reads eight hours later in UTC+8.
  const char* pszOldTz = std::getenv("TZ");
  const std::string strOldTz = pszOldTz ? pszOldTz : "";
  // readTime switches TZ, reads the 19-character "YYYY-MM-DD HH:MM:SS" text, and parses it with
  // timegm as if it were UTC. The result is the wall-clock reading, so under CST-8 (POSIX for
  // UTC+8) it is 28,800 seconds ahead of the reading under UTC0.
  auto readTime = [&](const char* pszTz, const char16_t* pwszType) {
    setenv("TZ", pszTz, 1);
    struct tm tmValue {};
    const std::string strText = paxlet::Utf16ToUtf8(Info(agent, pwszType));
    EXPECT_NE(nullptr, strptime(strText.c_str(), "%Y-%m-%d %H:%M:%S", &tmValue)) << strText;
    EXPECT_EQ(19u, strText.size()) << strText;
    return timegm(&tmValue);
  };
  for (const char16_t* pwszType : {u"CertTimeFrom", u"CertTimeOut"}) {
    const time_t tUtc = readTime("UTC0", pwszType);
    const time_t tShanghai = readTime("CST-8", pwszType);
    EXPECT_EQ(8 * 3600, tShanghai - tUtc);
    const ASN1_TIME* pTime = std::u16string(pwszType) == u"CertTimeFrom" ? X509_get0_notBefore(issued.cert.get())
                                                                         : X509_get0_notAfter(issued.cert.get());
    struct tm tmCert {};
    ASSERT_EQ(1, ASN1_TIME_to_tm(pTime, &tmCert));
    // Under UTC0 the reading equals the certificate's own notBefore or notAfter.
    EXPECT_EQ(timegm(&tmCert), tUtc);
  }
  // TZ is restored, or removed if it was unset, and tzset is called so later tests see the
  // original zone.
  if (pszOldTz) setenv("TZ", strOldTz.c_str(), 1);
  else unsetenv("TZ");
  tzset();

  struct Row {
    const char16_t* pwszType;
    HRESULT hExpected;
  } refusals[] = {{u"", E_INVALIDARG}, {u"Subject", E_INVALIDARG}, {u"SubjectDN ", E_INVALIDARG}};
  for (const Row& row : refusals) {
    paxlet::BStr value;
    EXPECT_EQ(row.hExpected, agent.GetSignCertInfo(row.pwszType, &value));
    // Even a refused query hands back an empty string, never a null one.
    ASSERT_NE(nullptr, value.Get());
    EXPECT_EQ(0u, value.View().size());
    EXPECT_EQ(static_cast<DWORD>(row.hExpected), agent.LastError());
  }
}

// A subject with only a country has no CN or other display name. SubjectCN is refused as
// unsupported rather than answered with an empty string.
TEST_F(SelectionTest, SubjectWithoutAnyDisplayNameHasNoSubjectCN) {
  CertSpec certSpec;
  certSpec.subject = {{"C", "CN"}};
  AddToMy(pkitest::IssueSelfSigned(certSpec), paxlet::kDefaultSoftwareProvider, "nameless", AT_SIGNATURE);
  CCryptoAgent agent;
  VARIANT_BOOL bSelected = VARIANT_FALSE;
  ASSERT_EQ(ORVA_OK, agent.SelectSignCert(kNone, kNone, kNone, kNone, &bSelected));
  paxlet::BStr value;
  EXPECT_EQ(ORVA_E_QUERY_TYPE_UNSUPPORTED, agent.GetSignCertInfo(u"SubjectCN", &value));
}

TEST_F(SelectionTest, ValidatePinArguments) {
  CCryptoAgent agent;
  VARIANT_BOOL bAccepted = VARIANT_TRUE;
  // An empty PIN is refused as an argument error before the check for a selected certificate; the
  // next line, with a real PIN, gets ORVA_E_CERT_NOT_READY instead.
  EXPECT_EQ(E_INVALIDARG, agent.ValidatePin(u"", &bAccepted));
  EXPECT_EQ(ORVA_E_CERT_NOT_READY, agent.ValidatePin(u"1234", &bAccepted));
  AddSigner("Alice");
  VARIANT_BOOL bSelected = VARIANT_FALSE;
  ASSERT_EQ(ORVA_OK, agent.SelectSignCert(kNone, kNone, kNone, kNone, &bSelected));
  EXPECT_EQ(E_INVALIDARG, agent.ValidatePin(u"", &bAccepted));
  EXPECT_EQ(VARIANT_FALSE, bAccepted);
  // The software provider keeps keys in files and takes no PIN: refused, not failed.
  EXPECT_EQ(ORVA_OK, agent.ValidatePin(u"12345678\u5BC6", &bAccepted));
  EXPECT_EQ(VARIANT_FALSE, bAccepted);
  // A PIN the software provider refuses is not an error, so LastError stays 0.
  EXPECT_EQ(0u, agent.LastError());
}

// A key pair made on a SoftHSM2 token, reached through a token provider,
// and a store certificate linked to it.
TEST_F(SelectionTest, ValidatePinReachesTheToken) {
  const char* const pszModule = "/usr/lib/softhsm/libsofthsm2.so";
  // Runs a shell command with its output discarded; true when it exits with status 0.
  auto quietly = [](const std::string& strCommand) {
    return std::system((strCommand + " >/dev/null 2>&1").c_str()) == 0;
  };
  if (access(pszModule, R_OK) != 0 || !quietly("command -v softhsm2-util") || !quietly("command -v pkcs11-tool"))
    GTEST_SKIP() << "SoftHSM2 and OpenSC tools are not installed";
  const std::string strConf = m_home + "/softhsm2.conf";
  // The token directory lives in the throw-away profile, so the token made here disappears with
  // it.
  pkitest::WriteFile(strConf, "directories.tokendir = " + m_home + "/tokens\nobjectstore.backend = file\n");
  ASSERT_EQ(0, mkdir((m_home + "/tokens").c_str(), 0700));
  // SoftHSM2 finds its configuration through SOFTHSM2_CONF. It must be set before the token
  // commands run and before the agent loads the module.
  setenv("SOFTHSM2_CONF", strConf.c_str(), 1);
  ASSERT_TRUE(quietly("softhsm2-util --init-token --free --label sel-pin --pin 1234 --so-pin 5678"));
  // The key pair is labelled ct1, the container name given to AddOnProvider below. As a token
  // provider, its key is not imported by AddToMy.
  ASSERT_TRUE(
      quietly(std::string("pkcs11-tool --module ") + pszModule +
              " --token-label sel-pin --login --pin 1234 --keypairgen --key-type rsa:2048 --id 01 --label ct1"));
  paxlet::ProviderInfo info;
  info.strName = "Selection Token";
  info.kind = paxlet::ProviderKind::Token;
  info.strModule = pszModule;
  info.strTokenLabel = "sel-pin";
  info.dwImpType = CRYPT_IMPL_REMOVABLE;
  AddOnProvider(info, "On The Token", "ct1", AT_KEYEXCHANGE);

  CCryptoAgent agent;
  VARIANT_BOOL bSelected = VARIANT_FALSE;
  ASSERT_EQ(ORVA_OK, agent.SelectSignCert(kNone, kNone, kNone, kNone, &bSelected));
  struct Row {
    const char16_t* pwszPin;
    VARIANT_BOOL bAccepted;
  } rows[] = {{u"0000", VARIANT_FALSE}, {u"1234", VARIANT_TRUE}, {u"12345", VARIANT_FALSE}};
  for (const Row& row : rows) {
    // bAccepted starts at the opposite of the expected answer, so each row proves ValidatePin
    // wrote it.
    VARIANT_BOOL bAccepted = row.bAccepted ? VARIANT_FALSE : VARIANT_TRUE;
    EXPECT_EQ(ORVA_OK, agent.ValidatePin(row.pwszPin, &bAccepted)) << paxlet::Utf16ToUtf8(row.pwszPin);
    EXPECT_EQ(row.bAccepted, bAccepted) << paxlet::Utf16ToUtf8(row.pwszPin);
  }
  unsetenv("SOFTHSM2_CONF");
}

std::string Base64Of(const paxlet::Bytes& der) {
  char* psz = nullptr;
  size_t cch = 0;
  // BASE64_FLAG_NOCRLF keeps the output on one line; cch gives its length, so the string does not
  // depend on a terminator.
  EXPECT_EQ(ORVA_OK, Base64EncodeEx(BASE64_FLAG_NOCRLF, &psz, der.data(), der.size(), &cch));
  std::string str(psz, cch);
  delete[] psz;
  return str;
}

// A certificate of neither family: ECDSA over P-256.
paxlet::Bytes EcdsaCertificate() {
  paxlet::EvpPkeyPtr key(EVP_EC_gen("P-256"));
  paxlet::X509Ptr cert(X509_new());
  // X509_set_version takes the zero-based number, so 2 writes a version 3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("EC"), -1, -1, 0);
  // The issuer is set to the subject, making the certificate self-signed; it is valid from now for
  // one hour.
  X509_set_issuer_name(cert.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return paxlet::EncodeCertificate(cert.get());
}

// RSA gives type 1 and SM2 type 2. Any other key algorithm fails with ORVA_E_INVALID_KEY_ALG, and
// an empty or null input with E_INVALIDARG; dwType stays 0 on every failure.
TEST(SelectionHelpers, CertificateTypeByFamily) {
  CertSpec rsa, sm2;
  sm2.alg = pkitest::KeyAlg::Sm2;
  const std::string strRsa = Base64Of(pkitest::IssueSelfSigned(rsa).Der());
  const std::string strSm2 = Base64Of(pkitest::IssueSelfSigned(sm2).Der());
  const std::string strEcdsa = Base64Of(EcdsaCertificate());
  struct Row {
    const char* pszCase;
    const char* pszBase64;
    HRESULT hExpected;
    DWORD dwType;
  } rows[] = {
      {"RSA", strRsa.c_str(), ORVA_OK, 1},
      {"SM2", strSm2.c_str(), ORVA_OK, 2},
      {"ECDSA", strEcdsa.c_str(), ORVA_E_INVALID_KEY_ALG, 0},
      {"empty", "", E_INVALIDARG, 0},
      {"null", nullptr, E_INVALIDARG, 0},
  };
  for (const Row& row : rows) {
    DWORD dwType = 0;
    EXPECT_EQ(row.hExpected, GetCertificateType(row.pszBase64, &dwType)) << row.pszCase;
    EXPECT_EQ(row.dwType, dwType) << row.pszCase;
  }
  DWORD dwType = 0;
  EXPECT_TRUE(FAILED(GetCertificateType("bm90IGEgY2VydGlmaWNhdGU=", &dwType)));  // "not a certificate"
  // "****" is not base64 at all; both inputs must fail, without a specific code asserted.
  EXPECT_TRUE(FAILED(GetCertificateType("****", &dwType)));
}

TEST(SelectionHelpers, HashAlgorithmIdentifiers) {
  struct Row {
    const char16_t* pwszName;
    ALG_ID algId;
  } rows[] = {
      {u"SHA-1", 0x8004}, {u"sha-256", 0x800C}, {u"Sha-384", 0x800D}, {u"SHA-512", 0x800E}, {u"SM3", 0}, {u"SHA256", 0},
      {u"", 0},           {nullptr, 0},         {u"SHA-256 ", 0},     {u"MD5", 0}};
  // Only the hyphenated SHA names are known, in any case. "SHA256", a trailing space, SM3, MD5,
  // the empty string and null all give 0.
  for (const Row& row : rows) EXPECT_EQ(row.algId, GetHashAlgorithmIDByName(row.pwszName));
}

TEST_F(SelectionTest, WithoutDisplayTheDialogCannotBeCreated) {
  AddSigner("Alice");
  AddSigner("Bob");
  // A null chooser selects the real dialog; TearDown puts back the previous chooser whatever this
  // test leaves.
  SetCertificateChooser(nullptr);  // the real dialog
  const char* pszDisplay = std::getenv("DISPLAY");
  const std::string strDisplay = pszDisplay ? pszDisplay : "";
  // With neither DISPLAY nor WAYLAND_DISPLAY set, the dialog has no display to open on.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  CCryptoAgent agent;
  // bSelected starts as VARIANT_TRUE so the failure visibly resets it.
  VARIANT_BOOL bSelected = VARIANT_TRUE;
  EXPECT_EQ(NormalizeResultCode(ERROR_DIALOG_NOT_CREATED),
            agent.SelectSignCert(kNone, kNone, kNone, kNone, &bSelected));
  EXPECT_EQ(MakeCode(0x8007057E), static_cast<HRESULT>(agent.LastError()));
  EXPECT_EQ(VARIANT_FALSE, bSelected);
  // DISPLAY is put back for later tests only if it was set before.
  if (pszDisplay) setenv("DISPLAY", strDisplay.c_str(), 1);
}

}  // namespace
