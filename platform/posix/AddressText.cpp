#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/NameResolver.h"

namespace Quarn {

bool isNumericAddress(const std::string& text) {
  // inet_pton reads up to the terminator, so an embedded zero byte would hide a tail.
  if (text.empty() || std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
  in6_addr buffer;
  return inet_pton(AF_INET, text.c_str(), &buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), &buffer) == 1;
}

}  // namespace Quarn
