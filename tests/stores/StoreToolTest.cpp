// paxlet-store run as users run it: several processes at once on one profile,
// and processes killed half-way.
#include <fcntl.h>
#include <ftw.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "Fixture.h"
#include "paxlet/Profile.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Every path below root whose name holds ".tmp" (a temporary file of ours).
std::vector<std::string> g_found;
std::vector<std::string> TemporariesBelow(const std::string& root) {
  g_found.clear();
  nftw(
      root.c_str(),
      [](const char* path, const struct stat*, int, struct FTW* ftw) {
        if (std::string(path + ftw->base).find(".tmp") != std::string::npos) g_found.push_back(path);
        return 0;
      },
      16, FTW_PHYS);
  return g_found;
}

class StoreToolTest : public ProfileTest {
 protected:
  static std::string Tool() { return std::string(PAXLET_OUT_DIR) + "/paxlet-store"; }

  // A certificate with a key of its own (the fixture's default key is shared).
  pkitest::Issued NewPair(const std::string& cn) {
    paxlet::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    EXPECT_TRUE(key);
    pkitest::CertSpec request;
    request.subject = {{"CN", cn}};
    request.key = key.get();
    pkitest::Issued issued = pkitest::IssueSelfSigned(request);
    issued.WritePem(m_home + "/" + cn + ".pem");
    issued.WriteKeyPem(m_home + "/" + cn + ".key");
    return issued;
  }

  // Starts paxlet-store with the current environment; its standard error
  // goes to errFile. With a gate, the child waits until the gate's write end
  // is closed everywhere, so several children start at the same moment.
  pid_t Start(const std::vector<std::string>& args, const std::string& errFile, const int* gate = nullptr) {
    pid_t pid = fork();
    if (pid == 0) {
      int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null = open("/dev/null", O_WRONLY);
      dup2(err, 2);
      dup2(null, 1);
      if (gate) {
        close(gate[1]);
        char c;
        while (read(gate[0], &c, 1) > 0) {
        }
      }
      std::vector<char*> argv{const_cast<char*>("paxlet-store")};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(Tool().c_str(), argv.data());
      _exit(127);
    }
    return pid;
  }
  // The exit code, or 128 + the signal that ended it.
  static int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int Run(const std::vector<std::string>& args, std::string& err) {
    std::string file = m_home + "/run.err";
    int code = Wait(Start(args, file));
    err = ReadText(file);
    return code;
  }

  // A fresh profile for one trial; the tool run by Start uses it too.
  std::string NewProfile(const std::string& name) {
    std::string home = m_home + "/" + name;
    setenv("PAXLET_HOME", home.c_str(), 1);
    return home;
  }

  // The certificates of the MY store with the container of their key.
  static std::vector<std::pair<paxlet::X509Ptr, std::string>> MyCertificates() {
    std::vector<std::pair<paxlet::X509Ptr, std::string>> out;
    paxlet::CertStoreRef store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                                             CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"MY"));
    PCCERT_CONTEXT p = nullptr;
    while (store && (p = CertEnumCertificatesInStore(store.Get(), p)) != nullptr) {
      const unsigned char* der = p->pbCertEncoded;
      paxlet::X509Ptr x(d2i_X509(nullptr, &der, p->cbCertEncoded));
      std::string container;
      DWORD cb = 0;
      if (CertGetCertificateContextProperty(p, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb)) {
        std::vector<uint8_t> buffer(cb);
        CertGetCertificateContextProperty(p, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &cb);
        container = paxlet::Utf16ToUtf8(reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data())->pwszContainerName);
      }
      out.emplace_back(std::move(x), container);
    }
    return out;
  }

  static paxlet::EvpPkeyPtr ContainerKey(const std::string& home, const std::string& container) {
    std::string path = home + "/keys/Paxlet Software Provider/" + container + "/exchange.pem";
    paxlet::EvpPkeyPtr key;
    if (FILE* f = fopen(path.c_str(), "r")) {
      key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
      fclose(f);
    }
    return key;
  }

  // The store holds exactly one certificate, linked to the container, whose
  // key is the certificate's own.
  static void ExpectOneConsistentPair(const std::string& home, const std::string& container,
                                      const std::string& context) {
    auto certs = MyCertificates();
    ASSERT_EQ(1u, certs.size()) << context;
    EXPECT_EQ(container, certs[0].second) << context;
    paxlet::EvpPkeyPtr key = ContainerKey(home, container);
    ASSERT_TRUE(key) << context;
    EXPECT_EQ(1, X509_check_private_key(certs[0].first.get(), key.get()))
        << context << ": the container's key is not the certificate's";
  }
};

