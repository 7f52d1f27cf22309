// A virtual USB key behind the token provider: the signing selection keeps
// one session and one login on the key, through PaxletHost and with two
// agents in one process. The key counts the PINs compared against its user
// PIN (user.checks in its pins.conf), so each test sees how often the agent
// logged in.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "CryptoAgent.h"
#include "HostProcess.h"
#include "SigningFixture.h"
#include "paxlet/OpenSslPtr.h"
#include "paxlet/Providers.h"

namespace {

constexpr char kProvider[] = "Paxlet UKey SM2";
constexpr char kSelect[] = R"j({"function":"SelectSignCert","params":["CN=Li Si","","","Paxlet UKey SM2"]})j";
// SCARD_W_CARD_NOT_AUTHENTICATED: the key is not logged in and no PIN is known.
constexpr char kNotAuthenticated[] = "\"errorcode\":-2146434961";

std::string SignRequest(const std::string& message) {
  return R"j({"function":"SignMsgPKCS7","params":[")j" + message + R"j(","SHA-256",false]})j";
}

// The signature value of a detached SM2 SignedData: its last element, the
// encryptedDigest OCTET STRING holding SEQUENCE { r, s }, as r || s.
std::string RawSignature(const std::string& der) {
  for (size_t p = der.size() >= 2 ? der.size() - 2 : 0; p > 0; --p) {
    if (static_cast<uint8_t>(der[p]) != 0x04 || p + 2 + static_cast<uint8_t>(der[p + 1]) != der.size()) continue;
    // Octets of r or s may look like the header too: only a value that
    // parses whole is the signature.
    const unsigned char* q = reinterpret_cast<const unsigned char*>(der.data()) + p + 2;
    ossl::EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(der.size() - p - 2)));
    if (!sig || q != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) continue;
    std::string raw(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(&raw[0]), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(&raw[32]), 32);
    return raw;
  }
  return {};
}

class TokenSessionTest : public SigningTest {
 protected:
  void SetUp() override {
    SigningTest::SetUp();
    pkitest::CertSpec certSpec;
    certSpec.alg = pkitest::KeyAlg::Sm2;
    certSpec.subject = {{"C", "CN"}, {"O", "Signing Test"}, {"CN", "Li Si"}};
    certSpec.keyUsage = pkitest::kDigitalSignature;
    m_signer = pkitest::IssueSelfSigned(certSpec);
    m_signer.WriteKeyPem(m_home + "/sm2.key");
    m_signer.WritePem(m_home + "/sm2.pem");
  }

  std::string Ukeyctl(const std::string& args) const {
    return "PAXLET_HOME='" + m_home + "' PAXLET_UKEY_DIR='" + m_home + "/ukeys' " + PAXLET_OUT_DIR + "/ukeyctl " +
           args + " >/dev/null";
  }

  // A key (folder name) with the signer's pair in container c1.
  void MakeKey(const std::string& name, const std::string& serial, const std::string& pin) {
    const std::string withPin = " --user-pin " + pin;
    ASSERT_EQ(0, signtest::Run(Ukeyctl("create " + name + " --serial " + serial + " --so-pin 87654321" + withPin)));
    ASSERT_EQ(0, signtest::Run(Ukeyctl("import-key " + name + " --container c1 --pair sign --key '" + m_home +
                                       "/sm2.key'" + withPin)));
    ASSERT_EQ(0, signtest::Run(Ukeyctl("import-cert " + name + " --container c1 --pair sign --cert '" + m_home +
                                       "/sm2.pem'" + withPin)));
  }

  void AddProvider(paxlet::TokenLogin login) {
    paxlet::ProviderInfo info;
    info.strName = kProvider;
    info.kind = paxlet::ProviderKind::Token;
    info.dwImpType = 3;  // removable
    info.strModule = std::string(PAXLET_OUT_DIR) + "/libORVA_UKEY_P11.so";
    info.login = login;
    ASSERT_EQ(S_OK, paxlet::SaveProvider(info));
  }

  std::vector<std::string> HostEnv() const {
    return {"PAXLET_HOME=" + m_home, "PAXLET_UKEY_DIR=" + m_home + "/ukeys", "ORVA_P11_LOG=" + m_home + "/p11.log",
            "DISPLAY=", "WAYLAND_DISPLAY="};
  }

  // A value of the key's user PIN record (plugged or pulled), 0 when absent.
  uint64_t PinValue(const std::string& name, const std::string& field) const {
    for (const char* folder : {"/ukeys/", "/ukeys.unplugged/"}) {
      std::ifstream in(m_home + folder + name + "/pins.conf");
      std::string line;
      while (std::getline(in, line))
        if (line.rfind("user." + field + "=", 0) == 0) return std::stoull(line.substr(field.size() + 6));
    }
    return 0;
  }
  uint64_t Checks(const std::string& name) const { return PinValue(name, "checks"); }

