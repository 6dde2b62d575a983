/*
 * Books every delivery, drop, queue level and idle span of one direction into the interval its
 * time falls in, then prints the intervals and their sums as JSON. at() turns a time into an
 * interval and grows the list on demand, so the recording methods share one list and need no
 * setup. Deliveries and idle time are booked at the far end of the delay, drops and queue levels
 * at the moment of arrival. totals() sums the intervals afresh on each call.
 */
#include "LinkStats.h"

#include <algorithm>
#include <cstdio>

namespace Quarn::LinkEmulator {

void Counts::add(const Counts& other) {
  packets += other.packets;
  ipBytes += other.ipBytes;
  tcpPayloadBytes += other.tcpPayloadBytes;
  goodputBytes += other.goodputBytes;
  droppedQueue += other.droppedQueue;
  droppedLoss += other.droppedLoss;
  droppedForwarder += other.droppedForwarder;
  // The run's peak is the largest of the intervals' peaks, so these two take the maximum: 3000 and
  // 4500 give 4500, not 7500.
  maxQueueBytes = std::max(maxQueueBytes, other.maxQueueBytes);
  maxLate = std::max(maxLate, other.maxLate);
  wireIdle += other.wireIdle;
}

// An interval of 0 becomes 1 because at() divides by it. The expected count only reserves memory;
// the list starts empty.
DirectionStats::DirectionStats(Nanos origin, Nanos interval, size_t expectedIntervals)
    : origin_(origin), interval_(interval ? interval : 1) {
  intervals_.reserve(expectedIntervals);
}

// A time before the origin falls into interval 0, since the unsigned difference would wrap. With
// 100 ms intervals, 250 ms after the origin gives index 2, and skipped intervals are filled with
// zeros. The reference holds only until the next call, which may move the list.
Counts& DirectionStats::at(Nanos time) {
  const size_t index = time > origin_ ? static_cast<size_t>((time - origin_) / interval_) : 0;
  if (index >= intervals_.size()) intervals_.resize(index + 1);
  return intervals_[index];
}

void DirectionStats::delivered(const PacketView& packet, Nanos written) {
  Counts& counts = at(packet.due);
  ++counts.packets;
  if (written > packet.due) counts.maxLate = std::max(counts.maxLate, written - packet.due);
  counts.ipBytes += packet.length;
  TcpSegment segment;
  // Packets that do not parse as TCP count in packets and ipBytes alone.
  if (parseTcpSegment(packet.data, packet.length, segment)) {
    counts.tcpPayloadBytes += segment.payloadBytes;
    counts.goodputBytes += goodput_.deliver(segment);
  }
}

void DirectionStats::dropped(Nanos now, Verdict verdict) {
  Counts& counts = at(now);
  switch (verdict) {
    case Verdict::kDroppedLoss:
      ++counts.droppedLoss;
      break;
    case Verdict::kDroppedQueue:
      ++counts.droppedQueue;
      break;
    case Verdict::kDroppedNoRoom:
      ++counts.droppedForwarder;
      break;
    case Verdict::kQueued:
      break;
  }
}

void DirectionStats::queueHeld(Nanos now, uint64_t bytes) {
  Counts& counts = at(now);
  counts.maxQueueBytes = std::max(counts.maxQueueBytes, bytes);
}

void DirectionStats::wireIdle(Nanos from, Nanos to, Nanos delay) {
  // The shifted span is cut at interval borders. With origin 0, intervals of 100 and a delay of
  // 20, idle from 50 to 210 becomes 70 to 230 and adds 30, 100 and 30.
  for (Nanos start = std::max(from, origin_) + delay; start < to + delay;) {
    const Nanos intervalEnd = origin_ + ((start - origin_) / interval_ + 1) * interval_;
    const Nanos end = std::min(intervalEnd, to + delay);
    at(start).wireIdle += end - start;
    start = end;
  }
}

Counts DirectionStats::totals() const {
  Counts sum;
  for (const Counts& counts : intervals_) sum.add(counts);
  return sum;
}

namespace {

std::string millis(Nanos nanos) {
  char text[40];
  std::snprintf(text, sizeof text, "%.6f", static_cast<double>(nanos) / 1e6);
  // Trailing zeros say nothing: 10.000000 is 10, 0.250000 is 0.25.
  std::string value = text;
  // The format always prints a point, so trimming stops there at the latest and 10.000000 cannot
  // shrink to 1.
  value.erase(value.find_last_not_of('0') + 1);
  if (value.back() == '.') value.pop_back();
  return value;
}

// Writes bare members without braces or an outer comma, so that callers can put start_ms before
// them or kernel_dropped after them.
void writeCounts(std::ostream& out, const Counts& counts) {
  out << "\"packets\": " << counts.packets << ", \"ip_bytes\": " << counts.ipBytes
      << ", \"tcp_payload_bytes\": " << counts.tcpPayloadBytes
      << ", \"goodput_bytes\": " << counts.goodputBytes
      << ", \"dropped_queue\": " << counts.droppedQueue
      << ", \"dropped_loss\": " << counts.droppedLoss
      << ", \"dropped_forwarder\": " << counts.droppedForwarder
      << ", \"max_queue_bytes\": " << counts.maxQueueBytes
      << ", \"max_late_ms\": " << millis(counts.maxLate)
      << ", \"wire_idle_ms\": " << millis(counts.wireIdle);
}

}  // namespace

void writeStatsJson(std::ostream& out, const StatsReport& report) {
  out << "{\n  \"interval_ms\": " << millis(report.interval)
      << ",\n  \"duration_ms\": " << millis(report.duration) << ",\n  \"client_address\": \""
      << report.clientAddress << "\",\n  \"server_address\": \"" << report.serverAddress << "\"";
  char cpu[32];
  std::snprintf(cpu, sizeof cpu, "%.3f", report.cpuSeconds);
  out << ",\n  \"cpu_seconds\": " << cpu;
  for (const DirectionReport& direction : report.directions) {
    const PathSettings& settings = direction.settings;
    out << ",\n  \"" << direction.name
        << "\": {\n    \"settings\": {\"delay_ms\": " << millis(settings.delay)
        << ", \"rate_bits_per_second\": " << settings.rateBitsPerSecond
        << ", \"queue_bytes\": " << settings.queueBytes << ", \"loss_percent\": ";
    char loss[32];
    std::snprintf(loss, sizeof loss, "%.6g", settings.lossProbability * 100);
    out << loss << ", \"rate_schedule\": [";
    for (size_t i = 0; i < settings.schedule.size(); ++i) {
      out << (i ? ", " : "") << "{\"from_ms\": " << millis(settings.schedule[i].from)
          << ", \"rate_bits_per_second\": " << settings.schedule[i].rateBitsPerSecond << "}";
    }
    out << "]},\n    \"schedule_start_ms\": ";
    // null keeps a schedule that never started apart from one that started at 0.
    if (direction.scheduleStarted) {
      out << millis(direction.scheduleStart);
    } else {
      out << "null";
    }
    out << ",\n    \"totals\": {";
    writeCounts(out, direction.stats->totals());
    out << ", \"kernel_dropped\": " << direction.kernelDropped << "},\n    \"intervals\": [";
    const auto& intervals = direction.stats->intervals();
    for (size_t i = 0; i < intervals.size(); ++i) {
      // Starts are relative to the first interval, so report.interval has to be the interval the
      // stats were built with.
      out << (i ? ",\n" : "\n") << "      {\"start_ms\": " << millis(i * report.interval) << ", ";
      writeCounts(out, intervals[i]);
      out << "}";
    }
    out << (intervals.empty() ? "]" : "\n    ]") << "\n  }";
  }
  out << "\n}\n";
}

}  // namespace Quarn::LinkEmulator
