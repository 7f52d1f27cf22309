// Signing with the bidder's USB key against signing with a key file, through
// PaxletHost as the browser runs it. One host process signs a 64-character
// text with SignMsgPKCS7 (SHA-256) for four certificates in turn: an SM2 and
// an RSA-2048 certificate whose keys are key files of the software provider,
// and an SM2 and an RSA-2048 certificate whose keys are on a virtual USB key
// reached through the PKCS#11 module (login with the module's PIN marker,
// the PIN given unattended in the environment). The RSA certificates are in
// the personal store, the SM2 ones in their providers' containers.
//
// Each round and algorithm: select the key-file certificate, sign once, then
// N times; select the key's certificate, sign once (the first signature
// after the selection, timed on its own), then N times; select the key-file
// certificate again, sign once, then N times. The figure per signature is
// the CPU time of the host process (every thread, read through its CPU-time
// clock) over the N signatures; the key file's figure is the mean of its two
// runs around the token run. Every signature's answer must carry code 0 and
// the last of each run must verify (VerifyMsgSignaturePKCS7Detached).
//
// Prints a markdown table and one GOAL line per algorithm (token CPU per
// signature at most 2x the key file's, the median of the rounds' ratios).
//
//   bench_token [--signatures N] [--rounds R]
#include <openssl/evp.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HostProcess.h"
#include "SigningProfile.h"
#include "paxlet/Providers.h"
#include "pkitest/Pki.h"

namespace {

const char kMessage[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const char kTokenProvider[] = "Bench Token";
const char kSerial[] = "SN-BENCH-TOKEN";
const char kUserPin[] = "246810";  // six digits: the unattended form is then plain Base64

[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "bench_token: %s\n", text.c_str());
  std::exit(1);
}

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// CPU time (user + system) of every thread the process has run so far.
double ProcessCpu(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) Die("cannot read the host's CPU time");
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) Die("failed: " + command);
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The host's own verification of a detached signature of kMessage (run
// outside the timed signatures).
bool Verifies(HostProcess& host, const std::string& base64) {
  auto answer = host.Request(R"j({"function":"VerifyMsgSignaturePKCS7Detached","params":[")j" + base64 + R"j(",")j" +
                             kMessage + R"j("]})j");
  return answer && AnswerErrorCode(*answer) == 0 && answer->find("\"result\":true") != std::string::npos;
}

struct Certificate {
  const char* pszLabel;
  std::string strSelect;  // the SelectSignCert request
};

std::string SelectRequest(const std::string& subject, const std::string& provider) {
  return R"j({"function":"SelectSignCert","params":[")j" + subject + R"j(","","",")j" + provider + R"j("]})j";
}

