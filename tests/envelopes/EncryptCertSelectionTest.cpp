// SelectEncryptCert and GetEncryptCertInfo with a chooser standing in for
// the user: which certificates are offered, what a choice leaves set, and
// that a failed selection leaves none.
#include "CryptoAgent.h"
#include "SelectionFixture.h"

namespace {

using pkitest::KeyAlg;

// Passed for every filter and provider list that a call leaves unset.
const char16_t* const kNone = u"";
const char kSm2Provider[] = "Selection SM2 Provider";

class EncryptCertSelectionTest : public SelectionTest {
 protected:
  // Registers the SM2 provider that AddContainer imports into and that strList names for the
  // container search.
  void SetUp() override {
    SelectionTest::SetUp();
    paxlet::ProviderInfo info;
    info.strName = kSm2Provider;
    ASSERT_EQ(S_OK, paxlet::SaveProvider(info));
  }

  // Each call generates a new key. The serial defaults to 01, so the certificates made here differ
  // by subject and key rather than by serial.
  static pkitest::Issued Make(KeyAlg alg, const std::string& cn, int keyUsage, std::vector<uint8_t> serial = {0x01}) {
    // A key of its own: certificates of one key share a key identifier.
    auto key = pkitest::GenerateKey(alg);
    pkitest::CertSpec certSpec;
    certSpec.alg = alg;
    certSpec.key = key.get();
    certSpec.subject = {{"C", "CN"}, {"O", "Envelope Selection"}, {"CN", cn}};
    certSpec.keyUsage = keyUsage;
    certSpec.serial = std::move(serial);
    return pkitest::IssueSelfSigned(certSpec);
  }
  // An RSA certificate in "MY"; recipients' certificates come without keys.
  pkitest::Issued AddRecipient(const std::string& cn, int keyUsage = pkitest::kKeyEncipherment,
                               std::vector<uint8_t> serial = {0x01}) {
    // With CERT_STORE_ADD_NEW, adding an identical certificate a second time fails the
    // expectation.
    auto issued = Make(KeyAlg::Rsa, cn, keyUsage, std::move(serial));
    paxlet::CertStoreRef store(CertOpenSystemStore(0, u"MY"));
    EXPECT_TRUE(CertAddCertificateContextToStore(store.Get(), Context(issued).Get(), CERT_STORE_ADD_NEW, nullptr));
    return issued;
  }
  pkitest::Issued AddContainer(const std::string& cn, int keyUsage = pkitest::kKeyEncipherment) {
    auto issued = Make(KeyAlg::Sm2, cn, keyUsage);
    paxlet::Bytes der = issued.Der();
    // The container is named "c-" plus the common name and holds the pair as an exchange key
    // together with its certificate.
    EXPECT_EQ(S_OK, paxlet::ImportKeyPair(kSm2Provider, "c-" + cn, AT_KEYEXCHANGE, issued.key.get(), &der, true));
    return issued;
  }
  std::u16string EncryptInfo(CCryptoAgent& agent, const char16_t* pwszType) {
    paxlet::BStr value;
    EXPECT_EQ(ORVA_OK, agent.GetEncryptCertInfo(pwszType, &value)) << paxlet::Utf16ToUtf8(pwszType);
    return std::u16string(value.View());
  }
};

TEST_F(EncryptCertSelectionTest, OffersKeyEnciphermentCertificatesStoreFirstAndKeepsTheContainer) {
  AddRecipient("Store RSA");
  AddRecipient("Data only", pkitest::kDataEncipherment);  // SetEncryptCert takes it; selection does not offer it
  AddRecipient("Signing only", pkitest::kDigitalSignature);
  AddContainer("Container SM2");
  AddContainer("Container SM2 signing", pkitest::kDigitalSignature);
  const std::u16string strList = paxlet::Utf8ToUtf16(kSm2Provider);

  CCryptoAgent agent;
  VARIANT_BOOL bSelected = VARIANT_FALSE;
  // Without a provider list only "MY" is searched, and of its three certificates only the
  // keyEncipherment one is offered. The single candidate is taken and the chooser is not called.
  ASSERT_EQ(ORVA_OK, agent.SelectEncryptCert(kNone, kNone, kNone, kNone, &bSelected));  // one candidate: no dialog
  EXPECT_EQ(VARIANT_TRUE, bSelected);
  EXPECT_EQ(0, m_chooser.nCalls);
  EXPECT_EQ(u"Store RSA", EncryptInfo(agent, u"subjectcn"));
  EXPECT_EQ(u"RSA", EncryptInfo(agent, u"CertType"));

  // The dialog lists its rows in its own order: look first, then pick the container's row.
  m_chooser.nPick = -1;
  // A pick of -1 makes the chooser cancel, but it still records what it showed: the store
  // certificate and the keyEncipherment container, not the signing-only container.
  ASSERT_EQ(ORVA_E_USER_CANCELED, agent.SelectEncryptCert(kNone, kNone, kNone, strList.c_str(), &bSelected));
  ASSERT_EQ(2u, m_chooser.vecShownSubjects.size());
  // The row is found by its subject text, so the test does not depend on the order the dialog
  // uses.
  m_chooser.nPick = m_chooser.vecShownSubjects[0].find(u"Container SM2") != std::u16string::npos ? 0 : 1;
  ASSERT_EQ(ORVA_OK, agent.SelectEncryptCert(kNone, kNone, kNone, strList.c_str(), &bSelected));
  // One call for the cancelled selection and one for this selection; the first selection made
  // none.
  ASSERT_EQ(2, m_chooser.nCalls);
  EXPECT_EQ(m_chooser.vecShownSubjects[m_chooser.nPick], EncryptInfo(agent, u"SubjectDN"));
  EXPECT_EQ(u"Container SM2", EncryptInfo(agent, u"SubjectCN"));
  EXPECT_EQ(u"SM2", EncryptInfo(agent, u"CertType"));

  // The selection seals for the container's key, which opens it again.
  paxlet::BStr envelope, message;
  // Sealing uses the container's certificate with an empty algorithm name; opening finds the key
  // again through the same provider list.
  ASSERT_EQ(ORVA_OK, agent.EncryptMsgCMSEnvelope(u"sealed for a container", kNone, &envelope));
  ASSERT_EQ(ORVA_OK, agent.DecryptMsgCMSEnvelope(envelope.Get(), strList.c_str(), &message));
  EXPECT_EQ(u"sealed for a container", std::u16string(message.View()));
  // The signing selection is a separate thing.
  EXPECT_EQ(ORVA_E_CERT_NOT_READY, agent.GetSignCertInfo(u"SubjectCN", &message));
}

TEST_F(EncryptCertSelectionTest, FailedSelectionLeavesNoCertificate) {
  // The serials are 0A BC and 0B. The text "abc" must match the first, and "0B", with its leading
  // zero, must match the second.
  AddRecipient("Alice", pkitest::kKeyEncipherment, {0x0A, 0xBC});
  AddRecipient("Bob", pkitest::kKeyEncipherment, {0x0B});
  struct Row {
    const char* pszCase;
    const char16_t* pwszSubject;
    const char16_t* pwszSerial;
    int nPick;
    HRESULT hExpected;
    const char16_t* pwszChosenCN;
  } rows[] = {
      {"serial written with an odd count of digits", kNone, u"abc", 0, ORVA_OK, u"Alice"},
      {"serial with a leading zero", kNone, u"0B", 0, ORVA_OK, u"Bob"},
      {"serial that is no hexadecimal text", kNone, u"xyz", 0, E_INVALIDARG, nullptr},
      {"no candidate", u"CN=Nobody", kNone, 0, ORVA_E_NO_CERTIFICATE, nullptr},
      {"cancelled", kNone, kNone, -1, ORVA_E_USER_CANCELED, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pszCase);
    CCryptoAgent agent;
    VARIANT_BOOL bSelected = VARIANT_FALSE;
    m_chooser.nPick = 0;
    // Every row begins from a successful selection, so each failure shows that it clears what was
    // chosen before.
    ASSERT_EQ(ORVA_OK, agent.SelectEncryptCert(kNone, kNone, kNone, kNone, &bSelected));
    m_chooser.nPick = row.nPick;
    EXPECT_EQ(row.hExpected, agent.SelectEncryptCert(row.pwszSubject, kNone, row.pwszSerial, kNone, &bSelected));
    EXPECT_EQ(static_cast<DWORD>(row.hExpected), agent.LastError());
    // bSelected follows the result: it is true only on ORVA_OK.
    EXPECT_EQ(row.hExpected == ORVA_OK ? VARIANT_TRUE : VARIANT_FALSE, bSelected);
    paxlet::BStr value;
    if (row.pwszChosenCN) {
      EXPECT_EQ(row.pwszChosenCN, EncryptInfo(agent, u"SubjectCN"));
      continue;
    }
    EXPECT_EQ(ORVA_E_CERT_NOT_READY, agent.GetEncryptCertInfo(u"SubjectCN", &value));
    // Even when the certificate is not ready, the output is a non-null, empty string.
    ASSERT_NE(nullptr, value.Get());
    EXPECT_EQ(0u, value.View().size());
    // The agent also refuses to seal, so nothing of the earlier selection remains.
    EXPECT_EQ(ORVA_E_CERT_NOT_READY, agent.EncryptMsgCMSEnvelope(u"m", u"3DES", &value));
  }
}

TEST_F(EncryptCertSelectionTest, GetEncryptCertInfoAnswersLikeTheSigningInfo) {
  // The serial keeps its 00 octet because 80 has its top bit set. The info text keeps it too, as
  // "0080a1".
  auto alice = Make(KeyAlg::Rsa, "Alice", pkitest::kKeyEncipherment | pkitest::kDigitalSignature, {0x00, 0x80, 0xA1});
  // Both usages and a key in the store make this one certificate a candidate for signing and for
  // encryption alike.
  AddToMy(alice, paxlet::kDefaultSoftwareProvider, "alice-key", AT_KEYEXCHANGE);
  CCryptoAgent agent;
  VARIANT_BOOL bSelected = VARIANT_FALSE;
  ASSERT_EQ(ORVA_OK, agent.SelectEncryptCert(kNone, kNone, kNone, kNone, &bSelected));
  ASSERT_EQ(ORVA_OK, agent.SelectSignCert(kNone, kNone, kNone, kNone, &bSelected));
  // Each type must give the same text from Info as from EncryptInfo. "SUBJECTCN" shows that type
  // names are matched without regard to case.
  for (const char16_t* pwszType : {u"SubjectDN", u"SUBJECTCN", u"SerialNumber", u"IssuerDN", u"CertTimeFrom",
                                   u"CertTimeOut", u"CertType", u"CertContent", u"SubjectKeyId"}) {
    EXPECT_EQ(Info(agent, pwszType), EncryptInfo(agent, pwszType)) << paxlet::Utf16ToUtf8(pwszType);
  }
  EXPECT_EQ(u"0080a1", EncryptInfo(agent, u"SerialNumber"));
  // An empty type and "KeyUsage" are both refused with E_INVALIDARG, which LastError also reports.
  for (const char16_t* pwszType : {u"", u"KeyUsage"}) {
    paxlet::BStr value;
    EXPECT_EQ(E_INVALIDARG, agent.GetEncryptCertInfo(pwszType, &value));
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), agent.LastError());
  }
}

}  // namespace
