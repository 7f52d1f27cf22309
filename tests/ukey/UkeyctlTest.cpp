// ukeyctl run as a process, as users run it; results read back through the
// device library and checked with the openssl command.
#include <cstring>
#include <fstream>

#include "UKeyTestSupport.h"

using namespace uktest;

namespace {

// Fixture for tests that run ukeyctl as a child process against a fresh profile and read the
// results back through the loaded library or from files under m_home.
class ukeyctlTool : public ProfileTest {
 protected:
  // Writes content byte for byte into a file in the profile folder; Path gives the matching name,
  // so the two can be used together to hand input files to ukeyctl.
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(m_home + "/" + name, std::ios::binary) << content;
  }
  std::string Path(const std::string& name) { return m_home + "/" + name; }
  // Reads the value of the data object "seal" through the library.
  Bytes SealValue(const std::string& key) {
    // Opens a new handle on every call and closes it at the end, so each read sees what the last
    // ukeyctl process wrote, not state held on an older handle.
    UK_HANDLE h = Open(key);
    EXPECT_EQ(LoginUser(h), UKR_OK);
    UK_DATA_OBJECT_RECORD rec{};
    std::strcpy(rec.szLabel, "seal");
    uint8_t buf[4096];
    uint32_t len = sizeof buf;
    // The header flag makes the call fill rec itself, which is what lets the next line check that
    // the seal was stored as a private object.
    EXPECT_EQ(Lib()->ReadDataObj(h, &rec, UK_DATA_VALUE | UK_DATA_HEADER, buf, &len), UKR_OK);
    EXPECT_EQ(rec.byPrivate, 1);
    Lib()->CloseDevice(h);
    // Only the len bytes the library reported are returned, not the whole 4096-byte buffer.
    return Bytes(buf, buf + len);
  }
};

