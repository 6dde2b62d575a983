// Host names to socket addresses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Error.h"

// The system's address records; the POSIX headers define them.
struct addrinfo;
struct sockaddr;
struct sockaddr_storage;

namespace Quarn {

// An iterator over the resolved addresses of one host, walked once in list order
// until reset(). Several connections of a suite share one: the position moves
// atomically, and the entries themselves never change.
class ResolvedAddresses {
 public:
  // Takes ownership of a getaddrinfo list (freed with freeaddrinfo); null is an empty list.
  explicit ResolvedAddresses(addrinfo* head);
  virtual ~ResolvedAddresses();
  ResolvedAddresses(const ResolvedAddresses&) = delete;
  ResolvedAddresses& operator=(const ResolvedAddresses&) = delete;

  // Numeric addresses ("127.0.0.1", "::1") without any look-up; texts that are
  // not numeric addresses are skipped. For fixed hosts and tests.
  static std::shared_ptr<ResolvedAddresses> fromNumeric(const std::vector<std::string>& addresses);

  // The entry the iterator stands on, or null. Valid as long as this object lives.
  virtual const addrinfo* current();
  // The current address with `port` (network byte order) in a zeroed record;
  // all zeros when there is no current entry.
  virtual sockaddr_storage currentSockaddr(uint16_t port);
  // The current address in numeric form; error 14 "No address available" when there is none.
  virtual TextResult currentAddressText();
  // Advances; returns the new current entry, or null (and exhausted) past the last one.
  // Once exhausted, returns the current entry unchanged until reset().
  virtual const addrinfo* next();
  // Back to the first entry.
  virtual void reset();

  // True once next() ran past the last entry (and for an empty list), until reset().
  bool exhausted() const { return current_.load() == nullptr; }
  // Logs every address from the current one to the end ("Resolved address %d: %s"), then resets.
  void logAddresses();

 private:
  // Several getaddrinfo lists chained into one; each is freed on its own.
  explicit ResolvedAddresses(std::vector<addrinfo*> segments);

  const std::vector<addrinfo*> segments_;  // the heads of the chained lists
  addrinfo* const head_;
  // The entry the iterator stands on; null exactly when exhausted.
  std::atomic<const addrinfo*> current_;
};

// A sockaddr of `length` bytes (or its family's size when 0) in numeric form, as a TextResult.
TextResult addressToText(const sockaddr* address, uint32_t length = 0);

// Resolves host names. Used by one thread at a time.
class INameResolver {
 public:
  virtual ~INameResolver() = default;

  // The host's addresses, or an empty pointer when it does not resolve; the reason
  // is then in lastError().
  virtual std::shared_ptr<ResolvedAddresses> resolve(const std::string& host) = 0;
  // The error of the last failed resolution; a later success leaves it as it is.
  virtual const Error& lastError() const { return lastError_; }
  // Ask for IPv4 addresses only.
  virtual void setIpv4Only(bool ipv4Only) { ipv4Only_ = ipv4Only; }
  virtual bool isIpv4Only() const { return ipv4Only_; }
  // getaddrinfo; the test seam for look-up results.
  virtual int getAddrInfo(const char* node, const char* service, const addrinfo* hints,
                          addrinfo** result);

 protected:
  Error lastError_;
  bool ipv4Only_ = false;
};

// True when the whole text is a numeric IPv4 ("192.0.2.1") or IPv6 ("2001:db8::1")
// address, as inet_pton reads them; no names, ports, prefixes or zone suffixes.
bool isNumericAddress(const std::string& text);

}  // namespace Quarn
