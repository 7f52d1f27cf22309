// Real PKCS#11 applications over the module: pkcs11-tool (opensc), p11tool
// through a p11-kit module file (gnutls-bin), OpenSSL's pkcs11 engine.
#include <unistd.h>

#include <fstream>

#include "P11Fixture.h"

using namespace p11test;

namespace {

class P11Peers : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef PAXLET_SANITIZED
    GTEST_SKIP() << "programs built without the sanitizers cannot load a sanitizer-built module";
#endif
    ASSERT_TRUE(profile.CreateKey("k", "SN-PEER"));
    ASSERT_TRUE(profile.GenKey("k", "c1", "rsa2048", "sign"));
    ASSERT_EQ(0, Shell("head -c 1024 /dev/urandom > " + Path("data.bin")));
    ASSERT_EQ(0, Shell(OutDir() + "/ukeyctl pubkey k --container c1 --pair sign > " + Path("pub.pem")));
  }
  std::string Path(const std::string& f) const { return profile.Dir() + "/" + f; }
  std::string Tool() const { return "pkcs11-tool --module " + ModulePath() + " "; }
  TempProfile profile;
};

TEST_F(P11Peers, Pkcs11ToolListsSignsAndGenerates) {
  std::string slots = Capture(Tool() + "-L");
  EXPECT_NE(std::string::npos, slots.find("token label        : ORVA UKEY"));
  EXPECT_NE(std::string::npos, slots.find("serial num         : SN-PEER"));
  EXPECT_NE(std::string::npos, Capture(Tool() + "-M").find("SHA256-RSA-PKCS"));
  ASSERT_EQ(0, Shell(Tool() + "-l -p " + kUserPin + " --sign -m SHA256-RSA-PKCS --id 63312332 -i " +
                   Path("data.bin") + " -o " + Path("sig.bin")));
  EXPECT_EQ(0, Shell("openssl dgst -sha256 -verify " + Path("pub.pem") + " -signature " + Path("sig.bin") + " " +
                   Path("data.bin")));
  ASSERT_EQ(0, Shell(Tool() + "-l -p " + kUserPin + " --keypairgen --key-type rsa:1024 --label gen --id 4711"));
  std::string objects = Capture(Tool() + "-l -p " + kUserPin + " -O");
  EXPECT_NE(std::string::npos, objects.find("label:      gen"));
  ASSERT_EQ(0, Shell("echo -n 'bid 42' > " + Path("d.txt")));
  ASSERT_EQ(0, Shell(Tool() + "-l -p " + kUserPin + " --write-object " + Path("d.txt") +
                   " --type data --label note --application-label bids"));
  EXPECT_NE(std::string::npos, Capture(Tool() + "--read-object --type data --label note").find("\nbid 42"));
  std::string test = Capture(Tool() + "-l -p " + kUserPin + " --test");
  EXPECT_NE(std::string::npos, test.find("No errors")) << test;
  EXPECT_NE(std::string::npos, Capture(Tool() + "-l -p 000000 -O").find("CKR_PIN_INCORRECT"));
}

TEST_F(P11Peers, Pkcs11ToolUnwrapsAKeyWrappedWithRawRsa) {
  // OpenSSL wraps a 16-byte AES key with the exchange pair's public key, no
  // padding: the block holds the key at its end and zeros before it.
  ASSERT_TRUE(profile.GenKey("k", "x", "rsa2048", "exchange"));
  ASSERT_EQ(0, Shell(OutDir() + "/ukeyctl pubkey k --container x --pair exchange > " + Path("xpub.pem")));
  ASSERT_EQ(0, Shell("{ head -c 240 /dev/zero; head -c 16 /dev/urandom; } > " + Path("block.bin")));
  ASSERT_EQ(0, Shell("openssl pkeyutl -encrypt -pubin -inkey " + Path("xpub.pem") +
                     " -pkeyopt rsa_padding_mode:none -in " + Path("block.bin") + " -out " + Path("wrapped.bin")));
  std::string out = Capture(Tool() + "-l -p " + kUserPin + " --unwrap -m RSA-X-509 --id 78 -i " + Path("wrapped.bin") +
                            " --key-type AES:16 --application-id 6b31");
  EXPECT_NE(std::string::npos, out.find("AES length 16")) << out;
}

TEST_F(P11Peers, P11toolFindsTheTokenThroughAModuleFile) {
  // p11-kit reads user module files from ~/.config/pkcs11/modules.
  std::string home = Path("home-p11kit");
  ASSERT_EQ(0, Shell("mkdir -p " + home + "/.config/pkcs11/modules"));
  std::ofstream(home + "/.config/pkcs11/modules/orva-ukey.module") << "module: " << ModulePath() << "\n";
  // p11-kit ignores user configuration in programs run as root; there the
  // module is named to p11tool directly.
  std::string p11tool = getuid() == 0 ? "p11tool --provider " + ModulePath() : "HOME=" + home + " p11tool";
  std::string tokens = Capture(p11tool + " --list-tokens");
  EXPECT_NE(std::string::npos, tokens.find("ORVA UKEY")) << tokens;
  EXPECT_NE(std::string::npos, tokens.find("Manufacturer: Movra")) << tokens;
  std::string objects = Capture(p11tool + " --list-all 'pkcs11:token=ORVA%20UKEY'");
  EXPECT_NE(std::string::npos, objects.find("Type: Public key (RSA-2048)")) << objects;
}

TEST_F(P11Peers, OpenSslEngineSignsWithAKeyOnTheKey) {
  std::ofstream(Path("openssl.cnf")) << "openssl_conf = init\n[init]\nengines = engines\n[engines]\n"
                                        "pkcs11 = pkcs11\n[pkcs11]\nengine_id = pkcs11\nMODULE_PATH = "
                                     << ModulePath() << "\ninit = 0\n";
  std::string uri = "'pkcs11:token=ORVA%20UKEY;id=%63%31%23%32;type=private;pin-value=" + std::string(kUserPin) + "'";
  ASSERT_EQ(0, Shell("OPENSSL_CONF=" + Path("openssl.cnf") + " openssl dgst -sha256 -engine pkcs11 -keyform engine -sign " +
                   uri + " -out " + Path("esig.bin") + " " + Path("data.bin")));
  EXPECT_EQ(0, Shell("openssl dgst -sha256 -verify " + Path("pub.pem") + " -signature " + Path("esig.bin") + " " +
                   Path("data.bin")));
}

}  // namespace
