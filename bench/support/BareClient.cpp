/*
 * Talks to a server on loopback over blocking TCP sockets in plain text lines, and times the
 * exchange. Transfers and pings both go through connectTo(), which greets the server before any
 * command is sent. A transfer runs one thread and one socket per connection and sums their byte
 * counts; pings share a single connection with one request in flight at a time.
 */
#include "bench/support/BareClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/posix/SystemClock.h"

namespace Quarn::Bench {

namespace {

Posix::SystemClock clockSource;

// The clock counts microseconds, so 2500000 becomes 2.5.
double seconds() { return static_cast<double>(clockSource.monotonicNow()) / 1e6; }

// write() may take only part of the data, so the loop goes on from where it stopped; an error
// gives false with some bytes possibly sent.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t wrote = write(fd, data, size);
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return true;
}

// One reply line; false on a close or error. Replies come one per request, so
// nothing follows the newline, and a whole reply is usually one read.
bool readLine(int fd, std::string& line) {
  line.clear();
  char buffer[512];
  do {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    // At least one byte arrived, so line is not empty when back() looks at its end.
    line.append(buffer, static_cast<size_t>(got));
  } while (line.back() != '\n');
  line.pop_back();
  return true;
}

// Returns a greeted socket that the caller must close, or -1 with nothing left open.
int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !writeAll(fd, "HI\n", 3) || !readLine(fd, reply)) {
    close(fd);
    return -1;
  }
  return fd;
}

uint64_t transferFor(int port, bool upload, double duration) {
  const int fd = connectTo(port);
  if (fd < 0) return 0;
  std::vector<char> buffer(1 << 20, 'x');
  const char* command = upload ? "UPLOAD 1000000000000000 0\n" : "DOWNLOAD 1000000000000000\n";
  uint64_t moved = 0;
  if (writeAll(fd, command, std::strlen(command))) {
    // The deadline is set after connecting, so a slow handshake does not shorten the transfer. The
    // huge size in the command leaves it to the clock to end the loop.
    const double end = seconds() + duration;
    while (seconds() < end) {
      const ssize_t n =
          upload ? write(fd, buffer.data(), buffer.size()) : read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      moved += static_cast<uint64_t>(n);
    }
  }
  close(fd);
  return moved;
}

}  // namespace

Transfer transfer(int port, bool upload, int connections, double duration) {
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> workers;
  const double start = seconds();
  for (int i = 0; i < connections; ++i) {
    workers.emplace_back([&] { total += transferFor(port, upload, duration); });
  }
  for (auto& worker : workers) worker.join();
  Transfer moved;
  moved.bytes = total.load();
  moved.seconds = seconds() - start;
  return moved;
}

std::vector<double> pingRoundTrips(int port, int count) {
  std::vector<double> trips;
  const int fd = connectTo(port);
  if (fd < 0) return trips;
  std::string reply;
  for (int i = 0; i < count; ++i) {
    const std::string line = "PING " + std::to_string(i) + "\n";
    const double sent = seconds();
    if (!writeAll(fd, line.data(), line.size()) || !readLine(fd, reply)) break;
    // After a failure the trips so far are kept, so a caller tells a broken run by a size below
    // count.
    trips.push_back((seconds() - sent) * 1e6);
  }
  close(fd);
  return trips;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const size_t middle = values.size() / 2;
  // Leaves nothing larger before the middle: for {4, 1, 3, 2} index 2 holds 3, the largest value
  // before it is 2, and the result is 2.5.
  std::nth_element(values.begin(), values.begin() + middle, values.end());
  if (values.size() % 2 == 1) return values[middle];
  const double upper = values[middle];
  return (*std::max_element(values.begin(), values.begin() + middle) + upper) / 2;
}

}  // namespace Quarn::Bench
