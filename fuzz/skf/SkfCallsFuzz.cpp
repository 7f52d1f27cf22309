// Drives sequences of SKF_ calls against a virtual key, as a hostile caller
// would: devices connected and disconnected, containers, session keys and
// digests opened and closed in any order (stale handles included), and every
// buffer allocated at exactly the length passed with it, so a read or write
// past a stated length is caught by the sanitizer.
//
// Input: a stream of operations, one byte each (op % kOps), followed by the
// bytes the operation takes. The key (user PIN 123456) holds a container
// "fz" with an SM2 signature pair made once at start-up.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ScratchKey.h"
#include "skf/SKF.h"

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  bool Empty() const { return m_pos >= m_size; }
  uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
  uint32_t Len(uint32_t max) {  // a length up to max, or sometimes a huge one
    uint8_t b = Byte();
    if (b == 0xFF) return 0xFFFFFFFFu;
    if (b == 0xFE) return 0x80000000u;
    uint32_t v = static_cast<uint32_t>(b) << 8 | Byte();
    return max == 0 ? 0 : v % (max + 1);
  }
  // Up to n bytes of the input (fewer at its end), zero-filled to n.
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> v(n, 0);
    for (size_t i = 0; i < n && m_pos < m_size; ++i) v[i] = m_data[m_pos++];
    return v;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
};

// A heap block of exactly n bytes (null for 0), so the sanitizer sees its end.
struct Exact {
  explicit Exact(size_t n) : p(n ? new uint8_t[n] : nullptr), size(n) {
    if (n) std::memset(p.get(), 0xA5, n);
  }
  std::unique_ptr<uint8_t[]> p;
  size_t size;
};

// Every handle ever received, closed ones included: calls pick among them.
struct Handles {
  std::vector<HANDLE> devices, containers, keys, hashes;
  static HANDLE Pick(const std::vector<HANDLE>& v, uint8_t b) {
    if (v.empty() || b == 0xFF) return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1234));
    return v[b % v.size()];
  }
};

ECCPUBLICKEYBLOB g_pub{};

bool Setup() {
  scratch::MakeKey("fz", "rsa,sm2,sm3,sm4");
  char name[] = "ukey:fz";
  char app[] = "ORVA-Application";
  char pin[] = "123456";
  char cont[] = "fz";
  DEVHANDLE h = nullptr;
  HAPPLICATION a = nullptr;
  HCONTAINER c = nullptr;
  ULONG retry = 0;
  if (SKF_ConnectDev(name, &h) != SAR_OK || SKF_OpenApplication(h, app, &a) != SAR_OK ||
      SKF_VerifyPIN(a, USER_TYPE, pin, &retry) != SAR_OK || SKF_CreateContainer(a, cont, &c) != SAR_OK ||
      SKF_GenECCKeyPair(c, SGD_SM2_1, &g_pub) != SAR_OK) {
    abort();
  }
  SKF_DisConnectDev(h);
  return true;
}

constexpr int kOps = 20;

