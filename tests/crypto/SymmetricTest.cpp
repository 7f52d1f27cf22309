// GenSymKey, SymEncryptMessage/SymDecryptMessage and SymEncryptFile/
// SymDecryptFile through the agent, with `openssl enc` as the peer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>

#include <cctype>
#include <string>

#include "CryptoAgent.h"
#include "FileEncryption.h"
#include "FrontEnd.h"
#include "RSADataEncryption.h"
#include "TestHelpers.h"
#include "paxlet/Utf.h"
#include "pkitest/Pki.h"

namespace {

using paxlet::BStr;
using paxlet::Utf16ToUtf8;
using paxlet::Utf8ToUtf16;

// 64 hex characters: the first 32 are the IV and the last 32 the SM4 key, as the split against
// openssl enc shows.
const std::string kSm4Key = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
// IV 8 octets, then three DES keys with odd parity.
const std::string k3DesKey = "a1aa2492c84d1e94cf5a68a003f36eb6ae2415a788af77c34edb3e8b6d650fef";

constexpr HRESULT kDecryptionFailed = MakeCode(0x80071771);
constexpr HRESULT kEncryptionFailed = MakeCode(0x80071770);

// A call's result code and its text. The text is empty when the call returned no string.
struct Answer {
  HRESULT code;
  std::string text;
};

Answer GenKey(CCryptoAgent& agent, const std::string& alg) {
  BStr out;
  HRESULT hr = agent.GenSymKey(Utf8ToUtf16(alg).c_str(), &out);
  // A null BSTR gives an empty text, so callers can check both the code and the text.
  return {hr, out.Get() ? Utf16ToUtf8(out.Get()) : ""};
}

Answer Encrypt(CCryptoAgent& agent, const std::string& msg, const std::string& alg, const std::string& key) {
  BStr out;
  HRESULT hr =
      agent.SymEncryptMessage(Utf8ToUtf16(msg).c_str(), Utf8ToUtf16(alg).c_str(), Utf8ToUtf16(key).c_str(), &out);
  return {hr, out.Get() ? Utf16ToUtf8(out.Get()) : ""};
}

Answer Decrypt(CCryptoAgent& agent, const std::string& b64, const std::string& alg, const std::string& key) {
  BStr out;
  HRESULT hr =
      agent.SymDecryptMessage(Utf8ToUtf16(b64).c_str(), Utf8ToUtf16(alg).c_str(), Utf8ToUtf16(key).c_str(), &out);
  return {hr, out.Get() ? Utf16ToUtf8(out.Get()) : ""};
}

// A DES key octet is valid when it has an odd number of set bits.
bool OddParity(uint8_t b) { return __builtin_popcount(b) % 2 == 1; }

// SM4 keys are 64 lowercase hex characters. 3DES keys are 32 octets whose last 24 have odd parity,
// while the first 8, the IV, are not checked.
TEST(GenSymKey, KeyTexts) {
  CCryptoAgent agent;
  Answer sm4 = GenKey(agent, "sm4");
  ASSERT_EQ(sm4.code, 0);
  ASSERT_EQ(sm4.text.size(), 64u);
  for (char c : sm4.text) EXPECT_TRUE(isdigit(c) || (c >= 'a' && c <= 'f')) << c;
  // The algorithm name works in either case, and a second key differs from the first.
  EXPECT_NE(GenKey(agent, "SM4").text, sm4.text);

  Answer des = GenKey(agent, "3DES");
  ASSERT_EQ(des.code, 0);
  const ByteVec material = FromHex(des.text);
  ASSERT_EQ(material.size(), 32u);
  for (size_t i = 8; i < 32; ++i) EXPECT_TRUE(OddParity(material[i])) << i;
  // and it is usable at once
  EXPECT_EQ(Encrypt(agent, "x", "3des", des.text).code, 0);

  // An unknown or empty name is refused, and LastError keeps that same code.
  EXPECT_EQ(GenKey(agent, "AES").code, E_INVALIDARG);
  EXPECT_EQ(static_cast<HRESULT>(agent.LastError()), E_INVALIDARG);
  EXPECT_EQ(GenKey(agent, "").code, E_INVALIDARG);
}

// What `openssl enc` makes of the same octets, in Base64 on one line.
std::string OpenSslEncBase64(const std::string& cipher, const std::string& keyHex, const std::string& ivHex,
                             const std::string& msg) {
  // -K and -iv take raw hex, so openssl enc uses them without deriving a key, and its default
  // padding applies.
  const std::string dir = pkitest::MakeTempDir("encpeer");
  pkitest::WriteFile(dir + "/m", msg);
  EXPECT_TRUE(::Run("openssl enc -" + cipher + " -K " + keyHex + " -iv " + ivHex + " -in " + dir + "/m -out " + dir +
                    "/c && openssl base64 -A -in " + dir + "/c -out " + dir + "/b"));
  return ReadFile(dir + "/b");
}

TEST(SymMessage, MatchesOpenSslAndRoundTrips) {
  CCryptoAgent agent;
  const std::string msg = "招标编号 2024-001: price 1,000,000";
  Answer sm4 = Encrypt(agent, msg, "SM4", kSm4Key);
  ASSERT_EQ(sm4.code, 0);
  // substr(32) is the key and substr(0, 32) the IV. Equality with openssl enc shows that both the
  // split and the padding match.
  EXPECT_EQ(sm4.text, OpenSslEncBase64("sm4-cbc", kSm4Key.substr(32), kSm4Key.substr(0, 32), msg));
  Answer des = Encrypt(agent, msg, "3des", k3DesKey);
  ASSERT_EQ(des.code, 0);
  // For 3DES, the first 16 hex characters are the 8-octet IV and the remaining 48 are the 24-octet
  // key.
  EXPECT_EQ(des.text, OpenSslEncBase64("des-ede3-cbc", k3DesKey.substr(16), k3DesKey.substr(0, 16), msg));

  Answer back = Decrypt(agent, sm4.text, "sm4", kSm4Key);
  EXPECT_EQ(back.code, 0);
  EXPECT_EQ(back.text, msg);
  back = Decrypt(agent, des.text, "3DES", k3DesKey);
  EXPECT_EQ(back.code, 0);
  EXPECT_EQ(back.text, msg);

  // one octet: one block of padding each
  EXPECT_EQ(Encrypt(agent, "a", "SM4", kSm4Key).text.size(), 24u);
  // One octet pads to one block. 16 octets of SM4 make 24 Base64 characters, and 8 octets of 3DES
  // make 12.
  EXPECT_EQ(Encrypt(agent, "a", "3DES", k3DesKey).text.size(), 12u);
}

TEST(SymMessage, RefusedInputs) {
  // Hex characters 62 and 63 are the last key octet. 00 has no set bits, so its parity is even.
  std::string evenParity = k3DesKey;
  evenParity.replace(62, 2, "00");  // last key octet
  std::string ivParityIgnored = k3DesKey;
  // A zero first IV octet is still accepted, so parity is checked only on key octets.
  ivParityIgnored.replace(0, 2, "00");
  struct Case {
    const char* name;
    std::string alg, key;
    HRESULT code;
  } cases[] = {
      {"63 characters", "SM4", kSm4Key.substr(1), E_INVALIDARG},
      {"65 characters", "SM4", kSm4Key + "0", E_INVALIDARG},
      {"not hexadecimal", "SM4", "x" + kSm4Key.substr(1), E_INVALIDARG},
      {"unknown algorithm", "AES", kSm4Key, E_INVALIDARG},
      {"empty algorithm", "", kSm4Key, E_INVALIDARG},
      {"even-parity key octet", "3DES", evenParity, ORVA_E_INVALID_KEY_ALG},
      {"IV parity does not matter", "3DES", ivParityIgnored, 0},
  };
  CCryptoAgent agent;
  // Every case must set LastError to its own code, including 0 on success, and must return text
  // only when it succeeds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Encrypt(agent, "text", c.alg, c.key);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(static_cast<HRESULT>(agent.LastError()), c.code);
    EXPECT_EQ(a.text.empty(), c.code != 0);
  }
}

