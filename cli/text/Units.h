// Display units for speeds and amounts in the human-readable output.
#pragma once

#include <cstdint>
#include <string>

namespace Quarn::Tachymark {

// How a byte count or byte rate is shown: decimal or binary steps, bits or
// bytes, a fixed or automatic prefix, and the number of decimals.
class UnitSpec {
 public:
  enum Base : uint32_t { kDecimal = 0, kBinary = 1 };
  enum Scale : uint32_t { kAutomatic = 0, kNoPrefix = 1, kKilo = 2, kMega = 3, kGiga = 4 };

  UnitSpec(uint32_t base, uint32_t bits, uint32_t scale, uint8_t precision)
      : base_(base), bits_(bits), scale_(scale), precision_(precision) {}

  uint32_t getBase() const { return base_; }
  void setBase(uint32_t base) { base_ = base; }
  // 1: shown in bits (bytes x 8); 0: in bytes.
  uint32_t getBits() const { return bits_; }
  void setBits(uint32_t bits) { bits_ = bits; }
  uint32_t getScale() const { return scale_; }
  void setScale(uint32_t scale) { scale_ = scale; }
  uint8_t getPrecision() const { return precision_; }
  void setPrecision(uint8_t precision) { precision_ = precision; }

 private:
  uint32_t base_;
  uint32_t bits_;
  uint32_t scale_;
  uint8_t precision_;
};

// The unit the options start with: megabits per second, two decimals.
inline UnitSpec defaultDisplayUnit() { return UnitSpec(UnitSpec::kDecimal, 1, UnitSpec::kMega, 2); }

// Sets base, bits and scale from one of the 18 unit names ("bps" ... "auto-decimal-bits",
// case-sensitive) and returns true; leaves the record unchanged and returns false for any
// other name. The precision is never touched.
bool parseUnit(UnitSpec& unit, const std::string& name);

// "bps" / "b" for bits, "B/s" / "B" for bytes (rate / amount); empty for any other value.
std::string unitSuffix(uint32_t bits, bool rate);
// "k", "M" or "G" for scale 2, 3 or 4, with "i" after it for the binary base; else empty.
std::string unitPrefix(uint32_t base, uint32_t scale);

// A value in bytes (amount) or bytes per second (rate) as number, blank and unit,
// such as "98.77 Mbps". A fixed scale without prefix shows no decimals.
std::string formatValue(const UnitSpec& unit, int64_t value, bool rate);
std::string formatAmount(const UnitSpec& unit, int64_t bytes);
std::string formatRate(const UnitSpec& unit, int64_t bytesPerSecond);

}  // namespace Quarn::Tachymark
