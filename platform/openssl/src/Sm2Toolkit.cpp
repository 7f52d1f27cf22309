/*
 * Implements the SM2 helpers over OpenSSL. Group() builds the curve once, and Curve() reads a, b,
 * Gx, Gy and n − 2 from it once into a static; ComputeZ and PrivateValueInRange both depend on
 * those constants. ComputeZ hashes them with the identity and public point through SM3, and keeps
 * recent results in a small mutex-guarded ring. The DER and flat ciphertext forms are written by
 * hand-rolled encoders and read back by DerReader-based decoders that check every field.
 */
#include "paxlet/Sm2Toolkit.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include <array>
#include <cstring>
#include <mutex>

#include "paxlet/DerReader.h"
#include "paxlet/OpenSslPtr.h"

namespace paxlet {
namespace sm2 {
namespace {

// The curve's constants, taken from the group once: a || b || Gx || Gy (the
// curve part of Z) and n - 2 (the largest private value). ok is false when
// OpenSSL cannot give them.
struct CurveConstants {
  unsigned char abGxGy[128];
  unsigned char orderMinus2[32];
  bool ok = false;
};

// The lambda runs once, guarded by C++ static initialisation, so threads share one result. Any
// failure returns with ok false, and callers must check ok. Every value is padded to exactly 32
// bytes because Z hashes fixed-width fields; BN_bn2binpad answers 32 only when the value fits.
const CurveConstants& Curve() {
  static const CurveConstants kCurve = [] {
    CurveConstants out{};
    const EC_GROUP* group = Group();
    ossl::BnCtxPtr ctx(BN_CTX_new());
    ossl::BnPtr a(BN_new()), b(BN_new()), p(BN_new()), gx(BN_new()), gy(BN_new()), limit(BN_new());
    if (group == nullptr || !ctx || !a || !b || !p || !gx || !gy || !limit ||
        EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx.get(), gy.get(), ctx.get()) != 1 ||
        BN_copy(limit.get(), EC_GROUP_get0_order(group)) == nullptr || BN_sub_word(limit.get(), 2) != 1 ||
        BN_bn2binpad(limit.get(), out.orderMinus2, 32) != 32)
      return out;
    // The order a, b, Gx, Gy is the order in which Z hashes the curve fields, so the whole
    // 128-byte block goes to the digest in one update.
    unsigned char* at = out.abGxGy;
    for (const BIGNUM* v : {a.get(), b.get(), gx.get(), gy.get()}) {
      if (BN_bn2binpad(v, at, 32) != 32) return out;
      at += 32;
    }
    out.ok = true;
    return out;
  }();
  return kCurve;
}

// The Z values computed last, by public key and identity: a signer uses the
// same key and identity signature after signature. Identities longer than an
// entry holds are computed every time.
class ZMemo {
 public:
  // Identities longer than this are neither stored nor looked up, so they are hashed on every
  // call.
  static constexpr std::size_t kMaxId = 64;

  bool Find(const unsigned char xy[64], const unsigned char* id, std::size_t idLen, unsigned char z[32]) {
    if (idLen > kMaxId) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A hit needs the same identity length, the same point and the same identity bytes. An
    // identity of length 0 skips the memcmp because id may then be null.
    for (const Entry& e : m_entries) {
      if (e.used && e.idLen == idLen && std::memcmp(e.xy, xy, 64) == 0 &&
          (idLen == 0 || std::memcmp(e.id, id, idLen) == 0)) {
        std::memcpy(z, e.z, 32);
        return true;
      }
    }
    return false;
  }

  void Remember(const unsigned char xy[64], const unsigned char* id, std::size_t idLen, const unsigned char z[32]) {
    if (idLen > kMaxId) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Slots are overwritten round-robin: m_next runs 0..7, then wraps back to 0, replacing the
    // oldest entry. Nothing checks for an existing copy, so two threads that both miss on one key
    // may store it twice.
    Entry& e = m_entries[m_next];
    m_next = (m_next + 1) % m_entries.size();
    std::memcpy(e.xy, xy, 64);
    if (idLen != 0) std::memcpy(e.id, id, idLen);
    e.idLen = idLen;
    std::memcpy(e.z, z, 32);
    e.used = true;
  }