TEST(SymMessage, WrongKeyAndBrokenCiphertexts) {
  CCryptoAgent agent;
  const std::string sm4 = Encrypt(agent, "sealed bid", "SM4", kSm4Key).text;
  std::string otherKey = kSm4Key;
  // Character 40 lies after the 32 IV characters, in the key half, so only the key changes.
  otherKey[40] = otherKey[40] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string b64, alg, key;
    HRESULT code;
  } cases[] = {
      {"wrong key", sm4, "SM4", otherKey, kDecryptionFailed},
      {"truncated", sm4.substr(0, 20), "SM4", kSm4Key, kDecryptionFailed},
      {"not Base64 at all", "!!!!", "SM4", kSm4Key, kDecryptionFailed},
      {"SM4 text read as 3DES", sm4, "3DES", k3DesKey, kDecryptionFailed},
  };
  // Each broken input fails with the same decryption code and no text. The 20 Base64 characters
  // decode to 15 octets, which is not a whole block.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Decrypt(agent, c.b64, c.alg, c.key);
    EXPECT_EQ(a.code, c.code);
    EXPECT_TRUE(a.text.empty());
  }
}

// Each test gets its own folder. TearDown resets the host-program setting that EmptySources
// changes.
class SymFile : public ::testing::Test {
 protected:
  void SetUp() override { dir = pkitest::MakeTempDir("symfile"); }
  void TearDown() override { SetHostProgram(0); }