void Run(Input& in, Handles& hs) {
  switch (in.Byte() % kOps) {
    case 0: {
      char name[] = "ukey:fz";
      DEVHANDLE h = nullptr;
      if (SKF_ConnectDev(name, &h) == SAR_OK) hs.devices.push_back(h);
      break;
    }
    case 1: SKF_DisConnectDev(Handles::Pick(hs.devices, in.Byte())); break;
    case 2: {
      uint8_t which = in.Byte();
      char pin[40];
      std::strcpy(pin, (which & 1) ? "123456" : "");
      if (which & 2) std::memset(pin, '7', 33), pin[33] = '\0';  // refused before any try
      ULONG retry = 0;
      SKF_VerifyPIN(Handles::Pick(hs.devices, in.Byte()), USER_TYPE, pin, &retry);
      break;
    }
    case 3: {
      char cont[] = "fz";
      HCONTAINER c = nullptr;
      if (SKF_OpenContainer(Handles::Pick(hs.devices, in.Byte()), cont, &c) == SAR_OK) hs.containers.push_back(c);
      break;
    }
    case 4: SKF_CloseContainer(Handles::Pick(hs.containers, in.Byte())); break;
    case 5: {
      std::vector<uint8_t> key = in.Bytes(16);
      ULONG alg = (in.Byte() & 1) ? SGD_SMS4_CBC : SGD_SMS4_ECB;
      HANDLE k = nullptr;
      if (SKF_SetSymmKey(Handles::Pick(hs.devices, in.Byte()), key.data(), alg, &k) == SAR_OK) hs.keys.push_back(k);
      break;
    }
    case 6: {
      BLOCKCIPHERPARAM p{};
      p.IVLen = 16;
      p.PaddingType = in.Byte() & 1;
      HANDLE k = Handles::Pick(hs.keys, in.Byte());
      if (in.Byte() & 1) {
        SKF_DecryptInit(k, p);
      } else {
        SKF_EncryptInit(k, p);
      }
      break;
    }
    case 7: {  // encrypt or decrypt with fuzzed lengths on both sides
      uint8_t what = in.Byte() % 5;
      HANDLE k = Handles::Pick(hs.keys, in.Byte());
      uint32_t inLen = in.Len(600);
      Exact src(inLen > 4096 ? 64 : inLen);
      uint32_t room = in.Len(700);
      Exact out(room > 4096 ? 0 : room);
      ULONG len = room;
      BYTE* pOut = (in.Byte() & 1) ? out.p.get() : nullptr;
      uint32_t passed = inLen > 4096 ? inLen : static_cast<uint32_t>(src.size);
      if (pOut != nullptr && room > 4096) break;  // a caller that lies about its room cannot be helped
      if (inLen > 4096 && what < 4) break;        // nor one that lies about its input
      switch (what) {
        case 0: SKF_Encrypt(k, src.p.get(), passed, pOut, &len); break;
        case 1: SKF_EncryptUpdate(k, src.p.get(), passed, pOut, &len); break;
        case 2: SKF_Decrypt(k, src.p.get(), passed, pOut, &len); break;
        case 3: SKF_DecryptUpdate(k, src.p.get(), passed, pOut, &len); break;
        default: SKF_EncryptFinal(k, pOut, &len); break;
      }
      break;
    }
    case 8: {  // a wrapped session key: the blob's own lengths are fuzzed
      uint32_t n = in.Len(400);
      if (n > 4096) n = 180;
      Exact blob(n);
      std::vector<uint8_t> b = in.Bytes(n);
      if (n) std::memcpy(blob.p.get(), b.data(), n);
      HANDLE k = nullptr;
      if (SKF_ImportSessionKey(Handles::Pick(hs.containers, in.Byte()), SGD_SMS4_ECB, blob.p.get(),
                               static_cast<ULONG>(n), &k) == SAR_OK) {
        hs.keys.push_back(k);
      }
      break;
    }
    case 9: {
      uint32_t room = in.Len(200);
      if (room > 4096) room = 0;
      Exact out(room);
      ULONG len = room;
      SKF_ExportPublicKey(Handles::Pick(hs.containers, in.Byte()), in.Byte() & 1, room ? out.p.get() : nullptr, &len);
      break;
    }
    case 10: {
      uint32_t n = in.Len(64);
      if (n > 4096) break;
      Exact data(n);
      ECCSIGNATUREBLOB sig{};
      if (n) SKF_ECCSignData(Handles::Pick(hs.containers, in.Byte()), data.p.get(), n, &sig);
      if (n) SKF_ECCVerify(nullptr, &g_pub, data.p.get(), n, &sig);
      break;
    }
    case 11: {
      uint8_t b = in.Byte();
      HANDLE h = b & 1 ? Handles::Pick(hs.keys, in.Byte()) : Handles::Pick(hs.hashes, in.Byte());
      SKF_CloseHandle(h);
      break;
    }
    case 12: {
      uint32_t idLen = in.Len(40);
      if (idLen > 4096) break;
      Exact id(idLen);
      HANDLE h = nullptr;
      if (idLen &&
          SKF_DigestInit(Handles::Pick(hs.devices, in.Byte()), SGD_SM3, &g_pub, id.p.get(), idLen, &h) == SAR_OK) {
        hs.hashes.push_back(h);
      }
      break;
    }
    case 13: {
      uint32_t n = in.Len(100);
      if (n > 4096) break;
      Exact data(n);
      uint32_t room = in.Len(40);
      if (room > 4096) room = 0;
      Exact out(room);
      ULONG len = room;
      HANDLE h = Handles::Pick(hs.hashes, in.Byte());
      if (in.Byte() & 1) {
        SKF_Digest(h, data.p.get(), n, room ? out.p.get() : nullptr, &len);
      } else {
        SKF_DigestUpdate(h, data.p.get(), n);
        SKF_DigestFinal(h, room ? out.p.get() : nullptr, &len);
      }
      break;
    }
    case 14: {  // the list outputs with fuzzed room
      uint32_t room = in.Len(300);
      if (room > 4096) room = 0;
      Exact out(room);
      ULONG len = room;
      char* p = room ? reinterpret_cast<char*>(out.p.get()) : nullptr;
      HANDLE h = Handles::Pick(hs.devices, in.Byte());
      switch (in.Byte() % 5) {
        case 0: SKF_EnumContainer(h, p, &len); break;
        case 1: SKF_EnumFiles(h, p, &len); break;
        case 2: SKF_EnumApplication(h, p, &len); break;
        case 3: SKF_EnumDev(TRUE, p, &len); break;
        default: GetAuthCode(out.p.get(), &len); break;
      }
      break;
    }
    case 15: {  // external SM2 keys: any private value, any data length
      ECCPRIVATEKEYBLOB priv{};
      priv.BitLen = 256;
      std::vector<uint8_t> d = in.Bytes(32);
      std::memcpy(priv.PrivateKey + 32, d.data(), 32);
      if (in.Byte() & 1) std::memset(priv.PrivateKey + 32, 0xFF, 16);  // near or above the order
      uint32_t n = in.Len(40);
      if (n > 4096) break;
      Exact data(n);
      ECCSIGNATUREBLOB sig{};
      if (n) SKF_ExtECCSign(Handles::Pick(hs.devices, in.Byte()), &priv, data.p.get(), n, &sig);
      break;
    }
    case 16: {
      char cont[] = "fz2";
      HCONTAINER c = nullptr;
      HANDLE a = Handles::Pick(hs.devices, in.Byte());
      if (SKF_CreateContainer(a, cont, &c) == SAR_OK) hs.containers.push_back(c);
      SKF_DeleteContainer(a, cont);
      break;
    }
    case 17: {
      uint32_t room = in.Len(80);
      if (room > 4096) room = 0;
      Exact out(room);
      ULONG len = room;
      char file[] = "fzfile";
      HANDLE a = Handles::Pick(hs.devices, in.Byte());
      SKF_ReadFile(a, file, in.Byte(), in.Len(64), room ? out.p.get() : nullptr, &len);
      break;
    }
    case 18: {
      char file[] = "fzfile";
      HANDLE a = Handles::Pick(hs.devices, in.Byte());
      if (in.Byte() & 1) {
        SKF_CreateFile(a, file, 16, 0xFF, 0x10);
      } else {
        uint32_t n = in.Len(32);
        if (n > 4096) break;
        Exact data(n);
        SKF_WriteFile(a, file, in.Byte(), data.p.get(), n);
      }
      break;
    }
    default: SKF_CloseApplication(Handles::Pick(hs.devices, in.Byte())); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool s_ready = Setup();
  (void)s_ready;
  Input in(data, size);
  Handles hs;
  for (int n = 0; !in.Empty() && n < 64; ++n) Run(in, hs);
  // Whatever the sequence left open goes, so inputs do not pile up handles.
  for (HANDLE h : hs.keys) SKF_CloseHandle(h);
  for (HANDLE h : hs.hashes) SKF_CloseHandle(h);
  for (HANDLE h : hs.containers) SKF_CloseContainer(h);
  for (HANDLE h : hs.devices) SKF_DisConnectDev(h);
  return 0;
}