// Little-endian read of four bytes. For example, bytes 1B 00 00 00 give 27. The top byte is
// widened before shifting so that a value of 0x80 or more does not shift into the sign bit of an
// int.
uint32_t U32(const Bytes& b, size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

// Walks a seal record the way its reader does; returns the texts and the tail.
std::vector<std::string> SealTexts(const Bytes& rec, size_t& tail) {
  // The record starts with the image length, then the image itself. The texts begin right after
  // both; for the 27-byte PNG below, pos is 4 + 27 = 31.
  size_t pos = 4 + U32(rec, 0);
  std::vector<std::string> texts;
  // There are four length-prefixed texts, in order: user, organisation, description and subject
  // DN.
  for (int i = 0; i < 4; ++i) {
    uint32_t n = U32(rec, pos);
    texts.emplace_back(rec.begin() + pos + 4, rec.begin() + pos + 4 + n);
    pos += 4 + n;
  }
  // Whatever follows the fourth text is the trailer. The caller tells the two forms apart by its
  // size.
  tail = rec.size() - pos;
  return texts;
}

TEST_F(ukeyctlTool, HelpEverywhereAndClearErrors) {
  // Every subcommand must accept --help, exit 0, and print its own usage line on standard output.
  for (const char* cmd :
       {"create", "list", "plug", "unplug", "genkey", "pubkey", "import-cert", "import-key", "seal", "dump"}) {
    RunResult r = Ukeyctl({cmd, "--help"});
    EXPECT_EQ(r.status, 0) << cmd;
    EXPECT_NE(r.out.find(std::string("usage: ukeyctl ") + cmd), std::string::npos) << r.out;
  }
  EXPECT_EQ(Ukeyctl({"--help"}).status, 0);
  MakeKey("alice");
  struct Case {
    std::vector<std::string> args;
    std::string stdinText, message;
  } cases[] = {
      {{}, "", "no command"},
      {{"frobnicate"}, "", "unknown command"},
      {{"create", "bad/name", "--serial", "1"}, "", "invalid key name"},
      {{"create", "alice", "--serial", "S", "--user-pin", "123456", "--so-pin", "87654321"}, "", "already exists"},
      {{"create", "bob", "--serial", "S", "--user-pin", "12345", "--so-pin", "87654321"}, "", "6-15 bytes"},
      {{"create", "bob", "--serial", "S", "--algs", "rsa,sm1"}, "", "--algs"},
      {{"create", "bob", "--user-pin", "123456"}, "", "missing --serial"},
      {{"genkey", "alice", "--container", "c", "--alg", "rsa4096", "--pair", "sign"}, "", "--alg must be"},
      {{"genkey", "alice", "--container", "c", "--alg", "sm2", "--pair", "both"}, "", "--pair must be"},
      {{"genkey", "alice", "--container", "c", "--alg", "sm2", "--pair", "sign", "--user-pin", "000000"},
       "",
       "wrong PIN, 5 tries left"},
      {{"genkey", "nobody", "--container", "c", "--alg", "sm2", "--pair", "sign"}, "123456\n", "no plugged key"},
      {{"pubkey", "alice", "--container", "none", "--pair", "sign"}, "", "no container"},
      {{"dump", "alice", "--bogus", "1"}, "", "unknown option --bogus"},
  };
  for (const Case& c : cases) {
    RunResult r = Ukeyctl(c.args, c.stdinText);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "want '" << c.message << "' in: " << r.err;
  }
  // Nothing half-made: the refused creates left no folder behind.
  RunResult list = Ukeyctl({"list"});
  // Every create of bob above was refused, so the list must not contain it.
  EXPECT_EQ(list.out.find("bob"), std::string::npos);
}

TEST_F(ukeyctlTool, PinsFromFilesAndStandardInputUnplugPlugAndDump) {
  Write("user.pin", "135790\n");
  Write("so.pin", "24680246\n");
  RunResult r = Ukeyctl({"create", "k1", "--serial", "S1", "--label", "Bidder", "--user-pin-file", Path("user.pin"),
                         "--so-pin-file", Path("so.pin")});
  ASSERT_EQ(r.status, 0) << r.err;
  // With no PIN options, the user PIN and then the SO PIN are read as the first two lines of
  // standard input.
  r = Ukeyctl({"create", "k2", "--serial", "S2", "--algs", "sm2,sm3"}, "111111\n22222222\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = Ukeyctl({"genkey", "k1", "--container", "c", "--alg", "sm2", "--pair", "sign"}, "135790\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // k2 was created offering only sm2 and sm3, so an RSA key pair is refused.
  r = Ukeyctl({"genkey", "k2", "--container", "c", "--alg", "rsa1024", "--pair", "sign", "--user-pin", "111111"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not offered"), std::string::npos) << r.err;

  r = Ukeyctl({"unplug", "k2"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Ukeyctl({"list"});
  // The list pads the name and state columns. A change in that padding breaks these exact matches.
  EXPECT_NE(r.out.find("k1                   plugged   serial=S1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("k2                   unplugged serial=S2"), std::string::npos) << r.out;
  // Unplugging a key that is already unplugged is an error. Plugging it back makes it visible to
  // the library again.
  EXPECT_EQ(Ukeyctl({"unplug", "k2"}).status, 1);
  EXPECT_EQ(Ukeyctl({"plug", "k2"}).status, 0);
  EXPECT_EQ(Lib()->CheckDevice("ukey:k2"), UKR_OK);

  r = Ukeyctl({"dump", "k1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The user PIN shows 6 of 6 because the only genkey on k1 used the right PIN.
  for (const char* want : {"serial       S1", "label        Bidder", "[1] c  algorithm=SM2", "sign      SM2-256",
                           "user PIN     6 of 6 tries left"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  // Neither the dump nor pins.conf may contain the PIN in clear. The file stores a hash under
  // user.hash instead.
  EXPECT_EQ(r.out.find("135790"), std::string::npos);
  // The PIN file holds no PIN.
  std::ifstream pins(m_home + "/ukeys/k1/pins.conf");
  std::string text((std::istreambuf_iterator<char>(pins)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("135790"), std::string::npos);
  EXPECT_NE(text.find("user.hash="), std::string::npos);
}

// A PIN is the first line of standard input or of a PIN file, ended by a
// newline, a CR LF or the end of the input; no line at all is no PIN.
TEST_F(ukeyctlTool, PinLinesEndWithNewlineCrLfOrTheEndOfInput) {
  // The CR LF must be stripped from the PIN, and the second line must be ignored.
  Write("user.pin", "444444\r\nnot this line\n");
  struct Case {
    const char* key;
    std::vector<std::string> pinArgs;
    std::string stdinText, userPin;
  } made[] = {
      {"lf", {}, "111111\n22222222\n", "111111"},
      {"crlf", {}, "111111\r\n22222222\r\n", "111111"},
      {"eof", {}, "111111\n22222222", "111111"},
      {"file", {"--user-pin-file", Path("user.pin"), "--so-pin", "87654321"}, "", "444444"},
  };
  // A successful login with the expected PIN proves that each line ending was cut off correctly.
  for (const Case& c : made) {
    std::vector<std::string> args = {"create", c.key, "--serial", "S", "--algs", "sm2,sm3"};
    args.insert(args.end(), c.pinArgs.begin(), c.pinArgs.end());
    RunResult r = Ukeyctl(args, c.stdinText);
    ASSERT_EQ(r.status, 0) << c.key << ": " << r.err;
    UK_HANDLE h = Open(c.key);
    EXPECT_EQ(LoginUser(h, c.userPin), UKR_OK) << c.key;
    Lib()->CloseDevice(h);
  }
  for (const auto& [input, message] :
       {std::pair<std::string, std::string>{"", "no user PIN given"}, {"111111\n", "no SO PIN given"}}) {
    RunResult r = Ukeyctl({"create", "none", "--serial", "S"}, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

// Keys and certificates made by the openssl command go in; the public key comes back out.
TEST_F(ukeyctlTool, ImportKeyAndCertificateAndExportPublicKey) {
  MakeKey("alice");
  std::string key = Path("rsa.pem"), cert = Path("rsa.crt"), other = Path("other.pem");
  // A 1024-bit RSA key, a self-signed DER certificate for it, and an unrelated SM2 key are made as
  // test inputs.
  ASSERT_EQ(
      uktest::Run({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", key})
          .status,
      0);
  ASSERT_EQ(uktest::Run({"/usr/bin/openssl", "req", "-x509", "-new", "-key", key, "-subj", "/CN=Bidder RSA", "-days",
                         "30", "-outform", "DER", "-out", cert})
                .status,
            0);
  ASSERT_EQ(uktest::Run(
                {"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:SM2", "-out", other})
                .status,
            0);

  RunResult r =
      Ukeyctl({"import-key", "alice", "--container", "r", "--pair", "exchange", "--key", key, "--user-pin", "123456"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Ukeyctl({"pubkey", "alice", "--container", "r", "--pair", "exchange"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The exported public key must match the PEM that openssl writes for the same key, byte for
  // byte.
  RunResult expect = uktest::Run({"/usr/bin/openssl", "pkey", "-in", key, "-pubout"});
  EXPECT_EQ(r.out, expect.out);
  r = Ukeyctl(
      {"import-cert", "alice", "--container", "r", "--pair", "exchange", "--cert", cert, "--user-pin", "123456"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A certificate for another key, and an SM2 key in the RSA container, are refused.
  ASSERT_EQ(uktest::Run({"/usr/bin/openssl", "req", "-x509", "-new", "-key", other, "-subj", "/CN=Other", "-out",
                         Path("o.crt")})
                .status,
            0);
  // The certificate belongs to the SM2 key, not to the RSA key held in container r.
  r = Ukeyctl({"import-cert", "alice", "--container", "r", "--pair", "exchange", "--cert", Path("o.crt"), "--user-pin",
               "123456"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not for the key"), std::string::npos) << r.err;
  // Container r already holds RSA, so an SM2 key is refused there. In the new container s, the
  // same key is accepted.
  r = Ukeyctl({"import-key", "alice", "--container", "r", "--pair", "sign", "--key", other, "--user-pin", "123456"});
  EXPECT_EQ(r.status, 1);
  r = Ukeyctl({"import-key", "alice", "--container", "s", "--pair", "sign", "--key", other, "--user-pin", "123456"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Ukeyctl({"dump", "alice"});
  EXPECT_NE(r.out.find("exchange  RSA-1024  certificate /CN=Bidder RSA"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sign      SM2-256"), std::string::npos) << r.out;
}

TEST_F(ukeyctlTool, SealRecordsTakeTheFormTheirPictureCallsFor) {
  MakeKey("alice");
  // The image bytes only begin like a real PNG or GIF; the rest is filler.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-fake-png-bytes";
  std::string gif = "GIF89a-fake-gif-bytes";
  Write("s.png", png);
  Write("s.gif", gif);
  Write("s.jpg", "\xFF\xD8\xFF\xE0jpeg");
  RunResult r = Ukeyctl({"seal", "alice", "--image", Path("s.png"), "--user", "张三", "--org", "ACME", "--desc", "d",
                         "--subject-dn", "CN=Zhang,O=ACME", "--valid-from", "2020-03-01", "--valid-to", "2021-03-01",
                         "--user-pin", "123456"});
  ASSERT_EQ(r.status, 0) << r.err;
  Bytes rec = SealValue("alice");
  // The record is long enough to hold at least the length field and the image.
  ASSERT_GE(rec.size(), 4 + png.size());
  EXPECT_EQ(U32(rec, 0), png.size());
  size_t tail = 0;
  auto texts = SealTexts(rec, tail);
  EXPECT_EQ(texts, (std::vector<std::string>{"张三", "ACME", "d", "CN=Zhang,O=ACME"}));  // UTF-8 kept
  // The PNG form ends in two 8-byte doubles, valid-from and then valid-to.
  ASSERT_EQ(tail, 16u);
  double from = 0, to = 0;
  // memcpy copies the doubles out without unaligned access and in host byte order.
  std::memcpy(&from, &rec[rec.size() - 16], 8);
  std::memcpy(&to, &rec[rec.size() - 8], 8);
  EXPECT_EQ(from, 43891.0);  // 2020-03-01 as an OLE Automation date
  // This is 365 days after the valid-from value, matching 2021-03-01.
  EXPECT_EQ(to, 44256.0);

  // A GIF replaces it: GBK texts, a 4-byte trailer, no dates; still one seal object.
  r = Ukeyctl({"seal", "alice", "--image", Path("s.gif"), "--user", "张三", "--org", "O", "--desc", "", "--subject-dn",
               "CN=Z", "--user-pin", "123456"});
  ASSERT_EQ(r.status, 0) << r.err;
  rec = SealValue("alice");
  texts = SealTexts(rec, tail);
  EXPECT_EQ(texts[0], "\xD5\xC5\xC8\xFD");  // 张三 in code page 936
  EXPECT_EQ(texts[2], "");
  // The GIF form has a 4-byte trailer instead of the 16 bytes of dates.
  EXPECT_EQ(tail, 4u);
  r = Ukeyctl({"dump", "alice"});
  // A second seal replaces the stored object rather than adding one, so the count stays at 1.
  EXPECT_NE(r.out.find("data objects 1"), std::string::npos) << r.out;

  struct Case {
    std::vector<std::string> extra;
    std::string image, message;
  } refused[] = {
      {{}, "s.jpg", "neither GIF nor PNG"},
      {{"--valid-from", "2020-01-01"}, "s.gif", "carries no dates"},
      {{"--valid-from", "2020-02-30"}, "s.png", "YYYY-MM-DD"},
      {{"--valid-from", "2021-01-01", "--valid-to", "2020-01-01"}, "s.png", "before"},
  };
  for (const Case& c : refused) {
    // These base arguments make a complete, accepted seal call. Each case adds a single fault on
    // top.
    std::vector<std::string> args = {"seal", "alice",  "--image", Path(c.image),  "--user", "u",          "--org",
                                     "o",    "--desc", "d",       "--subject-dn", "CN=x",   "--user-pin", "123456"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    r = Ukeyctl(args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
