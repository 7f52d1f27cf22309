// Crafts seal records byte by byte, so tests, benchmarks and the fuzz seeds
// can build well-formed records and break them on purpose.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sealtest {

using Bytes = std::vector<uint8_t>;

inline void PutU32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline void PutText(Bytes& out, const std::string& text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// A picture of n bytes (n >= 8) that starts like a GIF or a PNG file; the
// rest is a counting pattern, so a copy that is off by one byte shows.
inline Bytes Picture(const char* header, size_t headerSize, size_t n) {
  Bytes picture(header, header + headerSize);
  while (picture.size() < n) picture.push_back(static_cast<uint8_t>(picture.size() * 7 + 1));
  picture.resize(n);
  return picture;
}
inline Bytes GifPicture(size_t n) { return Picture("GIF89a", 6, n); }
inline Bytes PngPicture(size_t n) { return Picture("\x89PNG\r\n\x1a\n", 8, n); }

inline Bytes OleDates(double from, double to) {
  Bytes out(16);
  std::memcpy(out.data(), &from, 8);  // little-endian host, as the record is
  std::memcpy(out.data() + 8, &to, 8);
  return out;
}

struct RecordFields {
  Bytes picture;
  std::string user, organisation, description, subjectDn;  // stored bytes as given
  Bytes tail;                                              // trailer (GIF form) or dates (PNG form), appended as given
};

inline Bytes BuildRecord(const RecordFields& f) {
  Bytes record;
  PutU32(record, static_cast<uint32_t>(f.picture.size()));
  record.insert(record.end(), f.picture.begin(), f.picture.end());
  for (const std::string* text : {&f.user, &f.organisation, &f.description, &f.subjectDn}) PutText(record, *text);
  record.insert(record.end(), f.tail.begin(), f.tail.end());
  return record;
}

// Well-formed records of either form.
inline Bytes GifRecord(size_t pictureSize, const std::string& user = "user", const std::string& dn = "CN=Seal") {
  return BuildRecord({GifPicture(pictureSize), user, "org", "desc", dn, Bytes(4, 0)});
}
inline Bytes PngRecord(size_t pictureSize, const std::string& user = "user", const std::string& dn = "CN=Seal") {
  return BuildRecord({PngPicture(pictureSize), user, "org", "desc", dn, OleDates(45000.0, 45365.0)});
}

}  // namespace sealtest