  std::string Path(const std::string& name) const { return dir + "/" + name; }

  HRESULT EncryptFile(const std::string& src, const std::string& alg, const std::string& key, const std::string& dst,
                      VARIANT_BOOL* ok = nullptr) {
    // b starts true, so a failure that left it unchanged shows up as a mismatch with hr.
    VARIANT_BOOL b = VARIANT_TRUE;
    HRESULT hr = agent.SymEncryptFile(Utf8ToUtf16(src).c_str(), Utf8ToUtf16(alg).c_str(), Utf8ToUtf16(key).c_str(),
                                      Utf8ToUtf16(dst).c_str(), &b);
    if (ok) *ok = b;
    EXPECT_EQ(b == VARIANT_TRUE, hr == 0);
    EXPECT_EQ(static_cast<HRESULT>(agent.LastError()), hr);
    return hr;
  }
  HRESULT DecryptFile(const std::string& src, const std::string& alg, const std::string& key, const std::string& dst) {
    VARIANT_BOOL b = VARIANT_TRUE;
    HRESULT hr = agent.SymDecryptFile(Utf8ToUtf16(src).c_str(), Utf8ToUtf16(alg).c_str(), Utf8ToUtf16(key).c_str(),
                                      Utf8ToUtf16(dst).c_str(), &b);
    EXPECT_EQ(b == VARIANT_TRUE, hr == 0);
    return hr;
  }
  // Names in the folder, to see that no temporary file stays behind.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // Every name except . and .. is kept, so hidden files starting with a dot are seen too.
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.' || (std::string(e->d_name) != "." && std::string(e->d_name) != ".."))
        names.push_back(e->d_name);
    closedir(d);
    // Sorting makes two listings compare equal whatever order readdir returns.
    std::sort(names.begin(), names.end());
    return names;
  }
  bool Exists(const std::string& path) const { return access(path.c_str(), F_OK) == 0; }

  std::string dir;
  CCryptoAgent agent;
};

// For each cipher, our ciphertext must equal openssl enc's, openssl must decrypt ours, and we must
// decrypt openssl's. The sizes sit around the 16383/16384 boundary.
TEST_F(SymFile, ByteForByteWithOpenSslBothWays) {
  struct Case {
    const char* alg;
    const char* cipher;
    const std::string& key;
    // ivHex counts the IV's hex characters at the front of the key text. block is the cipher block
    // size in octets.
    size_t ivHex;
    size_t block;
  } algs[] = {{"SM4", "sm4-cbc", kSm4Key, 32, 16}, {"3DES", "des-ede3-cbc", k3DesKey, 16, 8}};
  for (const auto& a : algs) {
    for (size_t size : {size_t{1}, size_t{16383}, size_t{16384}, size_t{100000}}) {
      SCOPED_TRACE(std::string(a.alg) + " " + std::to_string(size));
      std::string data(size, '\0');
      for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + 7);
      const std::string tag = std::string(a.alg) + std::to_string(size);
      pkitest::WriteFile(Path(tag + ".src"), data);
      ASSERT_EQ(EncryptFile(Path(tag + ".src"), a.alg, a.key, Path(tag + ".enc")), 0);
      const std::string ours = ReadFile(Path(tag + ".enc"));
      // Padding adds 1 to block octets, so the length rounds up to the next whole block. 16384
      // octets of SM4 become 16400, and 16383 become 16384.
      EXPECT_EQ(ours.size(), (size / a.block + 1) * a.block);
      const std::string k = a.key.substr(a.ivHex), iv = a.key.substr(0, a.ivHex);
      ASSERT_TRUE(::Run("openssl enc -" + std::string(a.cipher) + " -K " + k + " -iv " + iv + " -in " +
                        Path(tag + ".src") + " -out " + Path(tag + ".ref")));
      EXPECT_TRUE(ours == ReadFile(Path(tag + ".ref")));
      ASSERT_TRUE(::Run("openssl enc -d -" + std::string(a.cipher) + " -K " + k + " -iv " + iv + " -in " +
                        Path(tag + ".enc") + " -out " + Path(tag + ".peer")));
      EXPECT_TRUE(ReadFile(Path(tag + ".peer")) == data);
      ASSERT_EQ(DecryptFile(Path(tag + ".ref"), a.alg, a.key, Path(tag + ".dec")), 0);
      EXPECT_TRUE(ReadFile(Path(tag + ".dec")) == data);
    }
  }
  // The files stay in the folder after the loop, so the two SM4 sizes around the boundary are read
  // again here.
  EXPECT_EQ(ReadFile(Path("SM416384.enc")).size(), 16400u);
  EXPECT_EQ(ReadFile(Path("SM416383.enc")).size(), 16384u);
}

