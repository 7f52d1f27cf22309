// Real PKCS#11 applications over the module: pkcs11-tool (opensc), p11tool
// through a p11-kit module file (gnutls-bin), OpenSSL's pkcs11 engine, and a
// long-lived NSS program that watches the key come and go.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "P11Fixture.h"
#include "testsupport/Process.h"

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

#ifdef NSS_KEY_WATCHER
// The watcher (NssKeyWatcher.cpp) as a child process: one command line in,
// one answer line out.
class Watcher {
 public:
  Watcher(const std::string& db, const std::string& module) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(NSS_KEY_WATCHER, NSS_KEY_WATCHER, db.c_str(), module.c_str(), kUserPin, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_toChild = in[1];
    m_fromChild = out[0];
  }
  ~Watcher() {
    if (m_toChild >= 0) close(m_toChild);
    if (m_pid > 0 && Exit() < 0) kill(m_pid, SIGKILL);
    if (m_fromChild >= 0) close(m_fromChild);
  }
  // The next answer line; empty when none comes within the time given.
  std::string Line(int nSeconds = 60) {
    std::string line;
    char c;
    while (true) {
      pollfd p{m_fromChild, POLLIN, 0};
      if (poll(&p, 1, nSeconds * 1000) <= 0 || read(m_fromChild, &c, 1) != 1) return std::string();
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
  std::string Ask(const std::string& cmd) {
    std::string text = cmd + "\n";
    if (write(m_toChild, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::string();
    return Line();
  }
  // Ends the watcher and returns its exit status (-1 if it does not end).
  int Exit() {
    if (m_pid <= 0) return m_status;
    if (m_toChild >= 0) {
      Ask("quit");
      close(m_toChild);
      m_toChild = -1;
    }
    int status = 0;
    if (!testsupport::WaitForExit(m_pid, &status, std::chrono::seconds(30))) return -1;
    m_pid = 0;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_status;
  }

 private:
  pid_t m_pid = -1;
  int m_toChild = -1, m_fromChild = -1;
  int m_status = -1;
};

// NSS registered through modutil and started with no key: it sees the key
// plugged in later, loses it when pulled, and signs again once it is back.
TEST_F(P11Peers, NssSeesAKeyPluggedPulledAndPluggedBack) {
  std::string db = "sql:" + Path("nssdb");
  ASSERT_EQ(0, Shell("mkdir -p " + Path("nssdb") + " && certutil -N -d " + db + " --empty-password"));
  ASSERT_EQ(0, Shell("modutil -force -dbdir " + db + " -add 'ORVA UKEY' -libfile " + ModulePath()));
  std::string listed = Capture("modutil -dbdir " + db + " -list 'ORVA UKEY'");
  ASSERT_NE(std::string::npos, listed.find(ModulePath())) << listed;
  ASSERT_EQ(0, Shell(OutDir() + "/ukeyctl unplug k"));
  const std::string hash = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  ASSERT_EQ(0, Shell("echo " + hash + " | xxd -r -p > " + Path("hash.bin")));
  auto verified = [&](const std::string& answer, const char* file) {
    if (answer.rfind("signed ", 0) != 0) return false;
    std::string sig = Path(file);
    return Shell("echo " + answer.substr(7) + " | xxd -r -p > " + sig) == 0 &&
           Shell("openssl pkeyutl -verify -pubin -inkey " + Path("pub.pem") + " -in " + Path("hash.bin") +
                 " -sigfile " + sig) == 0;
  };

  Watcher nss(db, "ORVA UKEY");
  ASSERT_EQ("ready 4", nss.Line());
  EXPECT_EQ("absent", nss.Ask("wait-absent 1"));
  EXPECT_EQ("error no token", nss.Ask("sign " + hash));

  struct Step {
    const char* what;
    const char* ukeyctl;  // run before the question
    const char* wait;
    std::string expected;
    bool bSigns;
  } steps[] = {
      {"plugged after start", "plug", "wait-present 30", "present SN-PEER", true},
      {"pulled", "unplug", "wait-absent 30", "absent", false},
      {"plugged back", "plug", "wait-present 30", "present SN-PEER", true},
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(0, Shell(OutDir() + "/ukeyctl " + step.ukeyctl + " k"));
    ASSERT_EQ(step.expected, nss.Ask(step.wait));
    std::string answer = nss.Ask("sign " + hash);
    if (step.bSigns) {
      EXPECT_TRUE(verified(answer, ("nss-sig" + std::to_string(n++) + ".bin").c_str())) << answer;
    } else {
      EXPECT_EQ("error no token", answer);
    }
  }
  EXPECT_EQ(0, nss.Exit());
}
#endif

}  // namespace