 private:
  struct Entry {
    unsigned char xy[64];
    unsigned char id[kMaxId];
    std::size_t idLen = 0;
    unsigned char z[32];
    bool used = false;
  };
  std::mutex m_mutex;
  std::array<Entry, 8> m_entries{};
  std::size_t m_next = 0;
};

ZMemo& Memo() {
  static ZMemo memo;
  return memo;
}

// --- DER writing ---

void PutLength(std::vector<unsigned char>& out, std::size_t n) {
  // Short form below 128. Otherwise the bytes of n are collected least significant first and
  // emitted in reverse after 0x80|count; for example, n = 300 gives 82 01 2C.
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
    return;
  }
  unsigned char len[sizeof(std::size_t)];
  std::size_t k = 0;
  for (std::size_t v = n; v != 0; v >>= 8) len[k++] = static_cast<unsigned char>(v);
  out.push_back(static_cast<unsigned char>(0x80 | k));
  while (k != 0) out.push_back(len[--k]);
}

// A non-negative 32-byte big-endian value as a minimal INTEGER.
void PutInteger(std::vector<unsigned char>& out, const unsigned char v[32]) {
  // skip stops at 31, so a zero value still keeps one byte and encodes as 02 01 00. A top bit set
  // after the skipped zeros needs a 00 pad: a 32-byte value starting 0x80 becomes 02 21 00 80 ….
  std::size_t skip = 0;
  while (skip < 31 && v[skip] == 0) ++skip;
  bool pad = (v[skip] & 0x80) != 0;
  out.push_back(0x02);
  PutLength(out, 32 - skip + (pad ? 1 : 0));
  if (pad) out.push_back(0x00);
  out.insert(out.end(), v + skip, v + 32);
}

void PutOctets(std::vector<unsigned char>& out, const unsigned char* v, std::size_t n) {
  out.push_back(0x04);
  PutLength(out, n);
  out.insert(out.end(), v, v + n);
}

// --- DER reading ---

// An INTEGER's content as a 32-byte big-endian value: non-empty, minimal
// (no zero octet in front unless the next one has its top bit set), not
// negative, at most 32 significant bytes.
bool IntegerTo32(const unsigned char* v, std::size_t n, unsigned char out[32]) {
  // An empty or negative content is refused first. A leading zero is allowed only in front of a
  // byte with its top bit set, so 00 7F is refused while 00 80 is accepted.
  if (n == 0 || (v[0] & 0x80) != 0) return false;
  if (n > 1 && v[0] == 0 && (v[1] & 0x80) == 0) return false;
  // The single permitted pad byte is dropped, so a 33-byte INTEGER whose significant part is 32
  // bytes still fits. A lone 00 stays one byte and yields all zeros.
  if (v[0] == 0 && n > 1) {
    ++v;
    --n;
  }
  if (n > 32) return false;
  std::memset(out, 0, 32 - n);
  std::memcpy(out + 32 - n, v, n);
  return true;
}

}  // namespace

const EC_GROUP* Group() {
  // Owned, so it is released when the module holding this copy of the
  // toolkit is unloaded (the token modules are dlopen'd and dlclose'd by
  // their callers) as well as at exit.
  static const ossl::EcGroupPtr kGroup(EC_GROUP_new_by_curve_name(NID_sm2));
  return kGroup.get();
}

bool ComputeZ(const unsigned char publicXY[64], const unsigned char* id, std::size_t idLen, unsigned char z[32]) {
  // The limit is 8192 because ENTL is idLen·8 in 16 bits: 8191·8 = 65528 fits, while 8192 would
  // wrap to 0.
  if (publicXY == nullptr || z == nullptr || idLen >= 8192 || (id == nullptr && idLen != 0)) return false;
  // The memo is consulted before Curve(), so a hit needs neither the curve constants nor a digest.
  if (Memo().Find(publicXY, id, idLen, z)) return true;
  const CurveConstants& curve = Curve();
  if (!curve.ok) return false;
  ossl::EvpMdCtxPtr md(EVP_MD_CTX_new());
  // ENTL is big-endian bits: the 16-byte default identity gives 128, that is 00 80.
  unsigned char entl[2] = {static_cast<unsigned char>((idLen * 8) >> 8), static_cast<unsigned char>(idLen * 8)};
  unsigned int cb = 0;
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) != 1 ||
      EVP_DigestUpdate(md.get(), entl, sizeof entl) != 1 ||
      (idLen != 0 && EVP_DigestUpdate(md.get(), id, idLen) != 1) ||
      EVP_DigestUpdate(md.get(), curve.abGxGy, sizeof curve.abGxGy) != 1 ||
      EVP_DigestUpdate(md.get(), publicXY, 64) != 1 || EVP_DigestFinal_ex(md.get(), z, &cb) != 1 || cb != 32)
    return false;
  // Only a complete, 32-byte digest reaches the memo; any failure above returns before this.
  Memo().Remember(publicXY, id, idLen, z);
  return true;
}

bool ComputeZ(const EVP_PKEY* publicKey, const unsigned char* id, std::size_t idLen, unsigned char z[32]) {
  // Only the 65-byte uncompressed form 04 || x || y is accepted. Any other encoding or curve size
  // fails on the buffer size, the length check or the prefix.
  unsigned char point[65];
  std::size_t cbPoint = 0;
  if (publicKey == nullptr ||
      EVP_PKEY_get_octet_string_param(publicKey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &cbPoint) != 1 ||
      cbPoint != sizeof point || point[0] != 0x04)
    return false;
  return ComputeZ(point + 1, id, idLen, z);
}