TEST_F(StoreToolTest, ConcurrentImportsIntoOneContainerStoreOneKeyPair) {
  // Different certificates with different keys, all into container "shared":
  // one import wins, the others are refused, and the one certificate in the
  // store points at its own key.
  const int kProcs = 4, kTrials = 8;
  std::vector<std::string> names;
  for (int i = 0; i < kProcs; ++i) {
    names.push_back("user" + std::to_string(i));
    NewPair(names.back());
  }
  for (int trial = 0; trial < kTrials; ++trial) {
    std::string home = NewProfile("t" + std::to_string(trial));
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    std::vector<pid_t> pids;
    for (const std::string& n : names)
      pids.push_back(Start(
          {"import", "--cert", m_home + "/" + n + ".pem", "--key", m_home + "/" + n + ".key", "--container", "shared"},
          m_home + "/" + n + ".err", gate));
    close(gate[0]);
    close(gate[1]);
    int winners = 0;
    for (size_t i = 0; i < pids.size(); ++i) {
      int code = Wait(pids[i]);
      std::string err = ReadText(m_home + "/" + names[i] + ".err");
      if (code == 0) {
        ++winners;
        continue;
      }
      EXPECT_EQ(1, code) << err;
      EXPECT_NE(std::string::npos, err.find("already holds another exchange key")) << err;
    }
    EXPECT_EQ(1, winners) << "trial " << trial;
    ExpectOneConsistentPair(home, "shared", "trial " + std::to_string(trial));
  }
}

TEST_F(StoreToolTest, ParallelImportsOfOneCertificateLeaveOneConsistentEntry) {
  // One certificate imported at once by several processes, each naming its
  // own container: one import wins, the others are told the certificate is
  // there and take their key away again, and the store's entry points at the
  // winner's container.
  const int kProcs = 4, kTrials = 6;
  NewPair("bob");
  for (int trial = 0; trial < kTrials; ++trial) {
    std::string home = NewProfile("o" + std::to_string(trial));
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcs; ++i)
      pids.push_back(Start({"import", "--cert", m_home + "/bob.pem", "--key", m_home + "/bob.key", "--container",
                            "c" + std::to_string(i)},
                           m_home + "/o" + std::to_string(i) + ".err", gate));
    close(gate[0]);
    close(gate[1]);
    std::vector<std::string> winners;
    for (int i = 0; i < kProcs; ++i) {
      int code = Wait(pids[i]);
      std::string err = ReadText(m_home + "/o" + std::to_string(i) + ".err");
      if (code == 0) {
        winners.push_back("c" + std::to_string(i));
        continue;
      }
      EXPECT_EQ(1, code) << err;
      EXPECT_TRUE(err.find("already in the store") != std::string::npos ||
                  err.find("cannot add the certificate to the store") != std::string::npos)
          << err;
      EXPECT_FALSE(ContainerKey(home, "c" + std::to_string(i))) << "a refused import kept its key";
    }
    ASSERT_EQ(1u, winners.size()) << "trial " << trial;
    ExpectOneConsistentPair(home, winners[0], "trial " + std::to_string(trial));
  }
}

TEST_F(StoreToolTest, ParallelProviderAddsKeepEveryEntry) {
  const int kProcs = 20, kTrials = 3;
  for (int trial = 0; trial < kTrials; ++trial) {
    NewProfile("p" + std::to_string(trial));
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcs; ++i)
      pids.push_back(Start({"provider", "add", "--name", "Soft " + std::to_string(i), "--kind", "software"},
                           m_home + "/add" + std::to_string(i) + ".err", gate));
    close(gate[0]);
    close(gate[1]);
    for (int i = 0; i < kProcs; ++i)
      EXPECT_EQ(0, Wait(pids[i])) << ReadText(m_home + "/add" + std::to_string(i) + ".err");
    std::vector<std::string> warnings;
    std::vector<paxlet::ProviderInfo> list = paxlet::InstalledProviders(&warnings);
    EXPECT_TRUE(warnings.empty());
    for (int i = 0; i < kProcs; ++i) {
      std::string name = "Soft " + std::to_string(i);
      EXPECT_TRUE(
          std::any_of(list.begin(), list.end(), [&](const paxlet::ProviderInfo& p) { return p.strName == name; }))
          << name << " was lost in trial " << trial;
    }
  }
}

