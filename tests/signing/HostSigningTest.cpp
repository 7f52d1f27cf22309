// The whole road through PaxletHost: select the one RSA certificate, sign a
// message, verify it, and read the codes a page sees.
#include "HostProcess.h"
#include "SigningFixture.h"
#include "paxlet/Providers.h"

namespace {

// Selects the single RSA certificate with empty filters and signs "abc". The signature is checked
// by openssl, then by the host against the right and a changed message. The same is done for a
// file, and the call with a true third parameter must be refused.
TEST_F(SigningTest, HostSignsAndVerifiesAMessage) {
  AddRsaSigner();
  HostProcess host({"PAXLET_HOME=" + m_home});
  auto answer = host.Request(R"j({"function":"SelectSignCert","params":["","","",""]})j");
  ASSERT_TRUE(answer);
  // Success is read by searching the JSON answer for the code, not by parsing it.
  ASSERT_NE(std::string::npos, answer->find("\"errorcode\":0")) << *answer;

  answer = host.Request(R"j({"function":"SignMsgPKCS7","params":["abc","SHA-256",false]})j");
  ASSERT_TRUE(answer);
  const std::string signature = AnswerResult(*answer);
  ASSERT_FALSE(signature.empty()) << *answer;
  const std::string path = WriteData("abc.txt", "abc");
  // The result text goes through U16 and Unbase64 to the DER that openssl reads.
  pkitest::WriteFile(m_home + "/sig.der", signtest::Unbase64(signtest::U16(signature)));
  // -noverify skips the certificate chain, so openssl checks only the signature over the file
  // holding "abc". -binary keeps the content bytes unchanged.
  EXPECT_EQ(0, signtest::Run("openssl cms -verify -binary -inform DER -in '" + m_home + "/sig.der' -content '" + path +
                             "' -noverify -out /dev/null 2>/dev/null"));

  answer =
      host.Request(R"j({"function":"VerifyMsgSignaturePKCS7Detached","params":[")j" + signature + R"j(","abc"]})j");
  ASSERT_TRUE(answer);
  EXPECT_NE(std::string::npos, answer->find("\"result\":true")) << *answer;
  answer =
      host.Request(R"j({"function":"VerifyMsgSignaturePKCS7Detached","params":[")j" + signature + R"j(","abd"]})j");
  ASSERT_TRUE(answer);
  EXPECT_NE(std::string::npos, answer->find("\"errorcode\":-2146893818")) << *answer;  // NTE_BAD_SIGNATURE

  answer = host.Request(R"j({"function":"SignFilePKCS7Detached","params":[")j" + path + R"j(","SHA-256"]})j");
  ASSERT_TRUE(answer);
  const std::string fileSignature = AnswerResult(*answer);
  ASSERT_FALSE(fileSignature.empty()) << *answer;
  answer = host.Request(R"j({"function":"VerifyFileSignaturePKCS7Detached","params":[")j" + fileSignature + R"j(",")j" +
                        path + R"j("]})j");
  ASSERT_TRUE(answer);
  EXPECT_NE(std::string::npos, answer->find("\"result\":true")) << *answer;

  // Identical to the earlier signing request except that the third parameter is true.
  answer = host.Request(R"j({"function":"SignMsgPKCS7","params":["abc","SHA-256",true]})j");
  ASSERT_TRUE(answer);
  EXPECT_NE(std::string::npos, answer->find("\"errorcode\":-2147024809")) << *answer;  // E_INVALIDARG
  // Zero means the host ended normally after its input closed.
  EXPECT_EQ(0, host.CloseAndWait());
}

