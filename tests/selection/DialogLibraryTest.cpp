// The dialogs live in libpaxlet_dialogs.so, which the agent loads only to
// show one: the front ends link no GTK, PaxletHost answers every request that
// shows no dialog without loading GTK (even with a display set), and a
// missing library is reported as a missing module.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "DialogInterface.h"
#include "HostProcess.h"
#include "SelectionFixture.h"

namespace {

namespace fs = std::filesystem;

// Libraries that come with the dialog and must stay out of everything else.
const char* const kDialogLibraries[] = {"libgtk-3.so", "libgdk-3.so",       "libgdk_pixbuf-2.0.so", "libpango-1.0.so",
                                        "libcairo.so", "libgobject-2.0.so", "libglib-2.0.so"};

std::string Ldd(const std::string& strFile) {
  std::string strOut;
  FILE* pPipe = popen(("ldd '" + strFile + "' 2>&1").c_str(), "r");
  if (!pPipe) return strOut;
  char szBuffer[512];
  while (fgets(szBuffer, sizeof szBuffer, pPipe)) strOut += szBuffer;
  pclose(pPipe);
  return strOut;
}

bool Has(const std::string& strText, const std::string& strPart) { return strText.find(strPart) != std::string::npos; }

TEST(DialogLibrary, OnlyTheDialogLibraryNeedsGtk) {
  const std::string strOut = PAXLET_OUT_DIR;
  const std::string strDialogs = Ldd(strOut + "/libpaxlet_dialogs.so");
  ASSERT_TRUE(Has(strDialogs, "libgtk-3.so")) << strDialogs;  // ldd sees what a library needs
  for (const char* pszFrontEnd : {"PaxletHost", "libnpPaxlet.so"}) {
    const std::string strNeeded = Ldd(strOut + "/" + pszFrontEnd);
    ASSERT_TRUE(Has(strNeeded, "libcrypto.so")) << pszFrontEnd << ": " << strNeeded;
    for (const char* pszLibrary : kDialogLibraries)
      EXPECT_FALSE(Has(strNeeded, pszLibrary)) << pszFrontEnd << " needs " << pszLibrary;
  }
}

// The library's one export checks the agent's table before it keeps it: a
// table of another size or version gets no entry, so a stale library
// beside a new host is refused rather than called.
TEST(DialogLibrary, EntryRefusesServicesOfAnotherShape) {
  void* hLibrary = dlopen((std::string(PAXLET_OUT_DIR) + "/" + kDialogLibraryName).c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, hLibrary) << dlerror();
  auto pfnOpen = reinterpret_cast<PaxletDialogsOpenFn>(dlsym(hLibrary, kDialogLibraryEntryName));
  ASSERT_NE(nullptr, pfnOpen);
  struct Row {
    const char* pszCase;
    uint32_t cbSize;
    uint32_t dwVersion;
    bool bAccepted;
  } const rows[] = {
      {"this build's table", sizeof(PaxletDialogServices), kDialogInterfaceVersion, true},
      {"a shorter table", sizeof(PaxletDialogServices) - sizeof(void*), kDialogInterfaceVersion, false},
      {"another version", sizeof(PaxletDialogServices), kDialogInterfaceVersion + 1, false},
  };
  EXPECT_EQ(nullptr, pfnOpen(nullptr));
  for (const Row& row : rows) {
    // Only the header is read here: nothing below calls into the agent. The
    // library keeps the table it accepts, so it outlives the loop.
    static PaxletDialogServices services;
    services = PaxletDialogServices{};
    services.cbSize = row.cbSize;
    services.dwVersion = row.dwVersion;
    const PaxletDialogEntry* pEntry = pfnOpen(&services);
    EXPECT_EQ(row.bAccepted, pEntry != nullptr) << row.pszCase;
    if (pEntry == nullptr) continue;
    EXPECT_EQ(sizeof(PaxletDialogEntry), pEntry->cbSize);
    EXPECT_EQ(kDialogInterfaceVersion, pEntry->dwVersion);
    ASSERT_NE(nullptr, pEntry->pfnSelectCertificate);
    ASSERT_NE(nullptr, pEntry->pfnGetActiveWindow);
    EXPECT_EQ(nullptr, pEntry->pfnGetActiveWindow());  // GTK was never started here
  }
  // GTK stays loaded for the process; the library is not closed.
}

// A display is named but no server listens there: the host would have to
// load GTK to find that out, and must not for any request that shows no
// dialog.
const char kNoServer[] = "DISPLAY=:250";

TEST_F(SelectionTest, HostAnswersRequestsWithoutADialogWithoutLoadingGtk) {
  AddSigner("Alice");  // the one candidate is taken without asking
  HostProcess host({"PAXLET_HOME=" + m_home, kNoServer});
  struct Row {
    const char* pszRequest;
    const char* pszExpected;
  } const rows[] = {
      {R"j({"function":"GetLastErrorDesc","params":[]})j", R"("errorcode":0)"},
      {R"j({"function":"SelectSignCert","params":["","","",""]})j", R"("result":true)"},
      {R"j({"function":"SignMsgPKCS7","params":["abc","SHA-256",false]})j", R"("errorcode":0)"},
      {R"j({"function":"GetSignCertInfo","params":["SubjectCN"]})j", R"("result":"Alice")"},
  };
  for (const Row& row : rows) {
    const auto answer = host.Request(row.pszRequest);
    ASSERT_TRUE(answer) << row.pszRequest;
    EXPECT_TRUE(Has(*answer, row.pszExpected)) << *answer;
    const std::string strMaps = host.Maps();
    ASSERT_TRUE(Has(strMaps, "libcrypto.so")) << "no memory map read";
    for (const char* pszLibrary : kDialogLibraries)
      EXPECT_FALSE(Has(strMaps, pszLibrary)) << pszLibrary << " loaded after " << row.pszRequest;
    EXPECT_FALSE(Has(strMaps, "libpaxlet_dialogs.so")) << row.pszRequest;
  }
  EXPECT_EQ(0, host.CloseAndWait());
}

// Two candidates need the dialog. The installed host loads the library and
// GTK, which then finds no display (1406); a host whose folder lacks the
// library says the module is missing (126) and never loads GTK.
TEST_F(SelectionTest, DialogLibraryIsLoadedForTheDialogFromTheHostsFolder) {
  AddSigner("Alice");
  AddSigner("Bob");
  const fs::path alone = fs::path(m_home) / "alone";
  fs::create_directories(alone);
  fs::copy_file(fs::path(PAXLET_OUT_DIR) / "PaxletHost", alone / "PaxletHost");
  struct Row {
    std::string strProgram;
    const char* pszCode;
    bool bGtkLoaded;
  } const rows[] = {
      {std::string(PAXLET_OUT_DIR) + "/PaxletHost", R"("errorcode":-2147023490)", true},  // 0x8007057E
      {(alone / "PaxletHost").string(), R"("errorcode":-2147024770)", false},             // 0x8007007E
  };
  for (const Row& row : rows) {
    HostProcess host({"PAXLET_HOME=" + m_home, kNoServer}, row.strProgram);
    const auto answer = host.Request(R"j({"function":"SelectSignCert","params":["","","",""]})j");
    ASSERT_TRUE(answer) << row.strProgram;
    EXPECT_TRUE(Has(*answer, row.pszCode)) << row.strProgram << ": " << *answer;
    const std::string strMaps = host.Maps();
    EXPECT_EQ(row.bGtkLoaded, Has(strMaps, "libgtk-3.so")) << row.strProgram;
    EXPECT_EQ(row.bGtkLoaded, Has(strMaps, "libpaxlet_dialogs.so")) << row.strProgram;
    EXPECT_EQ(0, host.CloseAndWait());
  }
}

}  // namespace
