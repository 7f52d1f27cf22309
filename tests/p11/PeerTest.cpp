// Real PKCS#11 applications over the module: pkcs11-tool (opensc), p11tool
// through a p11-kit module file (gnutls-bin), OpenSSL's pkcs11 engine, a
// long-lived NSS program that watches the key come and go, and TLS client
// authentication with the key's certificate through NSS and OpenSSL.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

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
  ASSERT_EQ(0, Shell(Tool() + "-l -p " + kUserPin + " --sign -m SHA256-RSA-PKCS --id 63312332 -i " + Path("data.bin") +
                     " -o " + Path("sig.bin")));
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
  ASSERT_EQ(
      0, Shell("OPENSSL_CONF=" + Path("openssl.cnf") + " openssl dgst -sha256 -engine pkcs11 -keyform engine -sign " +
               uri + " -out " + Path("esig.bin") + " " + Path("data.bin")));
  EXPECT_EQ(0, Shell("openssl dgst -sha256 -verify " + Path("pub.pem") + " -signature " + Path("esig.bin") + " " +
                     Path("data.bin")));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A loopback port nobody listens on at the moment.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (s >= 0) close(s);
  return port;
}

// A server program as a child process writing to a log file.
class Server {
 public:
  Server(const std::string& cmd, const std::string& log) : m_log(log) {
    m_pid = fork();
    if (m_pid == 0) {
      execl("/bin/sh", "sh", "-c", ("exec " + cmd + " >" + log + " 2>&1 </dev/null").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Server() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
  // True once the log holds the text, false when the server ends or a minute passes first.
  bool WaitFor(const std::string& text) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (ReadFile(m_log).find(text) != std::string::npos) return true;
      if (m_pid <= 0 || waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = 0;
        return ReadFile(m_log).find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string Log() const { return ReadFile(m_log); }

 private:
  std::string m_log;
  pid_t m_pid = -1;
};

// TLS client authentication with the key's RSA certificate: TLS 1.3 through
// NSS (selfserv/tstclnt) and OpenSSL (s_server/s_client with the pkcs11
// engine), and OpenSSL's default TLS 1.2. Both need an RSA-PSS signature;
// the module's call log shows it was asked for and made on the key.
TEST_F(P11Peers, TlsClientAuthenticationWithTheKeysRsaCertificate) {
  // A CA of the test, a certificate for the key's own public key, a server certificate.
  ASSERT_EQ(0, Shell("cd " + profile.Dir() +
                     " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=TestCA -days 2"
                     " && openssl req -new -newkey rsa:2048 -nodes -keyout stub.key -subj /CN=bidder -out bidder.csr"
                     " && openssl x509 -req -in bidder.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                     " -force_pubkey pub.pem -out bidder.pem -days 2"
                     " && openssl req -x509 -newkey rsa:2048 -nodes -keyout srv.key -out srv.pem"
                     " -subj /CN=localhost -days 2"));
  ASSERT_EQ(0, Shell(OutDir() + "/ukeyctl import-cert k --container c1 --pair sign --cert " + Path("bidder.pem") +
                     " --user-pin " + kUserPin));
  // NSS: the server's database trusts the CA; the client's names the module.
  std::string sdb = "sql:" + Path("sdb"), cdb = "sql:" + Path("cdb");
  ASSERT_EQ(0, Shell("mkdir -p " + Path("sdb") + " " + Path("cdb") + " && certutil -N -d " + sdb +
                     " --empty-password && certutil -N -d " + cdb + " --empty-password"));
  ASSERT_EQ(0, Shell("openssl pkcs12 -export -in " + Path("srv.pem") + " -inkey " + Path("srv.key") +
                     " -name server -passout pass: -out " + Path("srv.p12") + " && pk12util -i " + Path("srv.p12") +
                     " -d " + sdb + " -W ''"));
  ASSERT_EQ(0, Shell("certutil -A -d " + sdb + " -n ca -t CT,, -i " + Path("ca.pem")));
  ASSERT_EQ(0, Shell("certutil -A -d " + cdb + " -n server -t P,, -i " + Path("srv.pem")));
  ASSERT_EQ(0, Shell("modutil -force -dbdir " + cdb + " -add 'ORVA UKEY' -libfile " + ModulePath()));
  std::ofstream(Path("pin.txt")) << kUserPin << "\n";
  std::ofstream(Path("engine.cnf")) << "openssl_conf = init\n[init]\nengines = engines\n[engines]\n"
                                       "pkcs11 = pkcs11\n[pkcs11]\nengine_id = pkcs11\nMODULE_PATH = "
                                    << ModulePath() << "\ninit = 0\n";
  const std::string uri =
      "'pkcs11:token=ORVA%20UKEY;id=%63%31%23%32;type=private;pin-value=" + std::string(kUserPin) + "'";

  struct Row {
    const char* name;
    bool nss;
    const char* version;  // selfserv/tstclnt -V range, or the s_client option
  } rows[] = {
      {"NSS, TLS 1.3", true, "tls1.3:tls1.3"},
      {"OpenSSL, TLS 1.3", false, "-tls1_3"},
      {"OpenSSL, default TLS 1.2", false, "-tls1_2"},
  };
  setenv("ORVA_P11_LOG_CALLS", "1", 1);
  const std::string moduleLog = profile.Dir() + "/p11.log";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::remove(moduleLog.c_str());
    std::string port = std::to_string(FreePort());
    std::string client;
    if (row.nss) {
      // selfserv asks for a client certificate and requires one (-r -r).
      Server server("selfserv -p " + port + " -d " + sdb + " -n server -r -r -v -V " + row.version, Path("server.log"));
      ASSERT_TRUE(server.WaitFor("About to call accept")) << server.Log();
      client = Capture("echo 'GET / HTTP/1.0' | tstclnt -h localhost -p " + port + " -d " + cdb +
                       " -n 'ORVA UKEY:c1' -W " + Path("pin.txt") + " -V " + row.version + " -Q; echo exit=$?");
      EXPECT_NE(std::string::npos, client.find("exit=0")) << client;
      EXPECT_TRUE(server.WaitFor("subject DN: CN=bidder")) << server.Log();
    } else {
      // The page of -www comes only after the handshake, client signature
      // checked (-verify_return_error), and names the client's certificate.
      Server server("openssl s_server -accept " + port + " -cert " + Path("srv.pem") + " -key " + Path("srv.key") +
                        " -CAfile " + Path("ca.pem") + " -Verify 1 -verify_return_error -www",
                    Path("server.log"));
      ASSERT_TRUE(server.WaitFor("ACCEPT")) << server.Log();
      client = Capture("printf 'GET / HTTP/1.0\\r\\n\\r\\n' | OPENSSL_CONF=" + Path("engine.cnf") +
                       " openssl s_client -connect 127.0.0.1:" + port + " " + row.version +
                       " -ign_eof -engine pkcs11 -keyform engine -key " + uri + " -cert " + Path("bidder.pem") +
                       " -CAfile " + Path("srv.pem"));
      EXPECT_NE(std::string::npos, client.find("HTTP/1.0 200 ok")) << client;
      size_t at = client.find("Client certificate");
      EXPECT_NE(std::string::npos, at) << client;
      EXPECT_NE(std::string::npos, client.find("Subject: CN=bidder", at == std::string::npos ? 0 : at)) << client;
    }
    std::string log = ReadFile(moduleLog);
    EXPECT_NE(std::string::npos, log.find("C_SignInit mechanism 0x0000000d---->ErrorCode: 0x00000000")) << log;
    EXPECT_NE(std::string::npos, log.find("C_Sign---->ErrorCode: 0x00000000")) << log;
  }
  unsetenv("ORVA_P11_LOG_CALLS");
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
