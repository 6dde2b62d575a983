#include "cli/output/JSONOutputter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/regex.hpp>

#include "cli/text/FixJsonText.h"
#include "engine/measure/SuiteClock.h"
#include "platform/Logger.h"
#include "platform/Socket.h"

namespace Quarn::Tachymark {

namespace JsonValueText {

// These go into the tree as ordinary strings, because the tree writer quotes every value;
// jsonDocumentText takes the quotes off again.
const char* const kNull = "null";
const char* const kEmptyArray = "[]";
const char* const kEmptyObject = "{}";

namespace {

// The length of the well-formed UTF-8 sequence at `i`, 0 when there is none.
size_t utf8SequenceLength(const std::string& s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned cp;
  unsigned min;
  // Leads C0 and C1 could only start overlong forms, and those above F4 would exceed 10FFFF, so
  // neither is accepted. For C3 A9 the lead gives 3 and the next byte makes it (3 << 6) | 0x29 =
  // 0xE9, with length 2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1Fu, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0Fu, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  // Tested before the loop reads on, so a sequence cut off by the end of the string counts as
  // ill-formed and is not read past the end.
  if (i + length > s.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3Fu);
  }
  // Refuses overlong forms, values beyond the Unicode range and surrogates. E0 80 80 decodes to 0,
  // below the minimum of 0x800 for three bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string text(const std::string& value) {
  // JSON texts are UTF-8; the writer copies bytes above 0x7f as they are, so a
  // stray byte from a server would make the whole document unreadable.
  std::string valid;
  valid.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    const size_t length = utf8SequenceLength(value, i);
    if (length == 0) {
      // This is U+FFFD, the replacement character. Only one byte is skipped, so a well-formed
      // character right after a stray byte is kept.
      valid += "\xEF\xBF\xBD";
      ++i;
    } else {
      valid.append(value, i, length);
      i += length;
    }
  }
  // The markers make fixJsonText leave the value a string, so a server named 12 or true does not
  // turn into a number or a boolean.
  return kJsonStringBegin + valid + kJsonStringEnd;
}

// Gives text that fixJsonText accepts as a bare number. Seventeen significant digits are enough to
// read the same double back. NaN and infinity have no JSON form and become null.
std::string number(double value) {
  if (!std::isfinite(value)) return kNull;
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  const std::string written(buffer);
  const size_t e = written.find('e');
  if (e == std::string::npos) return written;

  // The same digits without the exponent, which fixJsonText would leave quoted.
  const int exponent = std::atoi(written.c_str() + e + 1);
  std::string sign;
  std::string digits;
  for (size_t i = 0; i < e; ++i) {
    if (written[i] == '-') {
      sign = "-";
    } else if (written[i] != '.') {
      digits += written[i];
    }
  }
  // For 6.103515625e-05 the digits are 6103515625 and point is -4, so four zeros follow "0." and
  // the result is 0.00006103515625. For 1e+17 point is 18 and count is 1, so 17 zeros are
  // appended.
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  std::string plain;
  if (point <= 0) {
    plain = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= count) {
    plain = digits + std::string(static_cast<size_t>(point - count), '0');
  } else {
    plain = digits.substr(0, static_cast<size_t>(point)) + "." +
            digits.substr(static_cast<size_t>(point));
  }
  // Trailing zeros may go only after a decimal point; without this test 100000000000000000 would
  // shrink to 1.
  if (plain.find('.') != std::string::npos) {
    while (plain.back() == '0') plain.pop_back();
    if (plain.back() == '.') plain.pop_back();
  }
  return sign + plain;
}

std::string integer(int64_t value) { return std::to_string(value); }

std::string boolean(bool value) { return value ? "true" : "false"; }

}  // namespace JsonValueText

std::string jsonDocumentText(const boost::property_tree::ptree& document, bool pretty) {
  std::ostringstream stream;
  boost::property_tree::write_json(stream, document, pretty);
  // Every outside text is marked, so a bare "null", "[]" or "{}" value is one
  // of ours; the look-ahead leaves keys alone.
  static const boost::regex tokens(R"re(([\[:,] ?|^\s*)"(null|\[\]|\{\})"(?!\s*:))re");
  // The token pass must come before fixJsonText, which strips the markers: in the other order an
  // outside text "null" would look like one of our own tokens and lose its quotes.
  return fixJsonText(boost::regex_replace(stream.str(), tokens, "$1$2"));
}

