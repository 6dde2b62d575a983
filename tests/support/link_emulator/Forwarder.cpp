#include "Forwarder.h"

#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Quarn::LinkEmulator {

namespace {

// Reads per device before the loop delivers again, so one busy direction
// cannot hold the other's deliveries back.
constexpr int kReadBatch = 64;
// A timer wake-up after a long idle spell comes tens of microseconds late (the
// CPU sleeps deeply): a wait longer than kLongWait wakes kSpinAhead early and
// polls the devices until the deadline. Shorter waits sleep to the deadline,
// so a busy path costs no spinning.
constexpr Nanos kLongWait = 1000000;
constexpr Nanos kSpinAhead = 200000;

}  // namespace

Nanos monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<Nanos>(now.tv_sec) * 1000000000 + static_cast<Nanos>(now.tv_nsec);
}

Forwarder::Forwarder(Side up, Side down, int wake) : up_(up), down_(down), wake_(wake) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    error_ = std::string("epoll_create1: ") + std::strerror(errno);
    return;
  }
  for (int fd : {up_.from, down_.from, wake_}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      error_ = std::string("epoll_ctl: ") + std::strerror(errno);
      return;
    }
  }
}

Forwarder::~Forwarder() {
  if (epoll_ >= 0) close(epoll_);
}

bool Forwarder::ready(std::string& error) const {
  error = error_;
  return error_.empty();
}

void Forwarder::deliverDue(Side& side, Nanos now) {
  PacketView packet;
  while (side.direction->due(now, packet)) {
    const ssize_t wrote = write(side.to, packet.data, packet.length);
    if (wrote == static_cast<ssize_t>(packet.length)) {
      side.stats->delivered(packet, now);
    } else {
      side.stats->dropped(now, Verdict::kDroppedNoRoom);
    }
    side.direction->pop();
  }
}

bool Forwarder::readAll(Side& side) {
  static uint8_t scratch[kMaxPacketBytes];
  for (int i = 0; i < kReadBatch; ++i) {
    uint8_t* slot = side.direction->reserve();
    const ssize_t got = read(side.from, slot ? slot : scratch, kMaxPacketBytes);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;  // nothing more for now
    if (got <= 0) {
      error_ = std::string("reading a TUN device: ") + (got ? std::strerror(errno) : "its end");
      return false;
    }
    const Nanos now = monotonicNow();
    // A read that fills the slot may have been cut short: the MTU rules it out.
    if (!slot || static_cast<size_t>(got) >= kMaxPacketBytes) {
      side.stats->dropped(now, Verdict::kDroppedNoRoom);
      continue;
    }
    // A packet that finds the bottleneck free ends its idle time (the first
    // packet has none before it).
    const Nanos wireFree = side.direction->wireFreeAt();
    const Verdict verdict = side.direction->arrive(now, static_cast<size_t>(got));
    if (verdict == Verdict::kQueued) {
      if (side.direction->settings().rateBitsPerSecond && wireFree > 0 && wireFree < now) {
        side.stats->wireIdle(wireFree, now, side.direction->settings().delay);
      }
      side.stats->queueHeld(now, side.direction->queuedBytes(now));
    } else {
      side.stats->dropped(now, verdict);
    }
  }
  return true;
}

Forwarder::Wake Forwarder::run(Nanos deadline) {
  for (;;) {
    Nanos now = monotonicNow();
    deliverDue(up_, now);
    deliverDue(down_, now);
    if (now >= deadline) return Wake::kDeadline;
    Nanos next = deadline;
    Nanos due = 0;
    if (up_.direction->nextDue(due)) next = std::min(next, due);
    if (down_.direction->nextDue(due)) next = std::min(next, due);
    Nanos wakeAt = next;
    if (spinUntil_ > now && spinUntil_ - now <= kSpinAhead) {
      wakeAt = now;  // the last stretch of a long wait: poll
    } else if (next - now > kLongWait) {
      spinUntil_ = next;
      wakeAt = next - kSpinAhead;
    } else {
      spinUntil_ = 0;
    }
    const Nanos wait = wakeAt - now;
    const timespec timeout{static_cast<time_t>(wait / 1000000000),
                           static_cast<long>(wait % 1000000000)};

    epoll_event events[3];
    const int ready = epoll_pwait2(epoll_, events, 3, &timeout, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      error_ = std::string("epoll_pwait2: ") + std::strerror(errno);
      return Wake::kFailed;
    }
    bool woken = false;
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if ((fd == up_.from && !readAll(up_)) || (fd == down_.from && !readAll(down_))) {
        return Wake::kFailed;
      }
      if (fd == wake_) {
        woken = true;
      }
    }
    if (woken) {
      now = monotonicNow();
      deliverDue(up_, now);
      deliverDue(down_, now);
      return Wake::kWake;
    }
  }
}

}  // namespace Quarn::LinkEmulator
