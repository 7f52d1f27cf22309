// The seal record: the value of the data object that carries a bidder's
// electronic seal. Counts are 32-bit little-endian:
//   image size, image (GIF or PNG), then user, organisation, description and
//   certificate subject DN, each as length + bytes, then
//   GIF form: a 4-byte trailer (zero); texts in code page 936 (GBK)
//   PNG form: valid-from and valid-to as OLE Automation dates (little-endian
//             doubles, days since 1899-12-30); texts in UTF-8
#ifndef UKEYCTL_SEALRECORD_H
#define UKEYCTL_SEALRECORD_H

#include <cstdint>
#include <string>
#include <vector>

namespace ukeyctl {

enum class ImageType { Unknown, Gif, Png };
ImageType DetectImageType(const std::vector<uint8_t>& image);

struct SealFields {
  std::vector<uint8_t> image;
  std::string user, organisation, description, subjectDn;  // UTF-8
  double validFrom = 0, validTo = 0;                       // OLE dates, PNG form only
};

// Builds the record in the form the picture calls for. Fails (with a reason)
// on an unknown picture type or a text that has no GBK form.
bool BuildSealRecord(const SealFields& fields, std::vector<uint8_t>& record, std::string& error);

// "YYYY-MM-DD" -> OLE Automation date of that day's midnight.
bool OleDateFromIso(const std::string& iso, double& out);

}  // namespace ukeyctl

#endif  // UKEYCTL_SEALRECORD_H