namespace {

using boost::property_tree::ptree;
using JsonValueText::boolean;
using JsonValueText::integer;
using JsonValueText::number;
using JsonValueText::text;

// Null for stages without an event; onProgress drops their readings.
const char* eventTypeOf(StageType type) {
  switch (type) {
    case StageType::Latency:
      return "ping";
    case StageType::Download:
      return "download";
    case StageType::Upload:
      return "upload";
    default:
      return nullptr;
  }
}

// The sponsor is written as "name" and the server's name as "location". The brief form, for events
// during and at the end of a transfer stage, has the id alone.
ptree serverObject(const Config::Server& server, bool brief) {
  ptree object;
  object.put("id", integer(server.id));
  if (brief) return object;
  object.put("host", text(server.host));
  object.put("port", integer(server.port));
  object.put("name", text(server.sponsor));
  object.put("location", text(server.name));
  object.put("country", text(server.country));
  return object;
}

void appendElement(ptree& array, const ptree& element) { array.push_back({"", element}); }

// An array child; an empty one is written [] rather than "".
void putArray(ptree& document, const std::string& key, ptree array) {
  // The array comes in by value, so this placeholder does not reach the caller's tree; an empty
  // selectionEntries_ can still take entries afterwards.
  if (array.empty()) array.put_value(JsonValueText::kEmptyArray);
  document.put_child(key, array);
}

ptree pingObject(const Reading& reading, bool final) {
  ptree object;
  object.put("jitter", number(reading.jitter / 1000.0));
  if (final) {
    object.put("latency", number(reading.latency / 1000.0));
  } else {
    // A running stage shows currentLatency, and the reading's overall latency once progress
    // reaches 1. Microseconds become milliseconds: 12500 is written as 12.5.
    const int64_t latency = reading.progress < 1.0 ? reading.currentLatency : reading.latency;
    object.put("latency", number(latency / 1000.0));
    object.put("progress", number(reading.progress));
  }
  return object;
}

// Bytes per second over `micros`, truncated toward zero; 0 for no time.
int64_t averageBandwidth(int64_t bytes, int64_t micros) {
  if (micros == 0) return 0;
  int64_t scaled;
  // Multiplying first keeps precision for short spans: 500000 bytes over 250000 µs give 2000000.
  // Above about 9.2e12 bytes the product no longer fits in 64 bits, and long double takes over.
  if (!__builtin_mul_overflow(bytes, int64_t{1000000}, &scaled)) return scaled / micros;
  return static_cast<int64_t>(static_cast<long double>(bytes) * 1000000 / micros);
}

}  // namespace

JSONOutputter::JSONOutputter(const AppConfiguration* appConfig, OutputSettings settings, Mode mode,
                             ConsoleOutput output)
    : PersistingOutputter(std::move(settings), std::move(output)),
      appConfig_(appConfig),
      mode_(mode) {}

// Takes no lock itself: the caller holds output_.lock, or two documents could mix on the stream.
// The flush passes each document on at once to a program reading along.
void JSONOutputter::emit(const ptree& document) {
  *output_.out << jsonDocumentText(document, mode_ == Mode::Pretty);
  output_.out->flush();
}

void JSONOutputter::putHeader(ptree& document, const std::string& type) {
  if (!type.empty()) document.put("type", text(type));
  document.put("timestamp", text(currentUtcTimestamp(*output_.clock)));
}

// Servers are listed only when there are at least two. The final form has full server objects and
// no progress; the other has ids and progress.
ptree JSONOutputter::bandwidthObject(const Reading& reading, bool final) const {
  ptree object;
  const std::optional<std::vector<Config::Server>> servers = serversForReading(reading);
  if (servers && servers->size() >= 2) {
    ptree list;
    for (const Config::Server& server : *servers) appendElement(list, serverObject(server, !final));
    putArray(object, "servers", list);
  }
  object.put("bandwidth", integer(reading.bandwidth));
  object.put("bytes", integer(static_cast<int64_t>(reading.bytes)));
  object.put("elapsed", integer(reading.elapsed / 1000));
  if (!final) object.put("progress", number(reading.progress));
  return object;
}

