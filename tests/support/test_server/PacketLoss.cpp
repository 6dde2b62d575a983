/*
 * Counts numbered UDP datagrams per client and echoes those that carry a send time.
 * UdpResponder::run takes one datagram at a time through parseLossDatagram, the drop rule and
 * LossRegistry::record, and puts the counts that record returns into the echo. The registry is
 * shared with the control connections, which read and clear it by test identifier or address, so
 * record, query and reset each hold its mutex for their whole run.
 */
#include "PacketLoss.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "ConnectionLog.h"
#include "Options.h"

namespace Quarn::LineServer {

namespace {

// Sequence numbers above this are counted without duplicate detection, so a
// hostile sequence number cannot make the server allocate without bound.
constexpr int64_t kMaxTracked = int64_t{1} << 24;

// Magnitudes above INT64_MAX are refused before the sign is applied, so the negation cannot
// overflow; -9223372036854775808 is therefore refused too.
bool parseSigned(const std::string& text, int64_t& value) {
  bool negative = !text.empty() && text[0] == '-';
  uint64_t magnitude = 0;
  if (!parseUnsigned(negative ? text.substr(1) : text, magnitude)) return false;
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
  value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// The port is left out, and a family other than IPv4 or IPv6 gives an empty text.
// LossRegistry::matches compares the result with a query's address as plain text, so both sides
// must spell an address alike.
std::string addressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
              sizeof text);
  }
  return text;
}

}  // namespace

// The address decides only when the query has no test identifier; with one, datagrams from several
// addresses add up.
bool LossRegistry::matches(const Key& key, const LossQuery& query) {
  if (std::get<0>(key) != query.testId) return false;
  if (query.testId.empty() && std::get<1>(key) != query.address) return false;
  return !query.id || std::get<2>(key) == *query.id;
}

LossCounts LossRegistry::record(const std::string& testId, const std::string& address, int64_t id,
                                int64_t sequence) {
  std::lock_guard<std::mutex> guard(mutex_);
  Client& client = clients_[Key(testId, address, id)];
  client.counts.received += 1;
  // Negative numbers count as received but leave maxId unchanged; numbers too large for duplicate
  // tracking still raise it.
  if (sequence > client.counts.maxId) client.counts.maxId = sequence;
  if (sequence >= 0 && sequence < kMaxTracked) {
    size_t index = static_cast<size_t>(sequence);
    // Grows by half more than needed, so rising numbers do not resize on each datagram: index 100
    // gives 101 + 50 = 151 entries.
    if (client.seen.size() <= index) client.seen.resize(index + 1 + index / 2, false);
    if (client.seen[index]) {
      client.counts.dupes += 1;
    } else {
      client.seen[index] = true;
    }
  }
  return client.counts;
}

LossCounts LossRegistry::query(const LossQuery& query) {
  std::lock_guard<std::mutex> guard(mutex_);
  LossCounts sum;
  for (const auto& [key, client] : clients_) {
    if (!matches(key, query)) continue;
    sum.received += client.counts.received;
    sum.dupes += client.counts.dupes;
    if (client.counts.maxId > sum.maxId) sum.maxId = client.counts.maxId;
  }
  return sum;
}

void LossRegistry::reset(const LossQuery& query) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    it = matches(it->first, query) ? clients_.erase(it) : std::next(it);
  }
}

bool parseLossDatagram(const char* data, size_t size, LossDatagram& datagram) {
  std::string text(data, size);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // Single blanks separate the fields; an empty test identifier leaves an empty field.
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t blank = text.find(' ', start);
    fields.push_back(text.substr(start, blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  // Two blanks in a row mean an empty test identifier: "LOSS 7 3  9" has five fields, the fourth
  // empty.
  if ((fields.size() != 4 && fields.size() != 5) || fields[0] != "LOSS") return false;
  LossDatagram parsed;
  if (!parseSigned(fields[1], parsed.id) || !parseSigned(fields[2], parsed.sequence)) return false;
  parsed.testId = fields[3];
  if (fields.size() == 5) {
    int64_t time = 0;
    if (!parseSigned(fields[4], time)) return false;
    parsed.sendTime = fields[4];
  }
  // Assigned only after each check has passed, so a refused datagram leaves the caller's object
  // untouched.
  datagram = parsed;
  return true;
}

UdpResponder::UdpResponder(int fd, std::shared_ptr<LossRegistry> registry,
                           std::shared_ptr<ConnectionLog> log, uint64_t dropEvery,
                           std::string echoTime)
    : fd_(fd),
      registry_(std::move(registry)),
      log_(std::move(log)),
      dropEvery_(dropEvery),
      echoTime_(std::move(echoTime)) {}

void UdpResponder::run() {
  char buffer[2048];
  for (;;) {
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t got =
        recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0) {
      // A datagram's error (an ICMP report, a short buffer) ends nothing; a dead socket does.
      if (errno == EBADF || errno == ENOTSOCK) return;
      continue;
    }
    size_t size = static_cast<size_t>(got);
    std::string raw(buffer, size > 0 && buffer[size - 1] == '\n' ? size - 1 : size);
    LossDatagram datagram;
    if (!parseLossDatagram(buffer, static_cast<size_t>(got), datagram)) {
      log_->write(0, "udp-ignored", raw);
      continue;
    }
    seen_ += 1;
    // Only well-formed datagrams advance seen_; with dropEvery_ 3 the 3rd, 6th and 9th are neither
    // counted nor echoed, which the client sees as loss.
    if (dropEvery_ != 0 && seen_ % dropEvery_ == 0) {
      log_->write(0, "udp-dropped", raw);
      continue;
    }
    log_->write(0, "udp", raw);
    LossCounts counts =
        registry_->record(datagram.testId, addressText(from), datagram.id, datagram.sequence);
    if (!datagram.sendTime) continue;
    char echo[256];
    int length = std::snprintf(
        echo, sizeof echo, "RECV %" PRId64 " %s [%" PRIu64 " %" PRId64 " %" PRIu64 "]\n",
        datagram.sequence, echoTime_.empty() ? datagram.sendTime->c_str() : echoTime_.c_str(),
        counts.received, counts.maxId, counts.dupes);
    // snprintf returns the length it needed, so an echo that a long time text would cut short is
    // not sent at all.
    if (length > 0 && static_cast<size_t>(length) < sizeof echo) {
      sendto(fd_, echo, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&from),
             fromLength);
    }
  }
}

}  // namespace Quarn::LineServer
