// What was found in the software providers' containers is used again only
// while their stamp stays the same: every way the key folders or the
// provider list can change must move it, and nothing that cannot be watched
// may get a stamp at all.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "Fixture.h"
#include "paxlet/Profile.h"
#include "paxlet/Providers.h"

namespace {

// kProvider holds the "alpha" container from SetUp. kSpare starts with no key folder, which one
// case relies on.
const char kProvider[] = "Bidder Keys";
const char kSpare[] = "Spare Keys";

class ContainersStampTest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    for (const char* name : {kProvider, kSpare}) {
      paxlet::ProviderInfo info;
      info.strName = name;
      ASSERT_EQ(S_OK, paxlet::SaveProvider(info));
    }
    // Both pairs are SM2 with key-encipherment usage. Only m_pair is imported at first; the cases
    // use m_other to add or replace.
    m_pair = Sm2Pair("Alpha");
    m_other = Sm2Pair("Other");
    Import(kProvider, "alpha", m_pair);
  }

  static pkitest::Issued Sm2Pair(const std::string& cn) {
    pkitest::CertSpec certSpec;
    certSpec.alg = pkitest::KeyAlg::Sm2;
    certSpec.keyUsage = pkitest::kKeyEncipherment;
    certSpec.subject = {{"CN", cn}};
    return pkitest::IssueSelfSigned(certSpec);
  }

  // Imports the pair as the exchange key with its certificate. An ASSERT inside this void helper
  // returns only from the helper.
  static void Import(const std::string& provider, const std::string& container, const pkitest::Issued& pair) {
    const paxlet::Bytes der = pair.Der();
    ASSERT_EQ(S_OK, paxlet::ImportKeyPair(provider, container, AT_KEYEXCHANGE, pair.key.get(), &der, true));
  }

  // Builds a key folder path such as <root>/keys/<provider>/<container>, with each name passed
  // through EncodePathComponent. The cases use it to edit files directly, bypassing the library.
  static std::string Folder(const std::string& provider, const std::string& container = "") {
    std::string folder = paxlet::ProfileRoot() + "/keys/" + paxlet::EncodePathComponent(provider);
    return container.empty() ? folder : folder + "/" + paxlet::EncodePathComponent(container);
  }

  // Writes over a file in place (same inode), as an editor that truncates does.
  static void WriteInPlace(const std::string& path, const paxlet::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // Stamps exactly the two fixture providers, in this order.
  static uint64_t Stamp() { return paxlet::ContainersStamp({kProvider, kSpare}); }

  pkitest::Issued m_pair, m_other;
};

TEST_F(ContainersStampTest, EveryChangeOfTheKeyFoldersOrTheListMovesTheStamp) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  std::string other = pkitest::MakeTempDir("paxlet-stores");
  // The cases run in order and build on each other. "delta" is made before a certificate is
  // written into it, and "beta" is imported first and deleted later. The keys folder is rebuilt
  // after "alpha" was renamed to "gamma".
  const Case cases[] = {
      {"a key pair imported into a new container", [&] { Import(kProvider, "beta", m_other); }},
      {"a container's certificate replaced",
       [&] {
         const paxlet::Bytes der = m_other.Der();
         ASSERT_EQ(S_OK, paxlet::SetContainerCertificate(kProvider, "alpha", AT_KEYEXCHANGE, &der));
       }},
      {"a certificate rewritten in place",
       [&] { WriteInPlace(Folder(kProvider, "alpha") + "/exchange.cer", m_pair.Der()); }},
      {"a key file's mode changed",
       [] { ASSERT_EQ(0, chmod((Folder(kProvider, "alpha") + "/exchange.pem").c_str(), 0400)); }},
      {"a container renamed",
       [] { ASSERT_EQ(0, std::rename(Folder(kProvider, "alpha").c_str(), Folder(kProvider, "gamma").c_str())); }},
      {"a container folder made by hand", [] { ASSERT_EQ(0, mkdir(Folder(kProvider, "delta").c_str(), 0700)); }},
      {"a certificate written into the folder made since",
       [&] { WriteInPlace(Folder(kProvider, "delta") + "/exchange.cer", m_pair.Der()); }},
      {"a key pair in the other provider, whose folder is new", [&] { Import(kSpare, "one", m_other); }},
      {"a certificate rewritten in that provider's new container",
       [&] { WriteInPlace(Folder(kSpare, "one") + "/exchange.cer", m_pair.Der()); }},
      {"a key pair deleted", [] { ASSERT_EQ(S_OK, paxlet::DeleteKeyPair(kProvider, "beta", AT_KEYEXCHANGE)); }},
      {"providers.ini changed",
       [] {
         paxlet::ProviderInfo info;
         info.strName = "Third Keys";
         ASSERT_EQ(S_OK, paxlet::SaveProvider(info));
       }},
      {"the keys folder removed and made again",
       [&] {
         ASSERT_EQ(0, std::system(("rm -rf '" + paxlet::ProfileRoot() + "/keys'").c_str()));
         Import(kProvider, "alpha", m_pair);
       }},
      {"another profile",
       [&] {
         // Points the profile at a fresh directory and builds the same provider and container
         // there, so only the profile root differs.
         setenv("PAXLET_HOME", other.c_str(), 1);
         paxlet::ProviderInfo info;
         info.strName = kProvider;
         ASSERT_EQ(S_OK, paxlet::SaveProvider(info));
         Import(kProvider, "alpha", m_pair);
       }},
      {"back to the first profile", [&] { setenv("PAXLET_HOME", m_home.c_str(), 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Zero means no stamp, so every state reached here must be watchable. Taking the stamp twice
    // proves it is stable when nothing changed, so any difference afterwards comes from change().
    const uint64_t before = Stamp();
    ASSERT_NE(0u, before);
    ASSERT_EQ(before, Stamp()) << "nothing changed";
    c.change();
    const uint64_t after = Stamp();
    EXPECT_NE(0u, after);
    EXPECT_NE(before, after);
  }
  // Restores the first profile and removes the temporary one.
  setenv("PAXLET_HOME", m_home.c_str(), 1);
  std::system(("rm -rf '" + other + "'").c_str());
}

TEST_F(ContainersStampTest, NoStampForTokensOrMissingFolders) {
  paxlet::ProviderInfo token;
  token.strName = "Bidder Token";
  token.kind = paxlet::ProviderKind::Token;
  token.strModule = "/nonexistent/libtoken.so";
  ASSERT_EQ(S_OK, paxlet::SaveProvider(token));
  // A token provider in the list makes the whole stamp zero, even beside a software provider. An
  // unknown name contributes nothing and still leaves a stamp.
  EXPECT_EQ(0u, paxlet::ContainersStamp({kProvider, "Bidder Token"})) << "a token can be pulled unseen";
  EXPECT_NE(0u, paxlet::ContainersStamp({kProvider, "Not Installed"})) << "an unknown name holds nothing";

  // With the keys folder gone there is nothing to watch, so the stamp must be zero.
  ASSERT_EQ(0, std::system(("rm -rf '" + m_home + "/keys'").c_str()));
  EXPECT_EQ(0u, Stamp()) << "no key folders to watch";
}

}  // namespace
