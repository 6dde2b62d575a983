/*
 * Splits URLs and host-port texts and writes query strings. Malformed text is no error here: the
 * parsers answer with empty parts or the caller's default port, and both take their port through
 * portOrDefault. UrlBuilder stores its parameters raw and encodes them in toString(), so callers
 * must not encode them first.
 */
#include "platform/Url.h"

#include <algorithm>

namespace Quarn {

namespace {

// A port text made only of digits, within 1 to 65535; otherwise `fallback`.
uint32_t portOrDefault(const std::string& digits, uint32_t fallback) {
  // Five digits give at most 99999, so the sum below cannot overflow; the range is checked at the
  // end.
  if (digits.empty() || digits.size() > 5) return fallback;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value >= 1 && value <= 65535 ? value : fallback;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isUnreserved(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '!':
    case '~':
    case '*':
    case '(':
    case ')':
      return true;
    default:
      return false;
  }
}

}  // namespace

// "scheme://host[:port]path/file": the scheme is letters, the host runs to the
// first ':' or '/', the port is the digits after one ':', the path runs to the
// last '/'. One pass over the text, however long: a regular expression took
// seconds on a long URL.
Url::Url(const std::string& text, uint32_t defaultPort) : port(defaultPort) {
  // The query goes first, so that a '/' or ':' inside it cannot be taken for part of the path or
  // host.
  const std::string working = text.substr(0, text.find('?'));
  const size_t size = working.size();
  size_t schemeEnd = 0;
  while (schemeEnd < size && isAsciiLetter(working[schemeEnd])) ++schemeEnd;
  if (schemeEnd == 0 || working.compare(schemeEnd, 3, "://") != 0) return;
  const size_t hostStart = schemeEnd + 3;
  const size_t hostEnd = std::min(working.find_first_of("/:", hostStart), size);
  const size_t lastSlash = working.rfind('/');  // at least the one of "://"
  if (hostEnd == hostStart || lastSlash < hostEnd) return;
  size_t digitsStart = hostEnd;
  if (working[digitsStart] == ':') ++digitsStart;
  size_t pathStart = digitsStart;
  while (pathStart < size && working[pathStart] >= '0' && working[pathStart] <= '9') ++pathStart;

  scheme = working.substr(0, schemeEnd);
  host = working.substr(hostStart, hostEnd - hostStart);
  port = portOrDefault(working.substr(digitsStart, pathStart - digitsStart), defaultPort);
  path = working.substr(pathStart, lastSlash + 1 - pathStart);
  file = working.substr(lastSlash + 1);
  base = working.substr(0, lastSlash + 1);
}

bool isRemoteUrl(const std::string& text) {
  static const char* const prefixes[] = {"http://", "https://", "ftp://", "ftps://"};
  for (const char* prefix : prefixes) {
    if (text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0) return true;
  }
  return false;
}

HostPort parseHostPort(const std::string& text, uint32_t defaultPort, char separator) {
  HostPort result;
  result.port = defaultPort;
  if (text.empty()) return result;

  std::string rest;
  // In "[2001:db8::1]:443" the ']' is at 12, so the host is the 11 characters between the
  // brackets. A '[' that is never closed falls through to the plain split.
  size_t close = text[0] == '[' ? text.find(']') : std::string::npos;
  if (close != std::string::npos) {
    result.host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (rest.empty() || rest[0] != separator) return result;
    rest = rest.substr(1);
  } else {
    size_t split = text.find(separator);
    result.host = text.substr(0, split);
    if (split == std::string::npos) return result;
    rest = text.substr(split + 1);
  }
  // The port text ends at the next separator, if there is one: "host:80:x" gives 80 with ':' as
  // separator.
  result.port = portOrDefault(rest.substr(0, rest.find(separator)), defaultPort);
  return result;
}

std::string encodeUrlComponent(const std::string& text, const std::string& keep) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    // A zero byte is written as "%00" whatever `keep` holds; a blank (0x20) becomes "%20".
    if (isUnreserved(byte) || (byte != 0 && keep.find(c) != std::string::npos)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0x0F]);
    }
  }
  return out;
}

UrlBuilder::UrlBuilder(std::string base) : base_(std::move(base)) {}

// The reference stays valid while other keys are added, because std::map does not move its
// entries.
std::string& UrlBuilder::operator[](const std::string& key) { return parameters_[key]; }

std::string UrlBuilder::toString() const {
  std::string out = base_;
  for (const auto& parameter : parameters_) {
    out += '&';
    out += encodeUrlComponent(parameter.first);
    out += '=';
    out += encodeUrlComponent(parameter.second);
  }
  // The first parameter's '&' starts the query when the base has none.
  if (!parameters_.empty() && isRemoteUrl(base_) && base_.find('?') == std::string::npos) {
    out[base_.size()] = '?';
  }
  return out;
}

}  // namespace Quarn
