// The real selection dialog, end to end: PaxletHost runs as the browser
// starts it, on a private Xvfb display, and xdotool plays the user.
//
// With PAXLET_SCREENSHOT_DIR set, the Screenshots case also saves the dialog
// with three certificates (one on a removable key) in English and in
// Simplified Chinese.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "HostProcess.h"
#include "SelectionFixture.h"
#include "Xvfb.h"
#include "testsupport/Poll.h"

namespace {

using xtest::OnPath;
using xtest::Shell;

class SelectionDialogXvfb : public SelectionTest {
 protected:
  void SetUp() override {
    if (!OnPath("Xvfb") || !OnPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
    SelectionTest::SetUp();
    ASSERT_TRUE(m_xvfb.Start()) << "Xvfb did not start";
  }

  std::string X(const std::string& strArgs) {
    return Shell("DISPLAY=" + m_xvfb.Display() + " timeout 20 xdotool " + strArgs + " 2>/dev/null");
  }
  // The host's window (the dialog), once it is on the screen. Found by its
  // class: xdotool cannot read a Chinese title in the C locale.
  std::string WaitForDialog() { return X("search --sync --onlyvisible --class PaxletHost | head -n 1"); }
  std::vector<std::string> HostEnvironment(const char* pszLang = "C") {
    return {"PAXLET_HOME=" + m_home, "DISPLAY=" + m_xvfb.Display(), std::string("LANG=") + pszLang,
            "LC_ALL=", "LC_MESSAGES="};
  }

  xtest::Xvfb m_xvfb{"1280x1024x24"};
};

const char kSelect[] = R"j({"function":"SelectSignCert","params":["","","",""]})j";

TEST_F(SelectionDialogXvfb, SecondRowChosenWithOKAndEscapeCancels) {
  AddSigner("Bob");
  AddSigner("Alice");
  HostProcess host(HostEnvironment());
  host.Send(kSelect);
  const std::string strWindow = WaitForDialog();
  ASSERT_FALSE(strWindow.empty()) << "the dialog did not appear";
  // A double click opens the viewer over the dialog; Escape closes it and
  // the dialog stays.
  X("mousemove --window " + strWindow + " 200 100 click --repeat 2 --delay 80 1");
  const std::string strViewer = X("search --sync --onlyvisible --name '^Certificate$' | head -n 1");
  ASSERT_FALSE(strViewer.empty()) << "the viewer did not open";
  X("mousemove --window " + strViewer + " 20 20 key Escape");
  testsupport::PollUntil([&] { return X("search --onlyvisible --name '^Certificate$'").empty(); },
                         std::chrono::seconds(5));
  EXPECT_EQ("", X("search --onlyvisible --name '^Certificate$'")) << "the viewer did not close";
  // Rows sort by name: Alice, then Bob. The list starts 60 pixels down and
  // rows are 80 high: the middle of the second row is at 60 + 80 + 40.
  X("mousemove --window " + strWindow + " 200 180 click 1");
  X("key Return");
  auto answer = host.Receive();
  ASSERT_TRUE(answer);
  EXPECT_NE(std::string::npos, answer->find("\"errorcode\":0")) << *answer;
  EXPECT_NE(std::string::npos, answer->find("\"result\":true")) << *answer;
  answer = host.Request(R"j({"function":"GetSignCertInfo","params":["SubjectCN"]})j");
  ASSERT_TRUE(answer);
  EXPECT_NE(std::string::npos, answer->find("\"result\":\"Bob\"")) << *answer;

  host.Send(kSelect);
  const std::string strAgain = WaitForDialog();
  ASSERT_FALSE(strAgain.empty());
  X("mousemove --window " + strAgain + " 200 100");
  X("key Escape");
  answer = host.Receive();
  ASSERT_TRUE(answer);
  EXPECT_NE(std::string::npos, answer->find("\"errorcode\":-1610149886")) << *answer;
  answer = host.Request(R"j({"function":"GetSignCertInfo","params":["SubjectCN"]})j");
  ASSERT_TRUE(answer);
  EXPECT_NE(std::string::npos, answer->find("\"errorcode\":-1610145791")) << *answer;  // nothing selected
  EXPECT_EQ(0, host.CloseAndWait());
}

// GTK comes with the first dialog, not with the host: on a live display a
// request that shows nothing leaves it unloaded. The dialog library traces
// into the host's one trace file.
TEST_F(SelectionDialogXvfb, GtkIsLoadedForTheFirstDialogOnly) {
  AddSigner("Bob");
  AddSigner("Alice");
  const std::string strTrace = m_home + "/trace.log";
  std::vector<std::string> vecEnv = HostEnvironment();
  vecEnv.push_back("PAXLET_TRACE_FLAGS=f");
  vecEnv.push_back("PAXLET_TRACE_FILE=" + strTrace);
  HostProcess host(vecEnv);
  auto answer = host.Request(R"j({"function":"GetLastErrorDesc","params":[]})j");
  ASSERT_TRUE(answer);
  std::string strMaps = host.Maps();
  ASSERT_NE(std::string::npos, strMaps.find("libcrypto.so")) << "no memory map read";
  EXPECT_EQ(std::string::npos, strMaps.find("libgtk-3.so"));
  EXPECT_EQ(std::string::npos, strMaps.find("libpaxlet_dialogs.so"));

  host.Send(kSelect);
  const std::string strWindow = WaitForDialog();
  ASSERT_FALSE(strWindow.empty()) << "the dialog did not appear";
  strMaps = host.Maps();
  EXPECT_NE(std::string::npos, strMaps.find("libgtk-3.so"));
  EXPECT_NE(std::string::npos, strMaps.find("libpaxlet_dialogs.so"));
  X("mousemove --window " + strWindow + " 200 100");
  X("key Escape");
  answer = host.Receive();
  ASSERT_TRUE(answer);
  EXPECT_NE(std::string::npos, answer->find("\"errorcode\":-1610149886")) << *answer;  // cancelled
  EXPECT_EQ(0, host.CloseAndWait());
  const std::string strLines = Shell("cat '" + strTrace + "'");
  for (const char* pszLine : {"Enter RunSelectCertificateDialog", "Enter ShowSelectCertificateDialog",
                              "Enter LoadCertificates", "Leave ShowSelectCertificateDialog"})
    EXPECT_NE(std::string::npos, strLines.find(pszLine)) << pszLine << " is not in the trace";
}

TEST_F(SelectionDialogXvfb, Screenshots) {
  const char* pszDir = std::getenv("PAXLET_SCREENSHOT_DIR");
  if (!pszDir || !*pszDir || !OnPath("import")) GTEST_SKIP() << "set PAXLET_SCREENSHOT_DIR (and install imagemagick)";
  paxlet::ProviderInfo info;
  info.strName = "Demo USB Key";
  info.dwImpType = CRYPT_IMPL_REMOVABLE;
  ASSERT_EQ(S_OK, paxlet::SaveProvider(info));
  pkitest::CertSpec certSpec;
  certSpec.subject = {{"C", "CN"}, {"O", "Beijing Bidding Co"}, {"CN", "Zhang San (USB key)"}};
  certSpec.keyUsage = pkitest::kDigitalSignature;
  certSpec.serial = {0x3A, 0x91, 0x07, 0xC4};
  AddToMy(pkitest::IssueSelfSigned(certSpec), info.strName, "zhangsan", AT_SIGNATURE);
  AddSigner("Li Si", {0x01, 0x0A});
  AddSigner("wang wu", {0x6E, 0x55, 0x21});

  for (const char* pszLang : {"en_US.UTF-8", "zh_CN.UTF-8"}) {
    HostProcess host(HostEnvironment(pszLang));
    host.Send(kSelect);
    const bool bChinese = std::string(pszLang) == "zh_CN.UTF-8";
    const std::string strWindow = WaitForDialog();
    ASSERT_FALSE(strWindow.empty());
    // The second row hovered, the first selected; taken within the tooltip's
    // delay (half a second), so it hides no row. The pause places the picture
    // in that window of time: the picture is all this case makes.
    X("mousemove --window " + strWindow + " 200 200");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const std::string strFile =
        std::string(pszDir) + (bChinese ? "/selection-dialog-zh_CN.png" : "/selection-dialog-en.png");
    EXPECT_EQ("", Shell("DISPLAY=" + m_xvfb.Display() + " import -window " + strWindow + " '" + strFile + "' 2>&1"));
    X("key Escape");
    EXPECT_TRUE(host.Receive());
    EXPECT_EQ(0, host.CloseAndWait());
  }
}

}  // namespace