void JSONOutputter::putDeltaFigures(ptree& bandwidth, const Reading& reading) {
  // Without progress in the previous reading there is nothing to compare with, and the three
  // figures are left out. From 1000000 bytes at 500000 µs to 1500000 at 750000 they are 500000,
  // 250 and 2000000.
  if (previousReading_.progress > 0.0) {
    const int64_t deltaBytes =
        static_cast<int64_t>(reading.bytes) - static_cast<int64_t>(previousReading_.bytes);
    const int64_t deltaMicros = reading.elapsed - previousReading_.elapsed;
    bandwidth.put("deltaBytes", integer(deltaBytes));
    bandwidth.put("deltaTime", integer(deltaMicros / 1000));
    bandwidth.put("avgBandwidth", integer(averageBandwidth(deltaBytes, deltaMicros)));
  }
  // onProgress gets here only for events it writes, so the deltas span the gap between written
  // events, not between incoming readings.
  previousReading_ = reading;
}

void JSONOutputter::putNetworkSection(ptree& document) const {
  document.put("isp", text(ispName_));
  const NetworkInfo& network = selectedPingDetails_.networkInfo;
  // Without an external address the whole interface object is left out. The dots in the keys are
  // path separators, so the values land in one nested object.
  if (!network.getExternalAddress().empty()) {
    document.put("interface.internalIp", text(network.getDeviceAddress()));
    document.put("interface.name", text(network.getInterfaceName()));
    document.put("interface.macAddr", text(network.getMacAddress()));
    document.put("interface.isVpn", boolean(isVpnInterface(network.interfaceInfo())));
    document.put("interface.externalIp", text(network.getExternalAddress()));
  }
  ptree server = serverObject(selectedServer_, false);
  if (!selectedPingDetails_.remoteIp.empty()) server.put("ip", text(selectedPingDetails_.remoteIp));
  document.put_child("server", server);
}

void JSONOutputter::logMessage(unsigned level, const std::string& file, const std::string& function,
                               int line, const std::string& message) {
  (void)file;
  (void)function;
  (void)line;
  ptree document;
  putHeader(document, "log");
  document.put("message", text(message));
  document.put("level", text(logLevelName(static_cast<int>(level))));
  // Built before the lock is taken, so other threads wait only for the write. The document goes to
  // the level's stream and not through emit.
  const std::string written = jsonDocumentText(document, mode_ == Mode::Pretty);
  ScopedLock guard(output_.lock);
  std::ostream& stream = output_.logStream(static_cast<int>(level));
  stream << written;
  stream.flush();
}

void JSONOutputter::onProgress(const Reading& reading) {
  PersistingOutputter::onProgress(reading);
  if (mode_ != Mode::Lines) return;
  const char* type = eventTypeOf(reading.stageType);
  if (!type) return;
  ScopedLock guard(output_.lock);
  ptree document;
  if (reading.stageType == StageType::Latency) {
    putHeader(document, type);
    document.put_child("ping", pingObject(reading, false));
    emit(document);
    return;
  }
  // The check and the update stay under the lock: the monitor and smoothing
  // threads report at the same time.
  const auto now = static_cast<int64_t>(output_.clock->monotonicNow());
  if (reading.bytes == lastEmittedBytes_) return;
  if (lastProgressMicros_ > 0 && now - lastProgressMicros_ <= kProgressIntervalMicros) return;
  lastEmittedBytes_ = reading.bytes;
  lastProgressMicros_ = now;
  ptree bandwidth = bandwidthObject(reading, false);
  if (settings_.deltaPerf) putDeltaFigures(bandwidth, reading);
  putHeader(document, type);
  document.put_child(type, bandwidth);
  emit(document);
}

void JSONOutputter::onStageCompleted(const Reading& reading) {
  PersistingOutputter::onStageCompleted(reading);
  ScopedLock guard(output_.lock);
  // The closing event skips the byte and interval checks, so a transfer's last figures are written
  // even right after a progress event.
  if (mode_ == Mode::Lines &&
      (reading.stageType == StageType::Download || reading.stageType == StageType::Upload)) {
    const char* type = eventTypeOf(reading.stageType);
    ptree document;
    putHeader(document, type);
    document.put_child(type, bandwidthObject(reading, false));
    emit(document);
  }
  // Cleared so that the next stage does not compute its first deltas against this stage's totals.
  previousReading_ = Reading();
}

