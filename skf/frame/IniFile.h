// Reading one integer from INI text, the way the Windows profile reader does:
// sections and keys compared without regard to case, the first matching key
// of the first matching section wins, the value's leading decimal digits
// (with an optional sign) are the number, anything else gives the default.
#ifndef SKF_FRAME_INIFILE_H
#define SKF_FRAME_INIFILE_H

#include <string>

namespace skf {

int ReadIniInt(const std::string& text, const std::string& section, const std::string& key, int nDefault);

// Reads a whole file (at most 1 MiB); false when it cannot be opened.
bool ReadSmallFile(const std::string& path, std::string& text);

}  // namespace skf

#endif
