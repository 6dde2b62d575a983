/*
 * Checks how byte counts become display texts and how unit names become UnitSpec records. The
 * formatting tests get most of their records by parsing a name, so a broken parser shows up there
 * as well. Values go in as bytes or bytes per second; bit units multiply them by eight before a
 * prefix is chosen.
 */
#include "cli/text/Units.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace Quarn::Tachymark {
namespace {

// Sets the precision before parsing, which works because parseUnit leaves that field alone. A name
// that does not parse is reported but does not stop the caller.
UnitSpec named(const char* name, uint8_t precision = 2) {
  UnitSpec unit = defaultDisplayUnit();
  unit.setPrecision(precision);
  EXPECT_TRUE(parseUnit(unit, name)) << name;
  return unit;
}

TEST(UnitsTest, FormatsValues) {
  struct Case {
    const char* unit;  // nullptr: the options' default record
    uint8_t precision;
    int64_t value;
    bool rate;
    const char* text;
  };
  // 12345678 bytes are 98765424 bits, shown as 98.77 Mb. The automatic scale is picked before
  // rounding: 1048575 is below 1024 * 1024, so it stays at kiB and rounds up to 1024.00. INT64_MAX
  // times eight does not fit into int64_t, so the last row needs wider arithmetic.
  const Case cases[] = {
      {nullptr, 2, 12345678, true, "98.77 Mbps"},
      {nullptr, 2, 12345678, false, "98.77 Mb"},
      {"bps", 2, 1000000, true, "8000000 bps"},
      {"bps", 8, 1000000, true, "8000000 bps"},  // no prefix: no decimals, whatever the precision
      {"B/s", 3, 1500, true, "1500 B/s"},
      {"auto-decimal-bits", 2, 100, true, "800.00 bps"},  // level 1 keeps the precision
      {"auto-decimal-bits", 2, 125, true, "1.00 kbps"},
      {"auto-decimal-bits", 2, 124, true, "992.00 bps"},
      {"auto-binary-bytes", 2, 1048576, false, "1.00 MiB"},
      {"auto-binary-bytes", 2, 1048576, true, "1.00 MiB/s"},
      {"auto-binary-bytes", 2, 1048575, true, "1024.00 kiB/s"},
      {"auto-decimal-bytes", 2, 5000000000000, true, "5000.00 GB/s"},  // stops at giga
      {"auto-decimal-bytes", 1, 0, false, "0.0 B"},
      {"auto-decimal-bytes", 1, -5000, false, "-5000.0 B"},  // negatives never scale up
      {"auto-binary-bits", 2, 128, true, "1.00 kibps"},
      {"Mbps", 0, 12345678, true, "99 Mbps"},
      {"Mbps", 8, 12345678, true, "98.76542400 Mbps"},
      {"kbps", 2, 1000, true, "8.00 kbps"},
      {"Gbps", 3, 125000000, true, "1.000 Gbps"},
      {"kibps", 2, 128, true, "1.00 kibps"},
      {"Mibps", 2, 131072, true, "1.00 Mibps"},
      {"Gibps", 2, 134217728, true, "1.00 Gibps"},
      {"kB/s", 2, 1500, true, "1.50 kB/s"},
      {"MB/s", 2, 2500000, true, "2.50 MB/s"},
      {"GB/s", 2, 1000000000, false, "1.00 GB"},
      {"kiB/s", 2, 1536, true, "1.50 kiB/s"},
      {"MiB/s", 2, 1048576, true, "1.00 MiB/s"},
      {"GiB/s", 2, 1073741824, true, "1.00 GiB/s"},
      {"auto-decimal-bits", 2, INT64_MAX, true, "73786976294.84 Gbps"},
  };
  for (const Case& c : cases) {
    // Rows without a unit name use the default record as it is; their precision column is not
    // applied.
    UnitSpec unit = c.unit ? named(c.unit, c.precision) : defaultDisplayUnit();
    EXPECT_EQ(formatValue(unit, c.value, c.rate), c.text)
        << (c.unit ? c.unit : "default") << " " << c.value;
  }
}

TEST(UnitsTest, AmountAndRateAreTheTwoFlagsOfFormatValue) {
  UnitSpec unit = named("auto-decimal-bytes");
  EXPECT_EQ(formatAmount(unit, 2500), "2.50 kB");
  EXPECT_EQ(formatRate(unit, 2500), "2.50 kB/s");
}

TEST(UnitsTest, UnknownScaleAndBitsShowNoPrefixOrSuffix) {
  // Bits 7 and scale 9 lie outside the known values. The number is then printed unscaled, and the
  // blank before the missing unit stays.
  UnitSpec unit(0, 7, 9, 1);
  EXPECT_EQ(formatRate(unit, 1500), "1500.0 ");
  EXPECT_EQ(unitSuffix(2, true), "");
  EXPECT_EQ(unitPrefix(1, 1), "");
  EXPECT_EQ(unitPrefix(1, 4), "Gi");
  EXPECT_EQ(unitPrefix(0, 2), "k");
}

TEST(UnitsTest, LargePrecisionIsWrittenWhole) {
  // 200 still fits the uint8_t precision, and the text is far longer than a usual number, so a
  // short fixed buffer would cut it.
  UnitSpec unit = named("auto-decimal-bits", 200);
  std::string text = formatRate(unit, 100);
  EXPECT_EQ(text, "800." + std::string(200, '0') + " bps");
}

TEST(UnitsTest, ParsesExactlyTheEighteenNames) {
  struct Case {
    const char* name;
    uint32_t base, bits, scale;
  };
  const Case cases[] = {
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
  for (const Case& c : cases) {
    // The nines match no expected value, so a field that parseUnit fails to set is noticed.
    // Precision 5 has to survive.
    UnitSpec unit(9, 9, 9, 5);
    ASSERT_TRUE(parseUnit(unit, c.name)) << c.name;
    EXPECT_EQ(unit.getBase(), c.base) << c.name;
    EXPECT_EQ(unit.getBits(), c.bits) << c.name;
    EXPECT_EQ(unit.getScale(), c.scale) << c.name;
    EXPECT_EQ(unit.getPrecision(), 5) << c.name;
  }

  // Names are matched exactly, with case and trailing blanks counting. A refused name must leave
  // base, bits and scale as they were.
  for (const char* rejected : {"mbps", "MBPS", "", "Mbps ", "kBps", "auto", "KB/s"}) {
    UnitSpec unit(9, 8, 7, 6);
    EXPECT_FALSE(parseUnit(unit, rejected)) << rejected;
    EXPECT_EQ(unit.getBase(), 9u);
    EXPECT_EQ(unit.getBits(), 8u);
    EXPECT_EQ(unit.getScale(), 7u);
  }
}

}  // namespace
}  // namespace Quarn::Tachymark
