// The whole road through PaxletHost: select the one RSA certificate, sign a
// message, verify it, and read the codes a page sees.
#include "HostProcess.h"
#include "SigningFixture.h"

namespace {

std::string ResultText(const std::string& answer) {
  const std::string key = "\"result\":\"";
  const size_t nStart = answer.find(key);
  if (nStart == std::string::npos) return {};
  const size_t nEnd = answer.find('"', nStart + key.size());
  return answer.substr(nStart + key.size(), nEnd - nStart - key.size());
}

TEST_F(SigningTest, HostSignsAndVerifiesAMessage) {
  AddRsaSigner();
  HostProcess host({"PAXLET_HOME=" + m_home});
  auto answer = host.Request(R"j({"function":"SelectSignCert","params":["","","",""]})j");
  ASSERT_TRUE(answer);
  ASSERT_NE(std::string::npos, answer->find("\"errorcode\":0")) << *answer;

  answer = host.Request(R"j({"function":"SignMsgPKCS7","params":["abc","SHA-256",false]})j");
  ASSERT_TRUE(answer);
  const std::string signature = ResultText(*answer);
  ASSERT_FALSE(signature.empty()) << *answer;
  const std::string path = WriteData("abc.txt", "abc");
  pkitest::WriteFile(m_home + "/sig.der", signtest::Unbase64(signtest::U16(signature)));
  EXPECT_EQ(0, signtest::Run("openssl cms -verify -binary -inform DER -in '" + m_home + "/sig.der' -content '" + path +
                             "' -noverify -out /dev/null 2>/dev/null"));

  answer = host.Request(R"j({"function":"VerifyMsgSignaturePKCS7Detached","params":[")j" + signature +
                        R"j(","abc"]})j");
  ASSERT_TRUE(answer);
  EXPECT_NE(std::string::npos, answer->find("\"result\":true")) << *answer;
  answer = host.Request(R"j({"function":"VerifyMsgSignaturePKCS7Detached","params":[")j" + signature +
                        R"j(","abd"]})j");
  ASSERT_TRUE(answer);
  EXPECT_NE(std::string::npos, answer->find("\"errorcode\":-2146893818")) << *answer;  // NTE_BAD_SIGNATURE

  answer = host.Request(R"j({"function":"SignFilePKCS7Detached","params":[")j" + path + R"j(","SHA-256"]})j");
  ASSERT_TRUE(answer);
  const std::string fileSignature = ResultText(*answer);
  ASSERT_FALSE(fileSignature.empty()) << *answer;
  answer = host.Request(R"j({"function":"VerifyFileSignaturePKCS7Detached","params":[")j" + fileSignature + R"j(",")j" +
                        path + R"j("]})j");
  ASSERT_TRUE(answer);
  EXPECT_NE(std::string::npos, answer->find("\"result\":true")) << *answer;

  answer = host.Request(R"j({"function":"SignMsgPKCS7","params":["abc","SHA-256",true]})j");
  ASSERT_TRUE(answer);
  EXPECT_NE(std::string::npos, answer->find("\"errorcode\":-2147024809")) << *answer;  // E_INVALIDARG
  EXPECT_EQ(0, host.CloseAndWait());
}

}  // namespace
