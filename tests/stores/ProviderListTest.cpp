// The provider list is read from providers.ini at every acquisition and kept
// between reads: each way the file can change must show in the next list.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "Fixture.h"
#include "paxlet/Providers.h"

namespace {

class ProviderListTest : public ProfileTest {
 public:
  // The provider list file inside the current profile.
  std::string Ini() const { return m_home + "/providers.ini"; }

  static bool Listed(const std::string& name) {
    // Each call is a fresh acquisition, so it must notice any change to the file made since the
    // previous call.
    auto list = paxlet::InstalledProviders();
    return std::any_of(list.begin(), list.end(), [&](const paxlet::ProviderInfo& p) { return p.strName == name; });
  }

  static paxlet::ProviderInfo Software(const std::string& name) {
    // Only the name is set; every other field keeps its default.
    paxlet::ProviderInfo info;
    info.strName = name;
    return info;
  }

  // Writes the file in place (same inode), as an editor that truncates does.
  void WriteInPlace(const std::string& text) const {
    // Truncating rewrites the existing file rather than replacing it by rename as SaveProvider
    // does. This exercises change detection when the file's identity stays the same.
    std::ofstream out(Ini(), std::ios::trunc);
    out << text;
  }
};

TEST_F(ProviderListTest, EveryChangeOfTheFileShowsInTheNextList) {
  ASSERT_EQ(S_OK, paxlet::SaveProvider(Software("Bidder One")));
  ASSERT_TRUE(Listed("Bidder One"));  // read and kept

  struct Case {
    const char* what;
    std::function<void(ProviderListTest&)> change;
    const char* listed;
    const char* gone;
  };
  // The cases run in order, and each starts from the state the previous one left. After Two is
  // saved the list is {One, Two}. The in-place rewrite swaps in {Six, Ten}, whose names have the
  // same lengths, so only the content reveals the change. Removal empties the list, and a rewrite
  // after removal brings back One alone.
  const Case cases[] = {
      {"another provider saved (atomic rename)",
       [](ProviderListTest&) { ASSERT_EQ(S_OK, paxlet::SaveProvider(Software("Bidder Two"))); }, "Bidder Two", nullptr},
      {"rewritten in place with a name of the same length",
       [](ProviderListTest& t) {
         t.WriteInPlace(paxlet::FormatProvidersIni({Software("Bidder Six"), Software("Bidder Ten")}));
       },
       "Bidder Six", "Bidder Two"},
      {"removed", [](ProviderListTest& t) { ASSERT_EQ(0, unlink(t.Ini().c_str())); }, nullptr, "Bidder Six"},
      {"written again after removal",
       [](ProviderListTest& t) { t.WriteInPlace(paxlet::FormatProvidersIni({Software("Bidder One")})); }, "Bidder One",
       "Bidder Ten"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case that produced it.
    SCOPED_TRACE(c.what);
    c.change(*this);
    if (c.listed != nullptr) EXPECT_TRUE(Listed(c.listed));
    if (c.gone != nullptr) EXPECT_FALSE(Listed(c.gone));
  }
}

TEST_F(ProviderListTest, AnotherProfileHasItsOwnList) {
  ASSERT_EQ(S_OK, paxlet::SaveProvider(Software("Bidder One")));
  ASSERT_TRUE(Listed("Bidder One"));
  std::string other = pkitest::MakeTempDir("paxlet-stores");
  // A new, empty profile. The list kept for the first profile must not be served for it.
  setenv("PAXLET_HOME", other.c_str(), 1);
  EXPECT_FALSE(Listed("Bidder One"));
  // The home is restored before cleanup so that TearDown removes the test's own profile and the
  // next check reads the first file again.
  setenv("PAXLET_HOME", m_home.c_str(), 1);
  EXPECT_TRUE(Listed("Bidder One"));
  std::system(("rm -rf '" + other + "'").c_str());
}

}  // namespace