TEST_F(StoreToolTest, KilledImportCanBeRunAgain) {
  // An import killed at any point is finished by running it once more: the
  // key it may have stored is its own and taken as it is. Half the kills land
  // at random times, the others as soon as the key file appears (before the
  // certificate reaches the store).
  NewPair("alice");
  const std::vector<std::string> args{"import",      "--cert", m_home + "/alice.pem", "--key", m_home + "/alice.key",
                                      "--container", "alice"};
  std::string err;
  NewProfile("calibrate");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(0, Run(args, err)) << err;
  auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  std::mt19937 rng(std::random_device{}());
  const int kTrials = 24;
  int keyWithoutCertificate = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    std::string home = NewProfile("k" + std::to_string(trial));
    std::string keyFile = home + "/keys/Paxlet Software Provider/alice/exchange.pem";
    pid_t pid = Start(args, m_home + "/killed.err");
    if (trial % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % (full + 1)));
    } else {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!Exists(keyFile) && std::chrono::steady_clock::now() < deadline) {
      }
    }
    kill(pid, SIGKILL);
    Wait(pid);
    bool stored = !MyCertificates().empty();
    if (!stored && Exists(keyFile)) ++keyWithoutCertificate;
    int code = Run(args, err);
    if (stored) {
      EXPECT_EQ(1, code) << err;
      EXPECT_NE(std::string::npos, err.find("already in the store")) << err;
    } else {
      EXPECT_EQ(0, code) << "trial " << trial << ": " << err;
    }
    ExpectOneConsistentPair(home, "alice", "trial " + std::to_string(trial));
    for (const std::string& path : TemporariesBelow(home)) ADD_FAILURE() << path << " stayed (trial " << trial << ")";
  }
  // The state the fault needs must have come up, or the loop proved nothing.
  EXPECT_GT(keyWithoutCertificate, 0);
}

TEST_F(StoreToolTest, ImportIntoAHeldContainerTable) {
  // One key pair in container "c"; each row imports into it again.
  pkitest::Issued first = NewPair("first");
  pkitest::Issued other = NewPair("other");
  // The same key pair under a second certificate.
  pkitest::CertSpec request;
  request.subject = {{"CN", "renewed"}};
  request.serial = {0x02};
  request.key = first.key.get();
  pkitest::Issued renewed = pkitest::IssueSelfSigned(request);
  renewed.WritePem(m_home + "/renewed.pem");
  renewed.WriteKeyPem(m_home + "/renewed.key");
  struct Row {
    const char* cert;
    int code;
    const char* message;
  } rows[] = {
      {"first", 1, "already in the store"},                // the same import again
      {"other", 1, "already holds another exchange key"},  // a different key is refused
      {"renewed", 0, "imported"},                          // same key, new certificate
  };
  for (const Row& row : rows) {
    std::string home = NewProfile(std::string("h-") + row.cert);
    std::string err;
    ASSERT_EQ(0,
              Run({"import", "--cert", m_home + "/first.pem", "--key", m_home + "/first.key", "--container", "c"}, err))
        << err;
    std::string c = row.cert;
    pid_t pid =
        Start({"import", "--cert", m_home + "/" + c + ".pem", "--key", m_home + "/" + c + ".key", "--container", "c"},
              m_home + "/row.err");
    int code = Wait(pid);
    err = ReadText(m_home + "/row.err");
    EXPECT_EQ(row.code, code) << c << ": " << err;
    if (row.code != 0) {
      EXPECT_NE(std::string::npos, err.find(row.message)) << c << ": " << err;
    }
    // Whatever happened, the container keeps the first key and every
    // certificate in the store belongs to it.
    paxlet::EvpPkeyPtr key = ContainerKey(home, "c");
    ASSERT_TRUE(key) << c;
    EXPECT_EQ(1, EVP_PKEY_eq(key.get(), first.key.get())) << c;
    for (auto& cert : MyCertificates()) EXPECT_EQ(1, X509_check_private_key(cert.first.get(), key.get())) << c;
    EXPECT_EQ(row.code == 0 ? 2u : 1u, MyCertificates().size()) << c;
  }
}

}  // namespace
