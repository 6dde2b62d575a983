// URL and host:port parsing. The one-pass URL parser is held against the
// regular expression it replaced, on texts short enough for that to finish.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/regex.hpp>

#include "platform/Url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Quarn::Url;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // 80 is the port expected whenever the text names none that is usable.
  const Url url(text, 80);

  if (text.size() <= 512) {
    static const boost::regex pattern(R"(^([a-zA-Z]+)://([^/:]+)[:]?(\d*)((?:[^/]*/)+)(.*)$)");
    const std::string working = text.substr(0, text.find('?'));
    boost::smatch match;
    bool matched = false;
    try {
      matched = boost::regex_match(working, match, pattern);
    } catch (const std::runtime_error&) {
      return 0;  // the expression gave up; nothing to compare
    }
    if (matched != !url.scheme.empty()) __builtin_trap();
    if (matched && (url.scheme != match[1].str() || url.host != match[2].str() ||
                    url.path != match[4].str() || url.file != match[5].str() ||
                    url.base != working.substr(0, working.size() - url.file.size()))) {
      __builtin_trap();
    }
    if (matched) {
      const std::string digits = match[3].str();
      // More than five digits count as 0 without calling stoul, which would throw on a long run.
      // "70000" is converted but lies above 65535, so port 80 is expected for it too.
      const unsigned long port = digits.empty() || digits.size() > 5 ? 0 : std::stoul(digits);
      if (url.port != (port >= 1 && port <= 65535 ? port : 80)) __builtin_trap();
    }
    // A text that does not match must leave the default port and no half-filled host or path.
    if (!matched && (url.port != 80 || !url.host.empty() || !url.path.empty())) __builtin_trap();
  }
  if (url.port < 1 || url.port > 65535) __builtin_trap();

  // Whatever the separator, the port stays in range and the host is no longer than the text.
  for (char separator : {':', ' ', ','}) {
    const Quarn::HostPort hostPort = Quarn::parseHostPort(text, 8080, separator);
    if (hostPort.port < 1 || hostPort.port > 65535) __builtin_trap();
    if (hostPort.host.size() > text.size()) __builtin_trap();
  }
  Quarn::isRemoteUrl(text);
  return 0;
}
