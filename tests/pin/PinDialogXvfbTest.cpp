// The token module's PIN prompt, end to end on a private Xvfb display:
// a PKCS#11 application (pin_login_app) and PaxletHost's seal request log in
// with the PIN marker, and xdotool plays the user. The prompt reports where
// its soft keys are through ORVA_P11_PIN_TEST_TRACE, so keys are clicked by
// their labels.
//
// With PAXLET_SCREENSHOT_DIR set, the shield with the dialog, the soft
// keyboard, and the dialog and a message box in Simplified Chinese are saved
// there (docs/images/ keeps the current ones).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "HostProcess.h"
#include "SealPeers.h"
#include "Xvfb.h"
#include "testsupport/Process.h"
#include "testsupport/Shell.h"

namespace {

using xtest::Exists;
using xtest::OnPath;
using xtest::Shell;
using xtest::Xvfb;

using testsupport::OutDir;

// pin_login_app in the background, its output in a file.
class LoginApp {
 public:
  LoginApp(const std::vector<std::string>& env, const std::vector<std::string>& args, const std::string& strOutput,
           const std::string& strModuleDir = OutDir())
      : m_strOutput(strOutput) {
    m_pid = fork();
    if (m_pid == 0) {
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      if (!freopen(strOutput.c_str(), "w", stdout)) _exit(126);
      std::vector<char*> argv;
      std::string strProgram = PIN_LOGIN_APP;
      std::string strModule = strModuleDir + "/libORVA_UKEY_P11.so";
      argv.push_back(strProgram.data());
      argv.push_back(strModule.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(strProgram.c_str(), argv.data());
      _exit(127);
    }
  }
  ~LoginApp() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  // The app's output once it ended (within 60 s), or "" when it did not.
  std::string Finish() {
    if (!testsupport::WaitForExit(m_pid, nullptr, std::chrono::seconds(60))) return "";
    m_pid = -1;
    return sealtest::ReadFileText(m_strOutput);
  }

 private:
  pid_t m_pid = -1;
  std::string m_strOutput;
};

using Positions = std::map<std::string, std::pair<int, int>>;

// "name:x,y name:x,y ..." after the line's first word.
Positions ParsePositions(const std::string& strLine) {
  Positions positions;
  std::istringstream in(strLine);
  std::string strWord;
  in >> strWord;
  while (in >> strWord) {
    size_t nColon = strWord.rfind(':');
    size_t nComma = strWord.rfind(',');
    if (nColon == std::string::npos || nComma == std::string::npos || nComma < nColon) continue;
    positions[strWord.substr(0, nColon)] = {std::stoi(strWord.substr(nColon + 1, nComma - nColon - 1)),
                                            std::stoi(strWord.substr(nComma + 1))};
  }
  return positions;
}

class PinPromptXvfb : public ::testing::Test {
 protected:
  static constexpr const char* kPin = "Ab12cd34";