// before is taken once every input exists. Each failing case must then leave the folder exactly as
// it was, with no target and no temporary file.
TEST_F(SymFile, FailuresLeaveNoTarget) {
  pkitest::WriteFile(Path("plain.txt"), std::string(5000, 'p'));
  ASSERT_EQ(EncryptFile(Path("plain.txt"), "SM4", kSm4Key, Path("c.bin")), 0);
  std::string otherKey = kSm4Key;
  otherKey[40] = otherKey[40] == '0' ? '1' : '0';
  std::string evenParity = k3DesKey;
  evenParity.replace(62, 2, "00");
  // 5000 octets encrypt to 5008. Cutting at 4000 keeps 250 whole blocks, so the length looks
  // valid, yet decryption must still fail.
  pkitest::WriteFile(Path("cut.bin"), ReadFile(Path("c.bin")).substr(0, 4000));
  pkitest::WriteFile(Path("exists.txt"), "x");
  const auto before = Listing();

  struct Case {
    const char* name;
    bool encrypt;
    std::string src, alg, key, dst;
    HRESULT code;
  } cases[] = {
      {"wrong key", false, Path("c.bin"), "SM4", otherKey, Path("out1"), kDecryptionFailed},
      {"truncated ciphertext", false, Path("cut.bin"), "SM4", kSm4Key, Path("out2"), kDecryptionFailed},
      {"SM4 file read as 3DES", false, Path("c.bin"), "3DES", k3DesKey, Path("out3"), kDecryptionFailed},
      {"unknown algorithm", true, Path("plain.txt"), "AES", kSm4Key, Path("out4"), E_INVALIDARG},
      {"even-parity 3DES key", true, Path("plain.txt"), "3DES", evenParity, Path("out5"), ORVA_E_INVALID_KEY_ALG},
      {"key of 63 characters", true, Path("plain.txt"), "SM4", kSm4Key.substr(1), Path("out6"), E_INVALIDARG},
      {"key not hexadecimal", true, Path("plain.txt"), "SM4", "g" + kSm4Key.substr(1), Path("out7"), E_INVALIDARG},
      {"missing source", true, Path("none.txt"), "SM4", kSm4Key, Path("out8"), MakeCode(0x80070002)},
      {"existing target", true, Path("plain.txt"), "SM4", kSm4Key, Path("exists.txt"), MakeCode(0x800700B7)},
      {"script target", true, Path("plain.txt"), "SM4", kSm4Key, Path("x.js"), ORVA_E_MALICIOUS_PATH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HRESULT hr = c.encrypt ? EncryptFile(c.src, c.alg, c.key, c.dst) : DecryptFile(c.src, c.alg, c.key, c.dst);
    EXPECT_EQ(hr, c.code);
    EXPECT_EQ(Listing(), before);
  }
  // The existing target keeps its content after the refusal.
  EXPECT_EQ(ReadFile(Path("exists.txt")), "x");
}

TEST_F(SymFile, SizeLimitUsesTheTrueSize) {
  // Sparse files: sizes without the gigabytes.
  const std::pair<off_t, HRESULT> cases[] = {
      {0x40000000, 0},  // exactly 1 GiB is accepted
      {0x40000001, ORVA_E_FILE_TOO_LARGE},
      {0x100000001LL, ORVA_E_FILE_TOO_LARGE},  // 4 GiB + 1 reads as 1 in 32 bits
      {0x140000000LL, ORVA_E_FILE_TOO_LARGE},  // 5 GiB reads as exactly 1 GiB
  };
  // The expected code is checked both against CheckFileSize directly and, for refused sizes,
  // against the agent.
  for (const auto& [size, code] : cases) {
    SCOPED_TRACE(size);
    const std::string path = Path("sparse" + std::to_string(size) + ".bin");
    // The comma expression writes an empty file first. truncate then extends it sparsely to the
    // given size without writing data.
    ASSERT_EQ(truncate((pkitest::WriteFile(path, ""), path).c_str(), size), 0);
    EXPECT_EQ(CheckFileSize(Utf8ToUtf16(path).c_str()), code);
    // Refused sizes must also stop SymEncryptFile with the same code. The accepted 1 GiB file is
    // only checked, never encrypted.
    if (code != 0) {
      EXPECT_EQ(EncryptFile(path, "SM4", kSm4Key, Path("never.bin")), code);
    }
    // No case may leave a target behind.
    EXPECT_FALSE(Exists(Path("never.bin")));
    // Each sparse file is removed before the next case.
    unlink(path.c_str());
  }
}

TEST_F(SymFile, EmptySources) {
  pkitest::WriteFile(Path("empty.txt"), "");
  // The agent's path check refuses an empty source before any cipher work.
  EXPECT_EQ(EncryptFile(Path("empty.txt"), "SM4", kSm4Key, Path("e.bin")), ORVA_E_EMPTY_FILE);
  EXPECT_EQ(DecryptFile(Path("empty.txt"), "SM4", kSm4Key, Path("e.bin")), ORVA_E_EMPTY_FILE);

  // The streaming routines: the host refuses an empty source, the plug-in
  // writes one block of padding, and decrypting nothing fails at the end.
  const ByteVec key(16, 1), iv(16, 2);
  // host selects the host-program mode. written is the size of routine.out after the call, which
  // "wb" empties first each time.
  struct Case {
    BOOL host;
    bool encrypt;
    HRESULT code;
    size_t written;
  } cases[] = {{1, true, 30, 0}, {1, false, 30, 0}, {0, true, 0, 16}, {0, false, 6001, 0}};
  for (const auto& c : cases) {
    // This setting persists into later tests unless TearDown resets it.
    SetHostProgram(c.host);
    FILE* src = fopen(Path("empty.txt").c_str(), "rb");
    FILE* dst = fopen(Path("routine.out").c_str(), "wb");
    // Encryption takes a key size of 16 here; decryption takes no key size.
    const HRESULT hr = c.encrypt ? SymFileEncrypt(key.data(), src, NID_sm4_cbc, iv.data(), 16, dst)
                                 : SymFileDecrypt(key.data(), src, NID_sm4_cbc, iv.data(), dst);
    fclose(src);
    fclose(dst);
    EXPECT_EQ(hr, c.code) << c.host << c.encrypt;
    EXPECT_EQ(ReadFile(Path("routine.out")).size(), c.written);
  }
}

// AES-128 with 16, SM4 with 24 and 3DES with 16 are all refused with 87. Only 3DES with 24
// succeeds.
TEST(SymFileRoutines, CipherAndKeySizeChecks) {
  const std::string dir = pkitest::MakeTempDir("routines");
  pkitest::WriteFile(dir + "/s", "abc");
  // The 24 key octets cover the largest key size any case names.
  const ByteVec key(24, 1), iv(16, 2);
  struct Case {
    int nid;
    DWORD keySize;
    HRESULT code;
  } cases[] = {{NID_aes_128_cbc, 16, 87}, {NID_sm4_cbc, 24, 87}, {NID_des_ede3_cbc, 16, 87}, {NID_des_ede3_cbc, 24, 0}};
  for (const auto& c : cases) {
    FILE* src = fopen((dir + "/s").c_str(), "rb");
    FILE* dst = fopen((dir + "/d").c_str(), "wb");
    EXPECT_EQ(SymFileEncrypt(key.data(), src, c.nid, iv.data(), c.keySize, dst), c.code) << c.nid;
    fclose(src);
    fclose(dst);
  }
}

}  // namespace
