// Builds the plug-in's CA chain resources from a test authority made for the
// purpose, at build time: two chain documents (the "RSA Operation" chain,
// resource 104, and the "RSA Test" chain, resource 105) and the two tables
// of withdrawn CA certificates. Every run makes new keys; none is ever
// committed.
//
//   paxlet_make_chains <output folder>
//
// writes <output folder>/ChainResources.cpp (compiled into the plug-in) and,
// for the tests, <output folder>/authority/: the chain documents as files,
// the certificate and key of the RSA Operation intermediate (so a test can
// issue a bidder's certificate under the installed chain) and the withdrawn
// certificates (DER), so a test can plant them before installing.
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "pkitest/Pki.h"

namespace {

using Name = std::vector<std::pair<std::string, std::string>>;

std::string Hex(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

// X.500 text as the certificate filter renders names: most specific first.
std::string DNText(const Name& name) {
  std::string s;
  for (auto it = name.rbegin(); it != name.rend(); ++it) {
    if (!s.empty()) s += ", ";
    s += it->first + "=" + it->second;
  }
  return s;
}

std::string Base64(const std::vector<uint8_t>& data, bool bLines) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  if (!bLines) return out;
  std::string lines;
  for (size_t i = 0; i < out.size(); i += 64) lines += "\n        " + out.substr(i, 64);
  return lines + "\n      ";
}

struct Ca {
  pkitest::Issued issued;
  Name subject;
  Name issuer;
  std::vector<uint8_t> serial;
  std::vector<uint8_t> Der() const { return issued.Der(); }
  std::string Thumbprint() const {
    std::vector<uint8_t> der = Der();
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(der.data(), der.size(), digest);
    return Hex(digest, sizeof digest);
  }
};

pkitest::CertSpec CaSpec(pkitest::KeyAlg alg, const Name& subject, std::vector<uint8_t> serial, EVP_PKEY* key) {
  pkitest::CertSpec certSpec;
  certSpec.alg = alg;
  certSpec.subject = subject;
  certSpec.serial = std::move(serial);
  certSpec.isCa = true;
  certSpec.keyUsage = pkitest::kKeyCertSign | pkitest::kCrlSign;
  certSpec.notAfterOffset = 10LL * 365 * 86400;
  certSpec.key = key;
  return certSpec;
}

Ca Root(pkitest::KeyAlg alg, const std::string& cn, std::vector<uint8_t> serial) {
  Name subject{{"C", "CN"}, {"O", "Paxlet Test Authority"}, {"CN", cn}};
  auto key = pkitest::SharedKey(alg);
  return Ca{pkitest::IssueSelfSigned(CaSpec(alg, subject, serial, key.get())), subject, subject, serial};
}

Ca Intermediate(const Ca& parent, const std::string& cn, std::vector<uint8_t> serial, bool bOwnKey = false) {
  pkitest::KeyAlg alg = EVP_PKEY_is_a(parent.issued.key.get(), "SM2") ? pkitest::KeyAlg::Sm2 : pkitest::KeyAlg::Rsa;
  Name subject{{"C", "CN"}, {"O", "Paxlet Test Authority"}, {"CN", cn}};
  auto key = bOwnKey ? pkitest::GenerateKey(alg) : pkitest::SharedKey(alg);
  pkitest::Issued issued = pkitest::Issue(CaSpec(alg, subject, serial, key.get()), parent.issued);
  return Ca{std::move(issued), subject, parent.subject, serial};
}

// The certificate as a system store keeps it: its SHA-1 thumbprint
// (property 3), then the certificate itself (property 32).
std::vector<uint8_t> SerializedElement(const Ca& ca) {
  std::vector<uint8_t> der = ca.Der();
  std::vector<uint8_t> out;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(der.data(), der.size(), digest);
  put32(3);
  put32(1);
  put32(SHA_DIGEST_LENGTH);
  out.insert(out.end(), digest, digest + SHA_DIGEST_LENGTH);
  put32(32);
  put32(1);
  put32(static_cast<uint32_t>(der.size()));
  out.insert(out.end(), der.begin(), der.end());
  return out;
}

// A PKCS#7 certificate bundle (signed data without signers).
std::vector<uint8_t> Bundle(const std::vector<const Ca*>& certs) {
  PKCS7* p7 = PKCS7_new();
  if (!p7 || !PKCS7_set_type(p7, NID_pkcs7_signed) || !PKCS7_content_new(p7, NID_pkcs7_data))
    throw std::runtime_error("PKCS7");
  for (const Ca* ca : certs)
    if (!PKCS7_add_certificate(p7, ca->issued.cert.get())) throw std::runtime_error("PKCS7_add_certificate");
  unsigned char* der = nullptr;
  int n = i2d_PKCS7(p7, &der);
  PKCS7_free(p7);
  if (n <= 0) throw std::runtime_error("i2d_PKCS7");
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

std::string ChainDocument(const std::string& title, const std::vector<const Ca*>& roots,
                          const std::vector<const Ca*>& bundle) {
  std::ostringstream x;
  x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    << "<!-- " << title << ": generated by paxlet_make_chains for the Paxlet test authority -->\n"
    << "<CertificateChain>\n  <RootCACertificate>\n";
  for (const Ca* root : roots) {
    x << "    <Certificate SerialNum=\"" << Hex(root->serial.data(), root->serial.size()) << "\" SubjectDN=\""
      << DNText(root->subject) << "\">\n"
      << "      <ImportPath>SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates</ImportPath>\n"
      << "      <EntryPoint>" << root->Thumbprint() << "</EntryPoint>\n"
      << "      <Content>" << Base64(SerializedElement(*root), true) << "</Content>\n"
      << "    </Certificate>\n";
  }
  x << "  </RootCACertificate>\n  <P7bContent>" << Base64(Bundle(bundle), true) << "</P7bContent>\n"
    << "</CertificateChain>\n";
  return x.str();
}

std::string CArray(const std::string& bytes) {
  std::ostringstream x;
  for (size_t i = 0; i < bytes.size(); ++i) {
    x << static_cast<int>(static_cast<unsigned char>(bytes[i])) << ',';
    if (i % 24 == 23) x << '\n';
  }
  return x.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string AsText(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// One withdrawn-table row as C++ text.
std::string Row(const Ca& ca, bool bRoot) {
  std::ostringstream x;
  x << "    {" << (bRoot ? "true" : "false") << ", u\"" << DNText(ca.issuer) << "\", u\""
    << (bRoot ? ca.Thumbprint() : std::string()) << "\", u\"" << Hex(ca.serial.data(), ca.serial.size()) << "\", u\""
    << DNText(ca.subject) << "\"},\n";
  return x.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: paxlet_make_chains <output folder>\n";
    return 2;
  }
  const std::string out = argv[1];
  const std::string authority = out + "/authority";
  ::mkdir(out.c_str(), 0755);
  ::mkdir(authority.c_str(), 0755);
  try {
    using pkitest::KeyAlg;
    // The RSA Operation chain (104): three roots, two intermediates.
    Ca opRoot1 = Root(KeyAlg::Rsa, "Paxlet Test Operation Root A", {0x10, 0x41});
    Ca opRoot2 = Root(KeyAlg::Rsa, "Paxlet Test Operation Root B", {0x10, 0x42});
    Ca opRoot3 = Root(KeyAlg::Sm2, "Paxlet Test Operation SM2 Root", {0x10, 0x43});
    Ca opCa = Intermediate(opRoot1, "Paxlet Test Operation CA", {0x20, 0x41}, true);
    Ca opSm2Ca = Intermediate(opRoot3, "Paxlet Test Operation SM2 CA", {0x20, 0x43});
    // The RSA Test chain (105).
    Ca tsRoot1 = Root(KeyAlg::Rsa, "Paxlet Test Lab Root A", {0x30, 0x41});
    Ca tsRoot2 = Root(KeyAlg::Rsa, "Paxlet Test Lab Root B", {0x30, 0x42});
    Ca tsRoot3 = Root(KeyAlg::Sm2, "Paxlet Test Lab SM2 Root", {0x30, 0x43});
    Ca tsCa = Intermediate(tsRoot1, "Paxlet Test Lab CA", {0x40, 0x41});

    std::string doc104 =
        ChainDocument("RSA Operation chain", {&opRoot1, &opRoot2, &opRoot3}, {&opRoot1, &opCa, &opRoot3, &opSm2Ca});
    std::string doc105 = ChainDocument("RSA Test chain", {&tsRoot1, &tsRoot2, &tsRoot3}, {&tsRoot1, &tsCa});

    // Withdrawn CA certificates: RSA rows I R I R I R I I R, SM2 rows
    // I I R I R I I R. Each intermediate hangs below the root of its table
    // that precedes or follows it.
    std::vector<Ca> rsaRoots, sm2Roots;
    for (int i = 0; i < 4; ++i)
      rsaRoots.push_back(Root(KeyAlg::Rsa, std::string("Paxlet Withdrawn RSA Root ") + char('P' + i),
                              {0x50, static_cast<uint8_t>(0x01 + i)}));
    for (int i = 0; i < 3; ++i)
      sm2Roots.push_back(Root(KeyAlg::Sm2, std::string("Paxlet Withdrawn SM2 Root ") + char('P' + i),
                              {0x60, static_cast<uint8_t>(0x01 + i)}));
    std::vector<Ca> rsaCas, sm2Cas;
    for (int i = 0; i < 5; ++i)
      rsaCas.push_back(Intermediate(rsaRoots[static_cast<size_t>(i % 4)],
                                    std::string("Paxlet Withdrawn RSA CA ") + char('P' + i),
                                    {0x0A, 0x0B, 0x0C, static_cast<uint8_t>(0x0D + i)}));
    for (int i = 0; i < 5; ++i)
      sm2Cas.push_back(Intermediate(sm2Roots[static_cast<size_t>(i % 3)],
                                    std::string("Paxlet Withdrawn SM2 CA ") + char('P' + i),
                                    {0x7A, static_cast<uint8_t>(0x01 + i)}));

    std::string rows[2];
    const char* patterns[2] = {"IRIRIRIIR", "IIRIRIIR"};
    std::vector<Ca>* roots[2] = {&rsaRoots, &sm2Roots};
    std::vector<Ca>* cas[2] = {&rsaCas, &sm2Cas};
    const char* stems[2] = {"rsa", "sm2"};
    for (int t = 0; t < 2; ++t) {
      size_t nRoot = 0, nCa = 0;
      for (const char* p = patterns[t]; *p; ++p) {
        bool bRoot = *p == 'R';
        const Ca& ca = bRoot ? (*roots[t])[nRoot++] : (*cas[t])[nCa++];
        rows[t] += Row(ca, bRoot);
        WriteFile(authority + "/withdrawn-" + stems[t] + "-" + std::to_string(p - patterns[t]) +
                      (bRoot ? "-root" : "-ca") + ".cer",
                  AsText(ca.Der()));
      }
    }

    WriteFile(authority + "/chain-104.xml", doc104);
    WriteFile(authority + "/chain-105.xml", doc105);
    WriteFile(authority + "/operation-ca.pem", opCa.issued.Pem());
    opCa.issued.WriteKeyPem(authority + "/operation-ca.key");
    WriteFile(authority + "/operation-root.pem", opRoot1.issued.Pem());

    std::ostringstream src;
    src << "// Generated by paxlet_make_chains; do not edit.\n#include \"ChainResources.h\"\n\nnamespace {\n"
        << "const uint8_t kChain104[] = {\n"
        << CArray(doc104) << "};\n"
        << "const uint8_t kChain105[] = {\n"
        << CArray(doc105) << "};\n}  // namespace\n\n"
        << "const MODULE_RESOURCE g_ModuleResources[] = {\n"
        << "    {\"CERTIFICATE\", 104, kChain104, sizeof kChain104},\n"
        << "    {\"CERTIFICATE\", 105, kChain105, sizeof kChain105},\n};\n"
        << "const size_t g_nModuleResources = 2;\n\n"
        << "const DISCARD_CERT_ENTRY g_RSADiscardCerts[9] = {\n"
        << rows[0] << "};\n"
        << "const DISCARD_CERT_ENTRY g_SM2DiscardCerts[8] = {\n"
        << rows[1] << "};\n";
    WriteFile(out + "/ChainResources.cpp", src.str());
  } catch (const std::exception& e) {
    std::cerr << "paxlet_make_chains: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
