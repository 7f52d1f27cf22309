/*
 * Reads and writes a certificate's side properties as key=value lines. FormatCertProperties writes
 * the key provider fields only when bHasKeyProvInfo is set, and the friendly name only when
 * bHasFriendlyName is set. It escapes %, newline and carriage return. ParseCertProperties reverses
 * that and checks the result with ValidCertProperties. Unknown keys are ignored, a later line for
 * the same key overrides an earlier one, and a malformed line or escape fails the whole parse.
 */
#include "paxlet/CertProperties.h"

#include <cstdlib>

namespace paxlet {
namespace {

// Escaping % first lets Unescape read the output back unchanged; for example a%b becomes a%25b.
std::string Escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '%') out += "%25";
    else if (c == '\n') out += "%0A";
    else if (c == '\r') out += "%0D";
    else out += c;
  }
  return out;
}

// Only %25, %0A and %0D are accepted. Any other % sequence fails, including one cut short at the
// end. Example: a%0Ab gives a, newline, b.
bool Unescape(const std::string& value, std::string& out) {
  out.clear();
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    std::string code = value.substr(i + 1, 2);
    if (code == "25") out += '%';
    else if (code == "0A") out += '\n';
    else if (code == "0D") out += '\r';
    else return false;
    i += 2;
  }
  return true;
}

bool ParseNumber(const std::string& text, DWORD& value) {
  // At most ten digits, so the 64-bit accumulator cannot overflow. The range check below then
  // limits the value to 32 bits; for example 4294967296 is refused.
  if (text.empty() || text.size() > 10) return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  value = static_cast<DWORD>(v);
  return true;
}

}  // namespace

bool ParseCertProperties(const std::string& text, CertProperties& props) {
  // Reset first, so keys missing from the text keep their defaults.
  props = CertProperties();
  bool provider = false, container = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Strips a CR so files with CRLF line ends parse the same; blank lines and lines starting with
    // # are skipped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    // The key is everything before the first =, so a value may itself contain =.
    std::string key = line.substr(0, eq), raw = line.substr(eq + 1), value;
    if (!Unescape(raw, value)) return false;
    if (key == "provider") {
      props.strProvider = value;
      provider = true;
    } else if (key == "container") {
      props.strContainer = value;
      container = true;
    } else if (key == "provtype") {
      if (!ParseNumber(value, props.dwProvType)) return false;
    } else if (key == "keyspec") {
      if (!ParseNumber(value, props.dwKeySpec)) return false;
    } else if (key == "flags") {
      if (!ParseNumber(value, props.dwFlags)) return false;
    } else if (key == "friendlyname") {
      props.strFriendlyName = value;
      props.bHasFriendlyName = true;
    }
  }
  // Either name alone marks key information present, which ValidCertProperties then rejects unless
  // both are set.
  props.bHasKeyProvInfo = provider || container;
  if (!props.bHasKeyProvInfo) {
    // Key fields without a provider and container describe no key: they are
    // not kept (and would not be written back).
    const CertProperties defaults;
    props.dwProvType = defaults.dwProvType;
    props.dwFlags = defaults.dwFlags;
    props.dwKeySpec = defaults.dwKeySpec;
  }
  return ValidCertProperties(props);
}

bool ValidCertProperties(const CertProperties& props) {
  if (!props.bHasKeyProvInfo) return true;
  // Key information needs both names and a key spec of 1 or 2. Properties without key information
  // always pass.
  return !props.strProvider.empty() && !props.strContainer.empty() && (props.dwKeySpec == 1 || props.dwKeySpec == 2);
}

std::string FormatCertProperties(const CertProperties& props) {
  std::string out;
  if (props.bHasKeyProvInfo) {
    out += "provider=" + Escape(props.strProvider) + "\n";
    out += "container=" + Escape(props.strContainer) + "\n";
    out += "provtype=" + std::to_string(props.dwProvType) + "\n";
    out += "keyspec=" + std::to_string(props.dwKeySpec) + "\n";
    out += "flags=" + std::to_string(props.dwFlags) + "\n";
  }
  if (props.bHasFriendlyName) out += "friendlyname=" + Escape(props.strFriendlyName) + "\n";
  return out;
}

}  // namespace paxlet
