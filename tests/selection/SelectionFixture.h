// A throw-away profile with signing certificates, and a chooser that stands
// in for the user.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CertificateDialogs.h"
#include "CryptoAgent.h"
#include "Fixture.h"

// Records what it was shown and answers as told: pick a row (by the order
// the store lists it) or cancel.
class FakeChooser : public ICertificateChooser {
 public:
  int nCalls = 0;
  int nPick = 0;  // -1: cancel
  std::vector<std::u16string> vecShownSubjects;
  SelectCertificateDialogParams stLastParams{};

  int Run(const SelectCertificateDialogParams* pParams, PCCERT_CONTEXT* ppCert, HRESULT* pnError) override {
    ++nCalls;
    stLastParams = *pParams;
    vecShownSubjects.clear();
    CertContextList vecCerts;
    EXPECT_EQ(ORVA_OK, ExtractCertificatesFromStore(pParams->hCertStore, vecCerts));
    for (const auto& cert : vecCerts) {
      WCHAR* pwsz = nullptr;
      EXPECT_EQ(ORVA_OK, GetCertSubject(cert.Get(), &pwsz, nullptr, CERT_X500_NAME_STR));
      vecShownSubjects.emplace_back(pwsz);
      delete[] pwsz;
    }
    if (nPick < 0 || nPick >= static_cast<int>(vecCerts.size())) {
      *pnError = SELECTION_E_USER_CANCELED_POSITIVE;
      return 2;
    }
    *ppCert = CertDuplicateCertificateContext(vecCerts[nPick].Get());
    *pnError = 0;
    return 1;
  }
};

class SelectionTest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    m_pPrevious = SetCertificateChooser(&m_chooser);
  }
  void TearDown() override {
    SetCertificateChooser(m_pPrevious);
    ProfileTest::TearDown();
  }

  // An RSA signing certificate in "MY" with its key in the software provider.
  pkitest::Issued AddSigner(const std::string& strCN, std::vector<uint8_t> serial = {0x01},
                            int nKeyUsage = pkitest::kDigitalSignature) {
    pkitest::CertSpec certSpec;
    certSpec.subject = {{"C", "CN"}, {"O", "Selection Test"}, {"CN", strCN}};
    certSpec.serial = std::move(serial);
    certSpec.keyUsage = nKeyUsage;
    certSpec.key = nullptr;
    pkitest::Issued issued = pkitest::IssueSelfSigned(certSpec);
    AddToMy(issued, paxlet::kDefaultSoftwareProvider, "c-" + strCN + std::to_string(m_nContainers++), AT_SIGNATURE);
    return issued;
  }

  // Registers the provider and adds a signing certificate to "MY" whose key
  // lives there (imported here only for a software provider).
  void AddOnProvider(const paxlet::ProviderInfo& info, const std::string& strCN, const std::string& strContainer,
                     DWORD dwKeySpec) {
    ASSERT_EQ(S_OK, paxlet::SaveProvider(info));
    pkitest::CertSpec certSpec;
    certSpec.subject = {{"CN", strCN}};
    certSpec.keyUsage = pkitest::kDigitalSignature;
    AddToMy(pkitest::IssueSelfSigned(certSpec), info.strName, strContainer, dwKeySpec,
            info.kind == paxlet::ProviderKind::Software);
  }

  // Answers GetSignCertInfo, failing the test on an error.
  std::u16string Info(CCryptoAgent& agent, const char16_t* pwszType) {
    paxlet::BStr value;
    EXPECT_EQ(ORVA_OK, agent.GetSignCertInfo(pwszType, &value)) << paxlet::Utf16ToUtf8(pwszType);
    return std::u16string(value.View());
  }

  FakeChooser m_chooser;
  ICertificateChooser* m_pPrevious = nullptr;
  int m_nContainers = 0;
};
