/*
 * Serializes a seal's picture and texts into one byte record whose layout depends on the picture's
 * type, and turns ISO dates into OLE Automation day numbers for the PNG layout. BuildSealRecord
 * detects the type from the picture's leading bytes and writes the image with a 32-bit
 * little-endian length. It then writes four length-prefixed texts, converted to GBK through iconv
 * only for GIF, and ends with either a zero trailer or two raw doubles. OleDateFromIso checks the
 * date and counts days with DaysFromCivil, measured from 1899-12-30.
 */
#include "SealRecord.h"

#include <iconv.h>

#include <cstdio>
#include <cstring>

namespace ukeyctl {

namespace {

// Least significant byte first, so 0x01020304 is written as 04 03 02 01.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutText(std::vector<uint8_t>& out, const std::string& text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// The output buffer is twice the input plus 4 bytes. The conversion succeeds only if iconv reports
// no error and consumed every input byte, and out is left untouched on failure.
bool Utf8ToGbk(const std::string& in, std::string& out) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::vector<char> src(in.begin(), in.end());
  std::vector<char> dst(in.size() * 2 + 4);
  char* ip = src.data();
  size_t il = src.size();
  char* op = dst.data();
  size_t ol = dst.size();
  bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0;
  iconv_close(cd);
  if (ok) out.assign(dst.data(), op);
  return ok;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
long DaysFromCivil(long y, unsigned m, unsigned d) {
  // Worked through for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 *
  // 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

}  // namespace

ImageType DetectImageType(const std::vector<uint8_t>& image) {
  if (image.size() >= 3 && image[0] == 'G' && image[1] == 'I' && image[2] == 'F') return ImageType::Gif;
  // Only bytes 1 to 3 are compared with "PNG"; byte 0 is not checked.
  if (image.size() >= 4 && image[1] == 'P' && image[2] == 'N' && image[3] == 'G') return ImageType::Png;
  return ImageType::Unknown;
}

bool OleDateFromIso(const std::string& iso, double& out) {
  unsigned y = 0, m = 0, d = 0;
  char tail = 0;
  // sscanf returns 3 only when nothing follows the day, and the length of 10 keeps the fields at
  // their fixed widths.
  if (iso.size() != 10 || std::sscanf(iso.c_str(), "%4u-%2u-%2u%c", &y, &m, &d, &tail) != 3 || m < 1 || m > 12 ||
      d < 1 || d > 31)
    return false;
  long days = DaysFromCivil(y, m, d);
  unsigned dim[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // Days past the month's end are rejected, with February 29 allowed only in leap years, so
  // 1900-02-29 fails.
  if (d > dim[m - 1] + ((m == 2 && leap) ? 1 : 0)) return false;
  // Counted from 1899-12-30, so 1900-01-01 gives 2.0.
  out = static_cast<double>(days - DaysFromCivil(1899, 12, 30));
  return true;
}

bool BuildSealRecord(const SealFields& f, std::vector<uint8_t>& record, std::string& error) {
  ImageType type = DetectImageType(f.image);
  if (type == ImageType::Unknown) {
    error = "the picture is neither GIF nor PNG";
    return false;
  }
  record.clear();
  PutU32(record, static_cast<uint32_t>(f.image.size()));
  record.insert(record.end(), f.image.begin(), f.image.end());
  const std::string* texts[] = {&f.user, &f.organisation, &f.description, &f.subjectDn};
  const char* names[] = {"user", "organisation", "description", "subject DN"};
  for (size_t i = 0; i < 4; ++i) {
    std::string stored = *texts[i];
    // stored starts as the UTF-8 text, which the PNG form keeps unchanged.
    if (type == ImageType::Gif && !Utf8ToGbk(*texts[i], stored)) {
      error = std::string("the ") + names[i] + " text has no GBK (code page 936) form";
      return false;
    }
    PutText(record, stored);
  }
  if (type == ImageType::Gif) {
    PutU32(record, 0);  // trailer: present, never read
  } else {
    for (double date : {f.validFrom, f.validTo}) {
      uint8_t raw[8];
      std::memcpy(raw, &date, 8);  // x86-64 is little-endian, as the record is
      record.insert(record.end(), raw, raw + 8);
    }
  }
  return true;
}

}  // namespace ukeyctl