  // Signs message through the host and checks the signature with OpenSSL.
  void SignAndVerify(HostProcess& host, const std::string& message) {
    auto answer = host.Request(SignRequest(message));
    ASSERT_TRUE(answer);
    const std::string signature = AnswerResult(*answer);
    ASSERT_FALSE(signature.empty()) << *answer;
    EXPECT_TRUE(signtest::OpenSslSm2Verify(m_signer.key.get(), message,
                                           RawSignature(signtest::Unbase64(signtest::U16(signature)))))
        << message;
  }

  // Points this process's own token module at the test's keys.
  void UseKeysInProcess() {
    setenv("PAXLET_UKEY_DIR", (m_home + "/ukeys").c_str(), 1);
    setenv("ORVA_P11_LOG", (m_home + "/p11.log").c_str(), 1);
  }

  void Select(CCryptoAgent& agent) {
    const std::u16string provider = signtest::U16(kProvider);
    VARIANT_BOOL bSelected = VARIANT_FALSE;
    ASSERT_EQ(ORVA_OK, agent.SelectSignCert(u"CN=Li Si", u"", u"", provider.c_str(), &bSelected));
    ASSERT_EQ(VARIANT_TRUE, bSelected);
  }

  // A signature of message by the agent's selection that OpenSSL verifies.
  bool Signs(CCryptoAgent& agent, const std::string& message) {
    paxlet::BStr signature;
    HRESULT hr = agent.SignMsgPKCS7(signtest::U16(message).c_str(), u"SHA-256", VARIANT_FALSE, &signature);
    if (FAILED(hr) || !signature.Get()) return false;
    return signtest::OpenSslSm2Verify(m_signer.key.get(), message,
                                      RawSignature(signtest::Unbase64(std::u16string(signature.View()))));
  }

  pkitest::Issued m_signer;
};

// A selection logs in once, at its first signature (here with the module's
// unattended PIN), however many signatures follow; a new selection logs in
// again.
TEST_F(TokenSessionTest, HostLogsInOncePerSelection) {
  MakeKey("k", "SN-ONCE", "123456");
  AddProvider(paxlet::TokenLogin::Marker);
  const uint64_t before = Checks("k");
  std::vector<std::string> env = HostEnv();
  env.push_back("SNJ_ZZBQSN-ONCE=MTIzNDU2");  // "123456": a PIN of no multiple of 8 octets travels as Base64
  HostProcess host(env);
  auto answer = host.Request(kSelect);
  ASSERT_TRUE(answer);
  ASSERT_NE(std::string::npos, answer->find("\"result\":true")) << *answer;
  for (int i = 0; i < 20; ++i) SignAndVerify(host, "tender file " + std::to_string(i));
  EXPECT_EQ(before + 1, Checks("k"));

  answer = host.Request(kSelect);
  ASSERT_TRUE(answer);
  ASSERT_NE(std::string::npos, answer->find("\"result\":true")) << *answer;
  SignAndVerify(host, "after selecting again");
  SignAndVerify(host, "and once more");
  EXPECT_EQ(before + 2, Checks("k"));
  EXPECT_EQ(0, host.CloseAndWait());
}

// The seal reader shares the module with the signing selection's session:
// reading the seal between signatures neither fails on a module already
// initialised nor finalises it under the session.
TEST_F(TokenSessionTest, HostReadsTheSealBetweenSignatures) {
  MakeKey("k", "SN-SEAL", "123456");
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(200, 'p');
  pkitest::WriteFile(m_home + "/seal.png", png);
  ASSERT_EQ(0, signtest::Run(Ukeyctl("seal k --image '" + m_home +
                                     "/seal.png' --user Bidder --org Org --desc Desc --subject-dn CN=Bidder "
                                     "--user-pin 123456")));
  AddProvider(paxlet::TokenLogin::Marker);
  const uint64_t before = Checks("k");
  std::vector<std::string> env = HostEnv();
  env.push_back("SNJ_ZZBQSN-SEAL=MTIzNDU2");
  HostProcess host(env);
  auto answer = host.Request(kSelect);
  ASSERT_TRUE(answer);
  ASSERT_NE(std::string::npos, answer->find("\"result\":true")) << *answer;
  SignAndVerify(host, "before the seal");
  SignAndVerify(host, "before the seal, again");
  EXPECT_EQ(before + 1, Checks("k"));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    answer = host.Request(R"j({"function":"GetSealImage","params":["libORVA_UKEY_P11.so"]})j");
    ASSERT_TRUE(answer);
    EXPECT_EQ(png, signtest::Unbase64(signtest::U16(AnswerResult(*answer)))) << *answer;
    SignAndVerify(host, "after the seal " + std::to_string(i));
  }
  EXPECT_EQ(0, host.CloseAndWait());
}