const std::string kSign =
    std::string(R"j({"function":"SignMsgPKCS7","params":[")j") + kMessage + R"j(","SHA-256",false]})j";

std::string Sign(HostProcess& host, const char* pszLabel) {
  auto answer = host.Request(kSign);
  if (!answer || AnswerErrorCode(*answer) != 0 || AnswerResult(*answer).empty())
    Die(std::string("signing with the ") + pszLabel +
        " certificate failed: " + answer.value_or("(no answer)").substr(0, 300));
  return AnswerResult(*answer);
}

void Select(HostProcess& host, const Certificate& cert) {
  auto answer = host.Request(cert.strSelect);
  if (!answer || AnswerErrorCode(*answer) != 0 || answer->find("\"result\":true") == std::string::npos)
    Die(std::string("selecting the ") + cert.pszLabel + " certificate failed: " + answer.value_or("(no answer)"));
}

struct Figure {
  double dCpu = 0;  // seconds per signature
  double dWall = 0;
};

// N signatures after the first; CPU and wall time per signature.
Figure SignMany(HostProcess& host, const Certificate& cert, int n) {
  const double dCpu0 = ProcessCpu(host.Pid()), dWall0 = Now();
  std::string last;
  for (int i = 0; i < n; ++i) last = Sign(host, cert.pszLabel);
  Figure f{(ProcessCpu(host.Pid()) - dCpu0) / n, (Now() - dWall0) / n};
  if (!Verifies(host, last))
    Die(std::string("the host does not verify the signature of the ") + cert.pszLabel + " certificate");
  return f;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Ms(double seconds) {
  char sz[32];
  const double ms = seconds * 1000;
  std::snprintf(sz, sizeof sz, ms >= 100 ? "%.0f ms" : ms >= 10 ? "%.1f ms" : "%.2f ms", ms);
  return sz;
}

struct Results {
  std::vector<double> software, softwareWall, token, tokenWall, firstCpu, firstWall, ratio;
};

}  // namespace

int main(int argc, char** argv) {
  int nSignatures = 30, nRounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--signatures") && i + 1 < argc) {
      nSignatures = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
      nRounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--signatures N] [--rounds R]\n", argv[0]);
      return 2;
    }
  }

  // The key-file certificates ("CN=Bench RSA" in the personal store,
  // "CN=Bench SM2" in the "Bench SM2" provider), then the virtual key.
  const std::string home = signbench::MakeProfile();
  const std::string out = PAXLET_OUT_DIR;
  const std::string keys = home + "/ukeys";
  const std::string env = "PAXLET_HOME=" + Quote(home) + " PAXLET_UKEY_DIR=" + Quote(keys) + " ";
  const std::string pin = std::string(" --user-pin ") + kUserPin;
  Run(env + out + "/ukeyctl create bench --serial " + kSerial + " --label bench --so-pin 87654321" + pin +
      " >/dev/null");
  for (const auto& [alg, name] : {std::pair{pkitest::KeyAlg::Sm2, "sm2"}, std::pair{pkitest::KeyAlg::Rsa, "rsa"}}) {
    pkitest::CertSpec certSpec;
    certSpec.alg = alg;
    paxlet::EvpPkeyPtr key = pkitest::GenerateKey(alg);
    certSpec.key = key.get();
    certSpec.subject = {{"CN", std::string("Token ") + (alg == pkitest::KeyAlg::Sm2 ? "SM2" : "RSA")}};
    certSpec.keyUsage = pkitest::kDigitalSignature;
    pkitest::Issued issued = pkitest::IssueSelfSigned(certSpec);
    issued.WriteKeyPem(home + "/" + name + ".key");
    issued.WritePem(home + "/" + name + ".pem");
    Run(env + out + "/ukeyctl import-key bench --container " + name + " --pair sign --key " +
        Quote(home + "/" + name + ".key") + pin + " >/dev/null");
    Run(env + out + "/ukeyctl import-cert bench --container " + name + " --pair sign --cert " +
        Quote(home + "/" + name + ".pem") + pin + " >/dev/null");
    if (alg == pkitest::KeyAlg::Rsa) {
      // An RSA certificate is chosen from the personal store, its key
      // properties naming the token provider and the key's container.
      const paxlet::Bytes der = issued.Der();
      paxlet::CertContextRef context(
          CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
      std::u16string container = paxlet::Utf8ToUtf16(name), provider = paxlet::Utf8ToUtf16(kTokenProvider);
      CRYPT_KEY_PROV_INFO info{&container[0], &provider[0], PROV_RSA_FULL, 0, AT_SIGNATURE};
      paxlet::CertStoreRef store(CertOpenSystemStore(0, u"MY"));
      if (!context || !CertSetCertificateContextProperty(context.Get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info) ||
          !CertAddCertificateContextToStore(store.Get(), context.Get(), CERT_STORE_ADD_NEW, nullptr))
        Die("cannot add the token's RSA certificate to the personal store");
    }
  }
  paxlet::ProviderInfo token;
  token.strName = kTokenProvider;
  token.kind = paxlet::ProviderKind::Token;
  token.dwImpType = 3;  // removable
  token.strModule = out + "/libORVA_UKEY_P11.so";
  token.login = paxlet::TokenLogin::Marker;
  if (paxlet::SaveProvider(token) != S_OK) Die("cannot save the token provider");

  // The unattended PIN: plain Base64 of a PIN whose length is no multiple of 8.
  std::string pinValue(((sizeof kUserPin - 1) + 2) / 3 * 4 + 1, '\0');
  pinValue.resize(
      static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(pinValue.data()),
                                          reinterpret_cast<const unsigned char*>(kUserPin), sizeof kUserPin - 1)));
  HostProcess host({"PAXLET_HOME=" + home, "PAXLET_UKEY_DIR=" + keys, "DISPLAY=", "WAYLAND_DISPLAY=",
                    "PAXLET_TRACE_FLAGS=0", std::string("SNJ_ZZBQ") + kSerial + "=" + pinValue});

  struct Pair {
    const char* pszGoal;
    const char* pszAlg;
    Certificate software, token;
  };
  const Pair pairs[] = {
      {"token-sign-sm2",
       "SM2",
       {"key-file SM2", SelectRequest("CN=Bench SM2", "Bench SM2")},
       {"virtual-key SM2", SelectRequest("CN=Token SM2", kTokenProvider)}},
      {"token-sign-rsa",
       "RSA-2048",
       {"key-file RSA", SelectRequest("CN=Bench RSA", "")},
       {"virtual-key RSA", SelectRequest("CN=Token RSA", "")}},
  };
  Results results[2];
  for (int round = 0; round < nRounds; ++round) {
    for (int p = 0; p < 2; ++p) {
      const Pair& pair = pairs[p];
      Results& r = results[p];
      Select(host, pair.software);
      Sign(host, pair.software.pszLabel);
      const Figure before = SignMany(host, pair.software, nSignatures);

      Select(host, pair.token);
      const double dCpu0 = ProcessCpu(host.Pid()), dWall0 = Now();
      const std::string first = Sign(host, pair.token.pszLabel);
      r.firstCpu.push_back(ProcessCpu(host.Pid()) - dCpu0);
      r.firstWall.push_back(Now() - dWall0);
      if (!Verifies(host, first))
        Die(std::string("the host does not verify the first ") + pair.token.pszLabel + " signature");
      const Figure onToken = SignMany(host, pair.token, nSignatures);

      Select(host, pair.software);
      Sign(host, pair.software.pszLabel);
      const Figure after = SignMany(host, pair.software, nSignatures);

      const double dSoftware = (before.dCpu + after.dCpu) / 2;
      r.software.push_back(dSoftware);
      r.softwareWall.push_back((before.dWall + after.dWall) / 2);
      r.token.push_back(onToken.dCpu);
      r.tokenWall.push_back(onToken.dWall);
      r.ratio.push_back(dSoftware > 0 ? onToken.dCpu / dSoftware : 0);
    }
  }
  if (host.CloseAndWait() != 0) Die("the host did not end cleanly");
  std::system(("rm -rf " + Quote(home)).c_str());

  std::printf(
      "| Certificate (SignMsgPKCS7, 64-character text) | CPU per signature | Wall per signature | "
      "CPU, token / key file |\n");
  std::printf("|---|---:|---:|---:|\n");
  for (int p = 0; p < 2; ++p) {
    const Results& r = results[p];
    std::printf("| %s, key file (software provider) | %s | %s | |\n", pairs[p].pszAlg, Ms(Median(r.software)).c_str(),
                Ms(Median(r.softwareWall)).c_str());
    std::printf("| %s, virtual USB key (PKCS#11 module) | %s | %s | %.2f |\n", pairs[p].pszAlg,
                Ms(Median(r.token)).c_str(), Ms(Median(r.tokenWall)).c_str(), Median(r.ratio));
    std::printf("| %s, virtual USB key, first signature after the selection | %s | %s | |\n", pairs[p].pszAlg,
                Ms(Median(r.firstCpu)).c_str(), Ms(Median(r.firstWall)).c_str());
  }
  std::printf(
      "\nCPU time of the host process (all its threads), %d signatures after the first in each run, the "
      "median of %d round%s; the key file ran before and after the token in each round.\n\n",
      nSignatures, nRounds, nRounds == 1 ? "" : "s");
  for (int p = 0; p < 2; ++p) {
    const double ratio = Median(results[p].ratio);
    std::printf("GOAL %s: %s, CPU per signature %.2f of the key file's (limit <= 2.00)\n", pairs[p].pszGoal,
                ratio > 0 && ratio <= 2.0 ? "met" : "not met", ratio);
  }
  std::printf(
      "GOAL token-first-sign: no limit set, first signature after a selection: SM2 %s CPU, %s wall; RSA %s CPU, "
      "%s wall\n",
      Ms(Median(results[0].firstCpu)).c_str(), Ms(Median(results[0].firstWall)).c_str(),
      Ms(Median(results[1].firstCpu)).c_str(), Ms(Median(results[1].firstWall)).c_str());
  return 0;
}