// Left-padding to 32 bytes makes memcmp compare the big-endian values numerically against n − 2.
// The padded copy holds the private value and is cleansed before returning.
bool PrivateValueInRange(const unsigned char* d, std::size_t len) {
  const CurveConstants& curve = Curve();
  if (d == nullptr || len > 32 || !curve.ok) return false;
  unsigned char padded[32] = {};
  std::memcpy(padded + 32 - len, d, len);
  bool zero = true;
  for (unsigned char b : padded) zero = zero && b == 0;
  bool inRange = !zero && std::memcmp(padded, curve.orderMinus2, 32) <= 0;
  OPENSSL_cleanse(padded, sizeof padded);
  return inRange;
}

// Each INTEGER takes at most 2 + 33 bytes, so the body is at most 70 bytes. Its length therefore
// always uses the short form.
bool RawSignatureToDer(const unsigned char rs[64], std::vector<unsigned char>* der) {
  if (rs == nullptr || der == nullptr) return false;
  std::vector<unsigned char> body;
  body.reserve(70);
  PutInteger(body, rs);
  PutInteger(body, rs + 32);
  der->clear();
  der->push_back(0x30);
  PutLength(*der, body.size());
  der->insert(der->end(), body.begin(), body.end());
  return true;
}

bool DerSignatureToRaw(const unsigned char* der, std::size_t derLen, unsigned char rs[64]) {
  if (der == nullptr || rs == nullptr) return false;
  DerReader top(der, derLen);
  DerElement seq, r, s;
  // The outer reader must hold only the SEQUENCE, and the body only the two INTEGERs; IntegerTo32
  // then enforces the minimal, non-negative form.
  if (!top.Expect(der::kSequence, seq) || !top.Empty()) return false;
  DerReader body(seq);
  return body.Expect(der::kInteger, r) && body.Expect(der::kInteger, s) && body.Empty() &&
         IntegerTo32(r.pbValue, r.cbValue, rs) && IntegerTo32(s.pbValue, s.cbValue, rs + 32);
}

bool CipherToDer(const Cipher& c, std::vector<unsigned char>* der) {
  if (der == nullptr || c.ciphertext.empty()) return false;
  std::vector<unsigned char> body;
  body.reserve(c.ciphertext.size() + 110);
  PutInteger(body, c.x);
  PutInteger(body, c.y);
  PutOctets(body, c.hash, sizeof c.hash);
  PutOctets(body, c.ciphertext.data(), c.ciphertext.size());
  der->clear();
  der->push_back(0x30);
  PutLength(*der, body.size());
  der->insert(der->end(), body.begin(), body.end());
  return true;
}

// All structure and size checks run before anything is written. A failure in the INTEGER
// conversion can still leave c->x partly written.
bool CipherFromDer(const unsigned char* der, std::size_t derLen, Cipher* c) {
  if (der == nullptr || c == nullptr) return false;
  DerReader top(der, derLen);
  DerElement seq, x, y, c3, c2;
  if (!top.Expect(der::kSequence, seq) || !top.Empty()) return false;
  DerReader body(seq);
  if (!body.Expect(der::kInteger, x) || !body.Expect(der::kInteger, y) || !body.Expect(der::kOctetString, c3) ||
      !body.Expect(der::kOctetString, c2) || !body.Empty() || c3.cbValue != sizeof c->hash || c2.cbValue == 0)
    return false;
  if (!IntegerTo32(x.pbValue, x.cbValue, c->x) || !IntegerTo32(y.pbValue, y.cbValue, c->y)) return false;
  std::memcpy(c->hash, c3.pbValue, sizeof c->hash);
  c->ciphertext.assign(c2.pbValue, c2.pbValue + c2.cbValue);
  return true;
}

void CipherToC1C2C3(const Cipher& c, std::vector<unsigned char>* flat) {
  // assign discards whatever flat held before. C1 is followed by C2 and then the hash, so a
  // 10-byte C2 gives 65 + 10 + 32 = 107 bytes.
  flat->assign(1, 0x04);
  flat->insert(flat->end(), c.x, c.x + sizeof c.x);
  flat->insert(flat->end(), c.y, c.y + sizeof c.y);
  flat->insert(flat->end(), c.ciphertext.begin(), c.ciphertext.end());
  flat->insert(flat->end(), c.hash, c.hash + sizeof c.hash);
}

bool CipherFromC1C2C3(const unsigned char* flat, std::size_t len, Cipher* c) {
  // 97 is C1 (65) plus the hash (32); a length equal to it leaves C2 empty and is refused. C2 is
  // the span from offset 65 up to the final 32 bytes.
  if (flat == nullptr || c == nullptr || len <= 97 || flat[0] != 0x04) return false;
  std::memcpy(c->x, flat + 1, 32);
  std::memcpy(c->y, flat + 33, 32);
  c->ciphertext.assign(flat + 65, flat + len - 32);
  std::memcpy(c->hash, flat + len - 32, 32);
  return true;
}

}  // namespace sm2
}  // namespace paxlet