void JSONOutputter::onTestCompleted(const Result::TestResult& result) {
  ScopedLock guard(output_.lock);
  ptree document;
  putHeader(document, "result");
  document.put_child("ping", pingObject(latencyReading_, true));
  document.put_child("download", bandwidthObject(downloadReading_, true));
  document.put_child("upload", bandwidthObject(uploadReading_, true));
  if (result.packetLoss.isLossAvailable())
    document.put("packetLoss", number(result.packetLoss.lossPercent));
  if (settings_.selectionDetails) {
    if (selectionCompleted_) {
      document.put_child("serverSelection", selection_);
    } else {
      ptree pending;
      putArray(pending, "servers", selectionEntries_);
      document.put_child("serverSelection", pending);
    }
  }
  putNetworkSection(document);
  document.put("result.id", text(getResultId()));
  const std::string shareUrl = getShareUrl();
  if (!shareUrl.empty()) document.put("result.url", text(shareUrl));
  document.put("result.persisted", boolean(isPersisted()));
  emit(document);
}

void JSONOutputter::onTestFailed(const std::string& message) {
  // Written in every mode, and unlike the log and result documents it has neither type nor
  // timestamp.
  ptree document;
  document.put("error", text(message));
  ScopedLock guard(output_.lock);
  emit(document);
}

void JSONOutputter::onTestStarted(const std::string& serverAddress,
                                  const NetworkInfo& networkInfo) {
  ScopedLock guard(output_.lock);
  // Stored before the mode check, because the result's network section needs both values in every
  // mode.
  selectedPingDetails_.networkInfo = networkInfo;
  selectedPingDetails_.remoteIp = serverAddress;
  if (mode_ != Mode::Lines) return;
  ptree document;
  putHeader(document, "testStart");
  putNetworkSection(document);
  emit(document);
}

void JSONOutputter::showServerList(const std::vector<Config::Server>& servers) {
  ScopedLock guard(output_.lock);
  if (mode_ == Mode::Lines) {
    // Each server is a document of its own, with the header after the server's fields. An empty
    // list writes nothing here, while the other modes write an empty "servers" array.
    for (const Config::Server& server : servers) {
      ptree document = serverObject(server, false);
      putHeader(document, "serverList");
      emit(document);
    }
    return;
  }
  ptree document;
  putHeader(document, "serverList");
  ptree list;
  for (const Config::Server& server : servers) appendElement(list, serverObject(server, false));
  putArray(document, "servers", list);
  emit(document);
}

void JSONOutputter::onServerLatency(const Config::Server& server, int64_t latencyMicros) {
  if (!settings_.selectionDetails) return;
  ptree entry;
  if (latencyMicros > 0) entry.put("latency", number(latencyMicros / 1000.0));
  entry.put_child("server", serverObject(server, false));
  ScopedLock guard(output_.lock);
  appendElement(selectionEntries_, entry);
}

void JSONOutputter::onServerFailed(const Config::Server& server, const Error& error) {
  if (!settings_.selectionDetails) return;
  ptree entry;
  entry.put("error", text(error.message()));
  entry.put("errorCode", integer(error.subCode()));
  entry.put_child("server", serverObject(server, false));
  ScopedLock guard(output_.lock);
  appendElement(selectionEntries_, entry);
}

void JSONOutputter::onServerSelectionCompleted(const Config::Server& server,
                                               int64_t latencyMicros) {
  if (!settings_.selectionDetails) return;
  ScopedLock guard(output_.lock);
  selection_ = ptree();
  selection_.put("selectedServerId", integer(server.id));
  if (latencyMicros < 1) {
    selection_.put("selectionMethod", text("manual"));
  } else {
    selection_.put("selectedLatency", number(latencyMicros / 1000.0));
  }
  putArray(selection_, "servers", selectionEntries_);
  selectionCompleted_ = true;
  if (mode_ != Mode::Lines) return;
  ptree document;
  putHeader(document, "serverSelection");
  document.put_child("serverSelection", selection_);
  emit(document);
}

std::shared_ptr<IEventListener> makeJsonOutputter(const OutputterArguments& arguments) {
  const auto mode =
      arguments.progress > 0 ? JSONOutputter::Mode::Lines : JSONOutputter::Mode::Compact;
  return std::make_shared<JSONOutputter>(arguments.appConfig, arguments.settings, mode,
                                         arguments.console);
}

std::shared_ptr<IEventListener> makeJsonLinesOutputter(const OutputterArguments& arguments) {
  return std::make_shared<JSONOutputter>(arguments.appConfig, arguments.settings,
                                         JSONOutputter::Mode::Lines, arguments.console);
}

std::shared_ptr<IEventListener> makeJsonPrettyOutputter(const OutputterArguments& arguments) {
  return std::make_shared<JSONOutputter>(arguments.appConfig, arguments.settings,
                                         JSONOutputter::Mode::Pretty, arguments.console);
}

}  // namespace Quarn::Tachymark
