/*
 * Walks one DER certificate with DerReader and keeps views into the caller's buffer instead of
 * copies. ReadCertFields checks the outer Certificate layout and records the signature algorithm
 * as dotted text through OidText and OpenSSL. It then steps through the TBSCertificate fields in
 * their fixed order and hands the optional [3] extensions to ReadExtensions. Only key usage and
 * the subject key identifier are taken from the extensions; every other extension is checked for
 * shape and skipped. Any mismatch returns false, and the output may then hold fields read before
 * the failure.
 */
#include "CertFields.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <cstring>

#include "paxlet/DerReader.h"
#include "paxlet/OpenSslPtr.h"

namespace paxlet {

namespace {

// The full element, tag and length included; issuer, subject, key info and both times are kept in
// this form.
ByteView Whole(const DerElement& e) { return ByteView{e.pbEncoded, e.cbEncoded}; }

// 2.5.29.15 and 2.5.29.14
constexpr uint8_t kKeyUsageOid[] = {0x55, 0x1D, 0x0F};
constexpr uint8_t kSubjectKeyIdOid[] = {0x55, 0x1D, 0x0E};

// Compares only the value bytes of an OID element with the encoded arcs, so the tag and length are
// not part of the match.
bool IsOid(const DerElement& oid, const uint8_t* pb, size_t cb) {
  return oid.cbValue == cb && std::memcmp(oid.pbValue, pb, cb) == 0;
}

// Accepts either UTCTime or GeneralizedTime and keeps the whole encoded element, so CompareTime
// can later decode it with OpenSSL.
bool ReadTime(DerReader& r, ByteView& out) {
  DerElement t;
  if (!r.Next(t) || (t.tag != der::kUtcTime && t.tag != der::kGeneralizedTime)) return false;
  out = Whole(t);
  return true;
}

// KeyUsage ::= BIT STRING; the first octet after the unused-bits count,
// with unused bits cleared when it is the only one.
bool ReadKeyUsage(const DerElement& value, uint8_t& bits) {
  DerReader r(value);
  DerElement bs;
  // The first value octet counts the unused trailing bits, which DER limits to 0..7; an empty BIT
  // STRING or any data after it fails.
  if (!r.Expect(der::kBitString, bs) || !r.Empty() || bs.cbValue == 0 || bs.pbValue[0] > 7) return false;
  bits = 0;
  // Only the first data octet is kept, so key usage bits past the first byte are dropped, and a
  // lone count octet gives no bits.
  if (bs.cbValue >= 2) bits = bs.pbValue[1];
  // Example: value octets 07 80 keep 0x80, and the mask (0xFF << 7) cast to a byte is 0x80, so the
  // result is 0x80.
  if (bs.cbValue == 2) bits &= static_cast<uint8_t>(0xFF << bs.pbValue[0]);
  return true;
}

bool ReadExtensions(const DerElement& explicitTag, CertFields& f) {
  DerReader outer(explicitTag);
  DerElement list;
  if (!outer.Expect(der::kSequence, list) || !outer.Empty()) return false;
  // The counters let a repeated extension be detected after the loop; the Ok flags hold the decode
  // result of the last occurrence.
  int nKeyUsage = 0, nSubjectKeyId = 0;
  bool bKeyUsageOk = false, bSubjectKeyIdOk = false;
  DerReader exts(list);
  while (!exts.Empty()) {
    DerElement ext, oid, critical, value;
    bool bCritical = false;
    if (!exts.Expect(der::kSequence, ext)) return false;
    DerReader r(ext);
    // Each extension is SEQUENCE { OID, optional BOOLEAN critical, OCTET STRING value }; the
    // critical flag is read but not used.
    if (!r.Expect(der::kOid, oid) || !r.Optional(der::kBoolean, critical, bCritical) ||
        !r.Expect(der::kOctetString, value) || !r.Empty())
      return false;
    if (IsOid(oid, kKeyUsageOid, sizeof kKeyUsageOid)) {
      ++nKeyUsage;
      bKeyUsageOk = ReadKeyUsage(value, f.bKeyUsage);
    } else if (IsOid(oid, kSubjectKeyIdOid, sizeof kSubjectKeyIdOid)) {
      ++nSubjectKeyId;
      // The extension value is itself an OCTET STRING whose content is the identifier, so a second
      // level is unwrapped.
      DerReader inner(value);
      DerElement keyId;
      bSubjectKeyIdOk = inner.Expect(der::kOctetString, keyId) && inner.Empty();
      if (bSubjectKeyIdOk) f.subjectKeyId = ByteView{keyId.pbValue, keyId.cbValue};
    }
  }
  // A repeated or undecodable extension counts as absent, as OpenSSL treats it.
  f.bHasKeyUsage = nKeyUsage == 1 && bKeyUsageOk;
  // Clears the bits so a failed or repeated key usage leaves nothing behind.
  if (!f.bHasKeyUsage) f.bKeyUsage = 0;
  f.bHasSubjectKeyId = nSubjectKeyId == 1 && bSubjectKeyIdOk;
  if (!f.bHasSubjectKeyId) f.subjectKeyId = ByteView();
  return true;
}

}  // namespace

bool ReadCertFields(const uint8_t* pb, size_t cb, CertFields& f) {
  // Reset first so a reused CertFields keeps no views from an earlier certificate.
  f = CertFields();
  DerReader top(pb, cb);
  DerElement cert, tbs, sigAlg, sigValue, e;
  // Bytes after the certificate make the whole input invalid.
  if (!top.Expect(der::kSequence, cert) || !top.Empty()) return false;
  DerReader c(cert);
  if (!c.Expect(der::kSequence, tbs) || !c.Expect(der::kSequence, sigAlg) || !c.Expect(der::kBitString, sigValue) ||
      !c.Empty())
    return false;
  DerReader alg(sigAlg);
  DerElement algOid;
  // Only the algorithm OID is read; any parameters after it are not checked.
  if (!alg.Expect(der::kOid, algOid)) return false;
  f.strSignatureAlgOid = OidText(algOid);
  if (f.strSignatureAlgOid.empty()) return false;

  DerReader t(tbs);
  bool bPresent = false;
  // The optional [0] version is skipped without checking its value.
  if (!t.Optional(der::ContextConstructed(0), e, bPresent)) return false;
  DerElement serial, inner, issuer, validity, subject, spki;
  // An empty serial is refused. With the check below, 00 05 is refused as padded, while 00 85 is
  // kept because 85 alone would read as negative.
  if (!t.Expect(der::kInteger, serial) || serial.cbValue == 0) return false;
  // A padded INTEGER is not DER and OpenSSL refuses it; so do we.
  if (serial.cbValue > 1 && ((serial.pbValue[0] == 0x00 && !(serial.pbValue[1] & 0x80)) ||
                             (serial.pbValue[0] == 0xFF && (serial.pbValue[1] & 0x80))))
    return false;
  f.serial = ByteView{serial.pbValue, serial.cbValue};
  // The inner SEQUENCE is the TBS signature algorithm, taken only for its shape.
  if (!t.Expect(der::kSequence, inner) || !t.Expect(der::kSequence, issuer) || !t.Expect(der::kSequence, validity))
    return false;
  f.issuer = Whole(issuer);
  DerReader v(validity);
  if (!ReadTime(v, f.notBefore) || !ReadTime(v, f.notAfter) || !v.Empty()) return false;
  if (!t.Expect(der::kSequence, subject) || !t.Expect(der::kSequence, spki)) return false;
  f.subject = Whole(subject);
  f.subjectPublicKeyInfo = Whole(spki);
  // The [1] and [2] unique identifiers are skipped when present.
  if (!t.Optional(der::ContextPrimitive(1), e, bPresent) || !t.Optional(der::ContextPrimitive(2), e, bPresent))
    return false;
  DerElement extensions;
  if (!t.Optional(der::ContextConstructed(3), extensions, bPresent)) return false;
  if (bPresent && !ReadExtensions(extensions, f)) return false;
  // Anything left after the extensions makes the certificate invalid.
  return t.Empty();
}

std::string OidText(const DerElement& oid) {
  // Tag and value length are checked before the full encoding goes to OpenSSL.
  if (oid.tag != der::kOid || oid.cbValue == 0) return std::string();
  const unsigned char* p = oid.pbEncoded;
  ossl::Asn1ObjectPtr obj(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oid.cbEncoded)));
  if (!obj) return std::string();
  char text[128];
  // With the last argument 1, the text is numeric dotted form. The return value is the full text
  // length, so 128 or more means the buffer cut it off, and the result is then dropped.
  int n = OBJ_obj2txt(text, sizeof text, obj.get(), 1);
  return n > 0 && static_cast<size_t>(n) < sizeof text ? std::string(text, static_cast<size_t>(n)) : std::string();
}

}  // namespace paxlet