// A virtual USB key whose SM2 signing key needs the user PIN, reached through
// a token provider that logs in only with a PIN given to it (login=auto).
// Every provider context finalises the module, which ends the key's login;
// the PIN a page gave once must still serve its next signatures.
TEST_F(SigningTest, HostKeepsTheValidatedPinForTheNextSignatures) {
  // The build directory holding the ukeyctl tool and the token module.
  const std::string out = PAXLET_OUT_DIR;
  // Prefixed to each ukeyctl command so it works on the same key store the host later opens.
  const std::string env = "PAXLET_HOME='" + m_home + "' PAXLET_UKEY_DIR='" + m_home + "/ukeys' ";
  pkitest::CertSpec certSpec;
  certSpec.alg = pkitest::KeyAlg::Sm2;
  certSpec.subject = {{"C", "CN"}, {"O", "Signing Test"}, {"CN", "Li Si"}};
  certSpec.keyUsage = pkitest::kDigitalSignature;
  pkitest::Issued issued = pkitest::IssueSelfSigned(certSpec);
  issued.WriteKeyPem(m_home + "/sm2.key");
  issued.WritePem(m_home + "/sm2.pem");
  const std::string pin = " --user-pin 12345678";
  // Creates key k with an SO PIN and the user PIN, then imports the SM2 key and certificate as the
  // sign pair of container c1.
  ASSERT_EQ(0, signtest::Run(env + out + "/ukeyctl create k --serial SN-PIN --so-pin 87654321" + pin + " >/dev/null"));
  ASSERT_EQ(0, signtest::Run(env + out + "/ukeyctl import-key k --container c1 --pair sign --key '" + m_home +
                             "/sm2.key'" + pin + " >/dev/null"));
  ASSERT_EQ(0, signtest::Run(env + out + "/ukeyctl import-cert k --container c1 --pair sign --cert '" + m_home +
                             "/sm2.pem'" + pin + " >/dev/null"));
  paxlet::ProviderInfo info;
  info.strName = "Paxlet UKey SM2";
  info.kind = paxlet::ProviderKind::Token;
  info.dwImpType = 3;  // removable
  info.strModule = out + "/libORVA_UKEY_P11.so";
  // With Auto, the provider logs in only with a PIN it has been given.
  info.login = paxlet::TokenLogin::Auto;
  ASSERT_EQ(S_OK, paxlet::SaveProvider(info));

  // The display variables are cleared, and the module logs its calls to p11.log.
  HostProcess host({"PAXLET_HOME=" + m_home, "PAXLET_UKEY_DIR=" + m_home + "/ukeys",
                    "ORVA_P11_LOG=" + m_home + "/p11.log", "DISPLAY=", "WAYLAND_DISPLAY="});
  // Filters by subject and names the registered provider in the fourth parameter.
  const std::string select = R"j({"function":"SelectSignCert","params":["CN=Li Si","","","Paxlet UKey SM2"]})j";
  const std::string sign = R"j({"function":"SignMsgPKCS7","params":["abc","SHA-256",false]})j";
  auto answer = host.Request(select);
  ASSERT_TRUE(answer);
  ASSERT_NE(std::string::npos, answer->find("\"result\":true")) << *answer;
  answer = host.Request(R"j({"function":"ValidatePin","params":["12345678"]})j");
  ASSERT_TRUE(answer);
  ASSERT_NE(std::string::npos, answer->find("\"result\":true")) << *answer;
  // The second round runs after the first round's contexts have finalised the module. Its success
  // shows the host logs in again with the PIN it kept.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    answer = host.Request(sign);
    ASSERT_TRUE(answer);
    const std::string signature = AnswerResult(*answer);
    ASSERT_FALSE(signature.empty()) << *answer;
    answer =
        host.Request(R"j({"function":"VerifyMsgSignaturePKCS7Detached","params":[")j" + signature + R"j(","abc"]})j");
    ASSERT_TRUE(answer);
    EXPECT_NE(std::string::npos, answer->find("\"result\":true")) << *answer;
  }
  // Selecting again lets go of the certificate and of its PIN: the key is
  // not logged in any more (SCARD_W_CARD_NOT_AUTHENTICATED).
  answer = host.Request(select);
  ASSERT_TRUE(answer);
  ASSERT_NE(std::string::npos, answer->find("\"result\":true")) << *answer;
  answer = host.Request(sign);
  ASSERT_TRUE(answer);
  EXPECT_NE(std::string::npos, answer->find("\"errorcode\":-2146434961")) << *answer;
  EXPECT_EQ(0, host.CloseAndWait());
}

}  // namespace
