#include "platform/posix/NameResolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/Logger.h"
#include "platform/NameResolver.h"

namespace Quarn {

namespace {

addrinfo* tailOf(addrinfo* list) {
  while (list && list->ai_next) list = list->ai_next;
  return list;
}

// Links the lists one after another; empty lists are dropped.
std::vector<addrinfo*> chain(std::vector<addrinfo*> segments) {
  // Keeps the start of each list so the destructor can separate them again. A1-A2, an empty list
  // and B1 become the chain A1-A2-B1 with kept holding A1 and B1.
  std::vector<addrinfo*> kept;
  for (addrinfo* segment : segments) {
    if (!segment) continue;
    // The newest list ends the whole chain, so the search for the tail can start there.
    if (!kept.empty()) tailOf(kept.back())->ai_next = segment;
    kept.push_back(segment);
  }
  return kept;
}

}  // namespace

ResolvedAddresses::ResolvedAddresses(addrinfo* head)
    : ResolvedAddresses(std::vector<addrinfo*>{head}) {}

ResolvedAddresses::ResolvedAddresses(std::vector<addrinfo*> segments)
    : segments_(chain(std::move(segments))),
      head_(segments_.empty() ? nullptr : segments_.front()),
      current_(head_) {}

ResolvedAddresses::~ResolvedAddresses() {
  // Unlink first: each segment came from its own getaddrinfo call.
  for (size_t i = 0; i + 1 < segments_.size(); ++i) {
    addrinfo* entry = segments_[i];
    while (entry->ai_next != segments_[i + 1]) entry = entry->ai_next;
    entry->ai_next = nullptr;
  }
  for (addrinfo* segment : segments_) freeaddrinfo(segment);
}

// Texts that are not numeric addresses are skipped without an error, so the result may hold no
// addresses but is not null.
std::shared_ptr<ResolvedAddresses> ResolvedAddresses::fromNumeric(
    const std::vector<std::string>& addresses) {
  std::vector<addrinfo*> segments;
  for (const std::string& text : addresses) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    // Without a fixed socket type, getaddrinfo would return several entries for one address.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &list) == 0) segments.push_back(list);
  }
  return std::shared_ptr<ResolvedAddresses>(new ResolvedAddresses(std::move(segments)));
}

const addrinfo* ResolvedAddresses::current() { return current_.load(); }

// The lookups here pass no service, so their entries carry no port; it is put into the copy,
// leaving the shared list unchanged. Without a current entry the result is all zeros.
sockaddr_storage ResolvedAddresses::currentSockaddr(uint16_t port) {
  sockaddr_storage storage{};
  const addrinfo* entry = current();
  if (!entry) {
    writeLog(LogError, __LINE__, "No current address.");
    return storage;
  }
  // Limits the copy to the storage, whatever length the entry states.
  size_t length = entry->ai_addrlen < sizeof(storage) ? entry->ai_addrlen : sizeof(storage);
  if (entry->ai_addr) std::memcpy(&storage, entry->ai_addr, length);
  if (entry->ai_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
  } else if (entry->ai_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
  } else {
    writeLog(LogError, __LINE__, "Invalid family type.");
  }
  return storage;
}

TextResult ResolvedAddresses::currentAddressText() {
  const addrinfo* entry = current();
  if (!entry) return TextResult::failure(Error(kErrorNoAddress, "No address available"));
  return addressToText(entry->ai_addr, entry->ai_addrlen);
}

const addrinfo* ResolvedAddresses::next() {
  const addrinfo* entry = current_.load();
  // Each caller moves the position by exactly one entry, also when several advance at once.
  while (entry) {
    const addrinfo* following = entry->ai_next;
    if (current_.compare_exchange_weak(entry, following)) return following;
  }
  return nullptr;
}

void ResolvedAddresses::reset() { current_ = head_; }

// Walks from the current position with its own pointer, then moves the shared position back to the
// first entry, so it must not run while another caller is stepping through the list.
void ResolvedAddresses::logAddresses() {
  const addrinfo* entry = current();
  for (int number = 1; entry; entry = entry->ai_next, ++number) {
    TextResult text = addressToText(entry->ai_addr, entry->ai_addrlen);
    if (text.ok) {
      writeLog(LogInfo, __LINE__, "Resolved address %d: %s", number, text.text.c_str());
    } else {
      writeLog(LogInfo, __LINE__, "Failed to convert resolved address #%d to a ip string: [%d] %s",
               number, static_cast<int>(text.error.subCode()), text.error.message().c_str());
    }
  }
  reset();
}

TextResult addressToText(const sockaddr* address, uint32_t length) {
  if (!address) return TextResult::failure(Error(kErrorNoAddress, "No address available"));
  // Length 0 means "work it out from the family"; a family other than AF_INET gets the IPv6 size.
  if (length == 0) {
    length = address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  }
  // NI_MAXHOST: an IPv6 address with a scope name can be longer than INET6_ADDRSTRLEN.
  char host[NI_MAXHOST] = {};
  // NI_NUMERICHOST keeps this a pure conversion, with no reverse name look-up.
  int result = getnameinfo(address, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
  if (result != 0) return TextResult::failure(Error::fromGaiError(result));
  return TextResult::success(host);
}

int INameResolver::getAddrInfo(const char* node, const char* service, const addrinfo* hints,
                               addrinfo** result) {
  return getaddrinfo(node, service, hints, result);
}

namespace Posix {

std::shared_ptr<ResolvedAddresses> NameResolver::resolve(const std::string& host) {
  addrinfo hints{};
  // A numeric address needs no look-up, and AI_ADDRCONFIG would refuse it on a
  // host whose only configured addresses are loopback ones.
  hints.ai_flags = isNumericAddress(host) ? AI_NUMERICHOST : (AI_ALL | AI_ADDRCONFIG);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (ipv4Only_) {
    writeLog(LogInfo, __LINE__, "Disabling AAAA DNS records");
    hints.ai_family = AF_INET;
  }
  addrinfo* list = nullptr;
  int result = getAddrInfo(host.c_str(), nullptr, &hints, &list);
  if (result != 0) {
    lastError_ = Error::fromGaiError(result);
    lastError_.logWarning("Failed to resolve host " + host + ": ");
    return nullptr;
  }
  auto addresses = std::make_shared<ResolvedAddresses>(list);
  addresses->logAddresses();
  return addresses;
}

}  // namespace Posix
}  // namespace Quarn