  void SetUp() override {
    if (!OnPath("Xvfb") || !OnPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
    if (!Exists(OutDir() + "/libORVA_UKEY_P11_PinUI.so")) GTEST_SKIP() << "the prompt library is not built";
    ASSERT_TRUE(m_xvfb.Start()) << "Xvfb did not start";
    m_strTrace = m_keys.Folder() + "/trace.txt";
  }

  std::string X(const std::string& strArgs) {
    return Shell("DISPLAY=" + m_xvfb.Display() + " timeout 30 xdotool " + strArgs + " 2>/dev/null");
  }
  // A window, once it is on the screen (xdotool waits up to the timeout).
  std::string WaitForWindow(const char* pszTitle) {
    return X(std::string("search --sync --onlyvisible --name '^") + pszTitle + "$' | head -n 1");
  }
  bool WaitGone(const std::string& strWindow) {
    return testsupport::PollUntil([&] {
      return X("getwindowname " + strWindow).empty() ||
             X("search --onlyvisible --name '.*' | grep -x " + strWindow).empty();
    });
  }
  // The nth (from 1) trace line that starts with strPrefix, waiting for it;
  // "" when it does not come.
  std::string WaitForTrace(const std::string& strPrefix, int nth = 1) {
    std::string strFound;
    testsupport::PollUntil([&] {
      std::istringstream in(sealtest::ReadFileText(m_strTrace));
      std::string strLine;
      int nSeen = 0;
      while (std::getline(in, strLine)) {
        if (strLine.compare(0, strPrefix.size(), strPrefix) == 0 && ++nSeen == nth) {
          strFound = strLine;
          return true;
        }
      }
      return false;
    });
    return strFound;
  }
  // Starts the trace afresh while the application waits for the user.
  void ClearTrace() { sealtest::WriteFileBytes(m_strTrace, {}); }
  int CountTrace(const std::string& strPrefix) {
    std::istringstream in(sealtest::ReadFileText(m_strTrace));
    std::string strLine;
    int n = 0;
    while (std::getline(in, strLine)) n += strLine.compare(0, strPrefix.size(), strPrefix) == 0 ? 1 : 0;
    return n;
  }
  void Click(const std::pair<int, int>& xy) {
    X("mousemove --sync " + std::to_string(xy.first) + " " + std::to_string(xy.second) + " click 1");
  }
  // For the screenshots: a desktop picture, so that the shield's dimming shows.
  void PaintDesktop() {
    const char* pszDir = std::getenv("PAXLET_SCREENSHOT_DIR");
    if (!pszDir || !*pszDir || !OnPath("display")) return;
    Shell("DISPLAY=" + m_xvfb.Display() +
          " timeout 20 display -window root -size 1024x768 gradient:steelblue-lightyellow 2>&1");
  }
  void Screenshot(const char* pszName) {
    const char* pszDir = std::getenv("PAXLET_SCREENSHOT_DIR");
    if (!pszDir || !*pszDir || !OnPath("import")) return;
    EXPECT_EQ("", Shell("DISPLAY=" + m_xvfb.Display() + " import -window root '" + std::string(pszDir) + "/" + pszName +
                        "' 2>&1"));
  }
  // The environment of the module's user: the virtual keys, the display,
  // the C locale and the trace.
  std::vector<std::string> Environment(bool bSoftKeyboard = false) {
    std::vector<std::string> env;
    for (const auto& e : m_keys.Environment()) {
      if (e.rfind("DISPLAY=", 0) != 0) env.push_back(e);
    }
    env.push_back("DISPLAY=" + m_xvfb.Display());
    env.push_back("LANG=C");
    env.push_back("LC_ALL=");
    env.push_back("LC_MESSAGES=");
    env.push_back("ORVA_P11_PIN_TEST_TRACE=" + m_strTrace);
    env.push_back(std::string("ORVA_P11_SOFT_KEYBOARD=") + (bSoftKeyboard ? "1" : ""));
    return env;
  }
  // Types into the focused entry, the way a user does: key by key.
  void TypeText(const std::string& str) { X("type --delay 40 '" + str + "'"); }

  Xvfb m_xvfb;
  sealtest::VirtualKeys m_keys;
  std::string m_strTrace;
};

TEST_F(PinPromptXvfb, TypedPinLogsInAndOnlyThePromptBringsGtk) {
  ASSERT_TRUE(m_keys.Create("key1", "SN-PIN-1", kPin));
  // A login with the PIN itself never shows the prompt nor loads GTK.
  {
    LoginApp app(Environment(), {"pin", kPin}, m_keys.Folder() + "/direct.txt");
    const std::string strOut = app.Finish();
    EXPECT_NE(std::string::npos, strOut.find("rv=0x0\n")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("gtk=0")) << strOut;
  }
  // The marker: the shield, then the dialog; the keyboard toggle is hidden.
  LoginApp app(Environment(), {"marker"}, m_keys.Folder() + "/marker.txt");
  const std::string strDialog = WaitForWindow("Verify UKey PIN");
  ASSERT_FALSE(strDialog.empty()) << "the PIN dialog did not appear";
  const std::string strMapped = WaitForTrace("dialog");
  ASSERT_FALSE(strMapped.empty());
  EXPECT_EQ(0u, ParsePositions(strMapped).count("toggle")) << strMapped;
  // The entry has the focus, and with it the keyboard.
  EXPECT_EQ("entry-focus grab=1", WaitForTrace("entry-focus"));
  // Five characters and Enter: OK is still disabled, nothing is sent to the
  // key (a wrong PIN would show a message). The sixth enables OK.
  TypeText(std::string(kPin).substr(0, 5));
  X("key Return");
  TypeText(std::string(kPin).substr(5));
  X("key Return");
  const std::string strOut = app.Finish();
  EXPECT_NE(std::string::npos, strOut.find("gtk-before=0")) << strOut;
  EXPECT_NE(std::string::npos, strOut.find("rv=0x0\n")) << strOut;
  EXPECT_NE(std::string::npos, strOut.find("gtk=1")) << strOut;
  EXPECT_EQ(0, CountTrace("message")) << sealtest::ReadFileText(m_strTrace);
}

TEST_F(PinPromptXvfb, WrongPinShowsTheTriesLeftAndAsksAgain) {
  ASSERT_TRUE(m_keys.Create("key1", "SN-PIN-1", kPin));
  LoginApp app(Environment(), {"marker"}, m_keys.Folder() + "/marker.txt");
  ASSERT_FALSE(WaitForWindow("Verify UKey PIN").empty());
  WaitForTrace("entry-focus");
  TypeText("wrong1");
  X("key Return");
  const std::string strBox = WaitForWindow("UKey Error");
  ASSERT_FALSE(strBox.empty()) << "no message box after a wrong PIN";
  // A new key has 6 tries; one was used.
  EXPECT_EQ("message PIN code is wrong, you left 5 times retry opportunities\xEF\xBC\x8CPlease input again.",
            WaitForTrace("message"));
  ClearTrace();
  X("windowfocus --sync " + strBox + " key Return");
  // The prompt comes back for the next try.
  ASSERT_TRUE(WaitGone(strBox));
  ASSERT_FALSE(WaitForWindow("Verify UKey PIN").empty());
  WaitForTrace("entry-focus");
  TypeText(kPin);
  X("key Return");
  const std::string strOut = app.Finish();
  EXPECT_NE(std::string::npos, strOut.find("rv=0x0\n")) << strOut;
  EXPECT_EQ(0, CountTrace("message")) << "the right PIN showed a message";
}

// A fresh Xvfb starts with Num Lock off, so the keypad's digit keys are its
// caret keys. Typed between the digits they must not move the caret: the PIN
// is what was typed, in the order it was typed.
TEST_F(PinPromptXvfb, KeypadCaretKeysWithoutNumLockLeaveTheTypedOrder) {
  ASSERT_TRUE(m_keys.Create("key1", "SN-PIN-1", "12345678"));
  LoginApp app(Environment(), {"marker"}, m_keys.Folder() + "/marker.txt");
  ASSERT_FALSE(WaitForWindow("Verify UKey PIN").empty());
  WaitForTrace("entry-focus");
  TypeText("1234");
  X("key --delay 40 KP_Left KP_Home KP_Up KP_Begin KP_Page_Up KP_Insert");
  TypeText("56");
  X("key --delay 40 KP_Right KP_End KP_Down KP_Page_Down KP_Left KP_Left");
  TypeText("78");
  X("key Return");
  const std::string strOut = app.Finish();
  EXPECT_NE(std::string::npos, strOut.find("rv=0x0\n")) << strOut;
  EXPECT_EQ(0, CountTrace("message")) << sealtest::ReadFileText(m_strTrace);
}

TEST_F(PinPromptXvfb, LastTryLocksThePinAndSaysSoInTheUsersLanguage) {
  ASSERT_EQ(0, sealtest::RunProgram({OutDir() + "/ukeyctl", "create", "key1", "--serial", "SN-PIN-1", "--user-pin",
                                     kPin, "--so-pin", "87654321", "--retries", "1"},
                                    m_keys.Environment()));
  std::vector<std::string> env = Environment();
  env.push_back("LANG=zh_CN.UTF-8");
  PaintDesktop();
  LoginApp app(env, {"marker"}, m_keys.Folder() + "/marker.txt");
  // Found by the application's class: xdotool cannot match Chinese titles.
  ASSERT_FALSE(X("search --sync --onlyvisible --class pin_login_app | head -n 1").empty());
  WaitForTrace("entry-focus");
  Screenshot("pin-dialog-zh_CN.png");
  TypeText("wrong1");
  X("key Return");
  EXPECT_EQ("message 口令已经被锁定，请与银行工作人员联系。", WaitForTrace("message"));
  // The shield and the dialog are gone: the only window left is the box.
  const std::string strBox = X("search --sync --onlyvisible --class pin_login_app | head -n 1");
  ASSERT_FALSE(strBox.empty());
  EXPECT_EQ("UKey错误", X("getwindowname " + strBox));
  Screenshot("pin-locked-zh_CN.png");
  X("windowfocus --sync " + strBox + " key Return");
  const std::string strOut = app.Finish();
  EXPECT_NE(std::string::npos, strOut.find("rv=0xa4\n")) << strOut;  // CKR_PIN_LOCKED
  EXPECT_EQ(1, CountTrace("message"));
}

TEST_F(PinPromptXvfb, SoftKeyboardTypesThePinByItsShuffledKeys) {
  ASSERT_TRUE(m_keys.Create("key1", "SN-PIN-1", kPin));
  PaintDesktop();
  LoginApp app(Environment(true), {"marker"}, m_keys.Folder() + "/marker.txt");
  ASSERT_FALSE(WaitForWindow("Verify UKey PIN").empty());
  const Positions dialog = ParsePositions(WaitForTrace("dialog"));
  ASSERT_EQ(1u, dialog.count("toggle")) << "the setting shows the keyboard's toggle";
  Click(dialog.at("toggle"));
  ASSERT_FALSE(WaitForWindow("Soft KeyBoard").empty());
  const Positions plain = ParsePositions(WaitForTrace("keys", 1));
  ASSERT_EQ(38u, plain.size());
  // Shift relabels the letters in upper case; every key keeps its place.
  Click(plain.at("Shift"));
  const Positions shifted = ParsePositions(WaitForTrace("keys", 2));
  ASSERT_EQ(38u, shifted.size());
  for (char c : std::string("1234567890abcdefghijklmnopqrstuvwxyz")) {
    const std::string strPlain(1, c);
    const std::string strShifted(1, (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
    ASSERT_EQ(1u, shifted.count(strShifted)) << strShifted;
    EXPECT_EQ(plain.at(strPlain), shifted.at(strShifted)) << c;
  }
  Click(shifted.at("A"));
  Click(shifted.at("Shift"));
  WaitForTrace("keys", 3);
  // A stray key taken back with Backspace.
  Click(plain.at("z"));
  Click(plain.at("Backspace"));
  for (char c : std::string(kPin).substr(1)) Click(plain.at(std::string(1, c)));
  Screenshot("pin-soft-keyboard.png");
  Click(dialog.at("ok"));
  const std::string strOut = app.Finish();
  EXPECT_NE(std::string::npos, strOut.find("rv=0x0\n")) << strOut;
  EXPECT_EQ(0, CountTrace("message"));
}

TEST_F(PinPromptXvfb, WithoutADisplayTheLoginAnswersAsCancelled) {
  ASSERT_TRUE(m_keys.Create("key1", "SN-PIN-1", kPin));
  std::vector<std::string> env = Environment();
  env.push_back("DISPLAY=");
  LoginApp app(env, {"marker"}, m_keys.Folder() + "/marker.txt");
  const std::string strOut = app.Finish();
  EXPECT_NE(std::string::npos, strOut.find("rv=0x80000002\n")) << strOut;
  EXPECT_NE(std::string::npos, strOut.find("gtk=0")) << strOut;
}

TEST_F(PinPromptXvfb, ShieldLibraryBesideTheModuleIsCalledWhileTheShieldIsUp) {
  ASSERT_TRUE(m_keys.Create("key1", "SN-PIN-1", kPin));
  // The module with its libraries and the recording shield library, in a
  // folder of their own.
  const std::string strDir = m_keys.Folder() + "/lib";
  ASSERT_EQ(0, mkdir(strDir.c_str(), 0755));
  for (const char* pszLib : {"libORVA_UKEY_P11.so", "libORVA_UKEY_LIB.so", "libORVA_UKEY_P11_PinUI.so"}) {
    ASSERT_EQ(0, std::system(("cp '" + OutDir() + "/" + pszLib + "' '" + strDir + "/'").c_str())) << pszLib;
  }
  ASSERT_EQ(0, std::system(("cp '" SHIELD_PROBE_LIBRARY "' '" + strDir + "/libShieldHotKey.so'").c_str()));
  const std::string strProbe = m_keys.Folder() + "/probe.txt";
  std::vector<std::string> env = Environment();
  env.push_back("SHIELD_PROBE_FILE=" + strProbe);
  LoginApp app(env, {"marker"}, m_keys.Folder() + "/marker.txt", strDir);
  ASSERT_FALSE(WaitForWindow("Verify UKey PIN").empty());
  WaitForTrace("entry-focus");
  // Installed once with the shield's window, not yet uninstalled.
  const std::string strInstalled = sealtest::ReadFileText(strProbe);
  EXPECT_EQ(0u, strInstalled.rfind("install ", 0)) << strInstalled;
  EXPECT_EQ(strInstalled.size() - 1, strInstalled.find('\n')) << "installed more than once";
  EXPECT_NE("install 0\n", strInstalled);
  EXPECT_EQ(std::string::npos, strInstalled.find("uninstall"));
  TypeText(kPin);
  X("key Return");
  const std::string strOut = app.Finish();
  EXPECT_NE(std::string::npos, strOut.find("rv=0x0\n")) << strOut;
  const std::string strCalls = sealtest::ReadFileText(strProbe);
  EXPECT_EQ(strInstalled + "uninstall 0\n", strCalls);
}

TEST_F(PinPromptXvfb, WithoutThePromptLibraryTheLoginAnswersAsCancelled) {
  ASSERT_TRUE(m_keys.Create("key1", "SN-PIN-1", kPin));
  const std::string strDir = m_keys.Folder() + "/lib";
  ASSERT_EQ(0, mkdir(strDir.c_str(), 0755));
  for (const char* pszLib : {"libORVA_UKEY_P11.so", "libORVA_UKEY_LIB.so"}) {
    ASSERT_EQ(0, std::system(("cp '" + OutDir() + "/" + pszLib + "' '" + strDir + "/'").c_str())) << pszLib;
  }
  LoginApp app(Environment(), {"marker"}, m_keys.Folder() + "/marker.txt", strDir);
  const std::string strOut = app.Finish();
  EXPECT_NE(std::string::npos, strOut.find("rv=0x80000002\n")) << strOut;
  EXPECT_NE(std::string::npos, strOut.find("gtk=0")) << strOut;
}

std::string Base64(const sealtest::Bytes& bytes) {
  std::string str(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(str.data()), bytes.data(), static_cast<int>(bytes.size()));
  str.resize(static_cast<size_t>(n));
  return str;
}

TEST_F(PinPromptXvfb, SealRequestAsksForThePinAndCancelIsReported) {
  const char* kSealPin = "123456";
  const sealtest::Bytes png = sealtest::PngPicture(500);
  ASSERT_TRUE(m_keys.Create("key1", "SN0001", kSealPin));
  ASSERT_TRUE(m_keys.Seal("key1", kSealPin, png, "Bidder", "CN=Bidder,O=Org"));
  PaintDesktop();
  HostProcess host(Environment());
  const std::string kRequest = R"j({"function":"GetSealImage","params":["libORVA_UKEY_P11.so"]})j";
  host.Send(kRequest);
  ASSERT_FALSE(WaitForWindow("Verify UKey PIN").empty()) << "the PIN dialog did not appear";
  WaitForTrace("entry-focus");
  Screenshot("pin-shield-dialog.png");
  TypeText(kSealPin);
  X("key Return");
  auto answer = host.Receive();
  ASSERT_TRUE(answer);
  EXPECT_NE(std::string::npos, answer->find("\"errorcode\":0")) << *answer;
  EXPECT_NE(std::string::npos, answer->find("\"result\":\"" + Base64(png) + "\"")) << *answer;

  // The module was unloaded after the request: the next one asks again.
  ClearTrace();
  host.Send(kRequest);
  ASSERT_FALSE(WaitForWindow("Verify UKey PIN").empty());
  WaitForTrace("entry-focus");
  X("key Escape");
  answer = host.Receive();
  ASSERT_TRUE(answer);
  EXPECT_NE(std::string::npos, answer->find("\"errorcode\":-1610147838")) << *answer;  // 0xA0071802
  EXPECT_EQ(0, host.CloseAndWait());
}

}  // namespace