// The key pulled between two signatures: that signature and a PIN given
// then fail as they always did (SCARD_E_NO_SMARTCARD), and once the key is
// back the kept PIN logs it in once more. A key put in its place whose PIN
// differs costs the kept PIN one try, and no more.
TEST_F(TokenSessionTest, HostSurvivesAPulledKeyAndDropsAWrongKeptPin) {
  MakeKey("k", "SN-PULL", "12345678");
  AddProvider(paxlet::TokenLogin::Auto);
  const uint64_t before = Checks("k");
  HostProcess host(HostEnv());
  auto answer = host.Request(kSelect);
  ASSERT_TRUE(answer);
  ASSERT_NE(std::string::npos, answer->find("\"result\":true")) << *answer;
  answer = host.Request(R"j({"function":"ValidatePin","params":["12345678"]})j");
  ASSERT_TRUE(answer);
  ASSERT_NE(std::string::npos, answer->find("\"result\":true")) << *answer;
  SignAndVerify(host, "first");
  SignAndVerify(host, "second");
  EXPECT_EQ(before + 1, Checks("k"));

  ASSERT_EQ(0, signtest::Run(Ukeyctl("unplug k")));
  answer = host.Request(R"j({"function":"ValidatePin","params":["12345678"]})j");
  ASSERT_TRUE(answer);
  EXPECT_NE(std::string::npos, answer->find("\"errorcode\":-2146435060")) << *answer;
  answer = host.Request(SignRequest("pulled"));
  ASSERT_TRUE(answer);
  EXPECT_NE(std::string::npos, answer->find("\"errorcode\":-2146435060")) << *answer;
  ASSERT_EQ(0, signtest::Run(Ukeyctl("plug k")));
  SignAndVerify(host, "back");
  SignAndVerify(host, "back again");
  EXPECT_EQ(before + 2, Checks("k"));

  // The same serial number, another PIN.
  ASSERT_EQ(0, signtest::Run(Ukeyctl("unplug k")));
  MakeKey("k2", "SN-PULL", "87651234");
  const uint64_t before2 = Checks("k2");
  const uint64_t left = PinValue("k2", "left");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    answer = host.Request(SignRequest("other key"));
    ASSERT_TRUE(answer);
    EXPECT_NE(std::string::npos, answer->find(kNotAuthenticated)) << *answer;
    EXPECT_EQ(before2 + 1, Checks("k2"));
    EXPECT_EQ(left - 1, PinValue("k2", "left"));
  }
  EXPECT_EQ(0, host.CloseAndWait());
}

// Two agents of one process (two plug-in instances) selecting the same key:
// the token's login is the process's, and it lasts while either selection
// holds the key. Replacing or ending one selection logs the other out
// neither way round.
TEST_F(TokenSessionTest, TwoAgentsKeepTheirLoginsApart) {
  MakeKey("k", "SN-TWO", "12345678");
  AddProvider(paxlet::TokenLogin::Auto);
  UseKeysInProcess();
  const uint64_t before = Checks("k");
  auto a = std::make_unique<CCryptoAgent>();
  auto b = std::make_unique<CCryptoAgent>();
  Select(*a);
  VARIANT_BOOL bValid = VARIANT_FALSE;
  ASSERT_EQ(ORVA_OK, a->ValidatePin(u"12345678", &bValid));
  ASSERT_EQ(VARIANT_TRUE, bValid);
  Select(*b);
  EXPECT_TRUE(Signs(*a, "a 1"));
  Select(*b);  // b lets go of its selection and takes a new one
  EXPECT_TRUE(Signs(*a, "a 2"));
  b.reset();  // b ends
  EXPECT_TRUE(Signs(*a, "a 3"));

  b = std::make_unique<CCryptoAgent>();
  Select(*b);
  a.reset();  // a, whose PIN logged the key in, ends
  EXPECT_TRUE(Signs(*b, "b 1"));
  EXPECT_EQ(before + 1, Checks("k"));

  // With the last selection gone the key is logged out.
  Select(*b);
  b.reset();
  CCryptoAgent c;
  Select(c);
  EXPECT_FALSE(Signs(c, "c 1"));
  EXPECT_EQ(static_cast<DWORD>(SCARD_W_CARD_NOT_AUTHENTICATED), c.LastError());
}

// Two agents sign at once from two threads over the one session of their
// key; every signature verifies, and the key is logged in once.
TEST_F(TokenSessionTest, AgentsSignFromTwoThreadsAtOnce) {
  MakeKey("k", "SN-THREADS", "12345678");
  AddProvider(paxlet::TokenLogin::Auto);
  UseKeysInProcess();
  const uint64_t before = Checks("k");
  CCryptoAgent agents[2];
  Select(agents[0]);
  VARIANT_BOOL bValid = VARIANT_FALSE;
  ASSERT_EQ(ORVA_OK, agents[0].ValidatePin(u"12345678", &bValid));
  ASSERT_EQ(VARIANT_TRUE, bValid);
  Select(agents[1]);
  int verified[2] = {0, 0};
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      for (int i = 0; i < 10; ++i)
        if (Signs(agents[t], "thread " + std::to_string(t) + " message " + std::to_string(i))) ++verified[t];
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(10, verified[0]);
  EXPECT_EQ(10, verified[1]);
  EXPECT_EQ(before + 1, Checks("k"));
}

}  // namespace
