/*
 * Maps unit names to display settings and formats byte counts and byte rates with them. parseUnit
 * fills a UnitSpec from a fixed table; formatAmount and formatRate hand that record to
 * formatValue, which picks the divisor, prefix and suffix and prints the number.
 */
#include "cli/text/Units.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace Quarn::Tachymark {

namespace {

// The three numbers use UnitSpec's own encoding: base 1 is binary, bits 1 means bits rather than
// bytes, and scale 0 leaves the prefix to formatValue.
struct UnitName {
  const char* name;
  uint32_t base;
  uint32_t bits;
  uint32_t scale;
};

constexpr UnitName kUnitNames[] = {
    {"bps", 0, 1, 1},
    {"kbps", 0, 1, 2},
    {"Mbps", 0, 1, 3},
    {"Gbps", 0, 1, 4},
    {"kibps", 1, 1, 2},
    {"Mibps", 1, 1, 3},
    {"Gibps", 1, 1, 4},
    {"B/s", 0, 0, 1},
    {"kB/s", 0, 0, 2},
    {"MB/s", 0, 0, 3},
    {"GB/s", 0, 0, 4},
    {"kiB/s", 1, 0, 2},
    {"MiB/s", 1, 0, 3},
    {"GiB/s", 1, 0, 4},
    {"auto-binary-bytes", 1, 0, 0},
    {"auto-decimal-bytes", 0, 0, 0},
    {"auto-binary-bits", 1, 1, 0},
    {"auto-decimal-bits", 0, 1, 0},
};

}  // namespace

bool parseUnit(UnitSpec& unit, const std::string& name) {
  for (const UnitName& entry : kUnitNames) {
    if (name == entry.name) {
      unit.setBase(entry.base);
      unit.setBits(entry.bits);
      unit.setScale(entry.scale);
      return true;
    }
  }
  return false;
}

std::string unitSuffix(uint32_t bits, bool rate) {
  if (bits == 1) return rate ? "bps" : "b";
  if (bits == 0) return rate ? "B/s" : "B";
  return std::string();
}

std::string unitPrefix(uint32_t base, uint32_t scale) {
  std::string prefix;
  switch (scale) {
    case UnitSpec::kKilo:
      prefix = "k";
      break;
    case UnitSpec::kMega:
      prefix = "M";
      break;
    case UnitSpec::kGiga:
      prefix = "G";
      break;
    default:
      return prefix;
  }
  if (base == UnitSpec::kBinary) prefix += "i";
  return prefix;
}

std::string formatValue(const UnitSpec& unit, int64_t value, bool rate) {
  // Dividing by 0.125 multiplies by 8, so one divisor covers both the change to bits and the
  // prefix. For 12345678 bytes per second in Mbps it is 0.125 * 1000 * 1000 = 125000, which gives
  // "98.77 Mbps" at two decimals.
  const double factor = unit.getBits() == 1 ? 0.125 : 1.0;
  const double step = unit.getBase() == UnitSpec::kBinary ? 1024.0 : 1000.0;
  const double amount = static_cast<double>(value);

  double divisor = factor;
  uint32_t shownScale = unit.getScale();
  switch (unit.getScale()) {
    case UnitSpec::kAutomatic: {
      uint32_t level = UnitSpec::kNoPrefix;
      // The prefix steps up as soon as the number reaches a full step: 125 bytes are 1000 bits and
      // show as "1.00 kb" with two decimals. Giga is the last level, so larger values just grow in
      // front of it. Negative values never reach the step and stay without a prefix.
      while (amount / divisor >= step && level < UnitSpec::kGiga) {
        divisor *= step;
        ++level;
      }
      shownScale = level;
      break;
    }
    case UnitSpec::kNoPrefix:
      break;
    case UnitSpec::kKilo:
      divisor = factor * step;
      break;
    case UnitSpec::kMega:
      divisor = factor * step * step;
      break;
    case UnitSpec::kGiga:
      divisor = factor * step * step * step;
      break;
    default:
      break;  // unknown scales divide by the factor alone and show no prefix
  }

  // The test uses the requested scale, not the one shown, so an automatic unit keeps its decimals
  // even when no prefix is chosen: "12.00 B/s" against "12 B/s" for the fixed unit.
  const int decimals = unit.getScale() == UnitSpec::kNoPrefix ? 0 : unit.getPrecision();
  const std::string prefix = unitPrefix(unit.getBase(), shownScale);
  const std::string suffix = unitSuffix(unit.getBits(), rate);
  const double number = amount / divisor;

  // Enough for any int64 value in bits with the precisions the options allow;
  // larger precisions grow the buffer.
  std::vector<char> buffer(64);
  for (;;) {
    int length = std::snprintf(buffer.data(), buffer.size(), "%.*f %s%s", decimals, number,
                               prefix.c_str(), suffix.c_str());
    if (length < 0) return std::string();
    // snprintf returns the length needed without the terminator, so a length equal to the buffer
    // size means the text was cut. The buffer then grows to length plus one and the next round
    // fits.
    if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), length);
    buffer.resize(static_cast<size_t>(length) + 1);
  }
}

std::string formatAmount(const UnitSpec& unit, int64_t bytes) {
  return formatValue(unit, bytes, false);
}

std::string formatRate(const UnitSpec& unit, int64_t bytesPerSecond) {
  return formatValue(unit, bytesPerSecond, true);
}

}  // namespace Quarn::Tachymark
