/*
 * Checks UUID generation, Base64 in one call and in blocks, and two small conversions. The
 * one-call encoder is first held against published vectors, then serves through the local encode
 * helper as the reference for the block encoder.
 */
#include "platform/Encoding.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Quarn {
namespace {

TEST(GenerateUuidTest, LayoutAndVersion) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = generateUuid();
    ASSERT_EQ(id.size(), 36u);
    for (size_t p = 0; p < id.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        EXPECT_EQ(id[p], '-') << id;
      } else {
        EXPECT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'A' && id[p] <= 'F')) << id;
      }
    }
    // Position 14 holds the version digit, 4 for a random UUID. Position 19 holds the variant,
    // whose top bits 10 allow only 8, 9, A or B.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  // A repeated id would leave the set smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 200u);
}

std::string encode(const std::string& input) {
  // The 'x' must be gone from the result, which shows that base64Encode replaces the vector's
  // contents instead of appending.
  std::vector<uint8_t> out{'x'};
  base64Encode(out, reinterpret_cast<const uint8_t*>(input.data()), input.size());
  return std::string(out.begin(), out.end());
}

TEST(Base64Test, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& v : vectors) EXPECT_EQ(encode(v.first), v.second) << v.first;
  // The length is given because the zero byte would otherwise end the string after two bytes.
  EXPECT_EQ(encode(std::string("\xFF\xFE\x00\x3F", 4)), "//4APw==");
}

TEST(Base64Test, StreamingAcrossAnySplitMatchesOneBlock) {
  std::string input;
  for (int i = 0; i < 50; ++i) input.push_back(static_cast<char>(i * 37 + 11));
  const auto* bytes = reinterpret_cast<const uint8_t*>(input.data());
  // Splits 0 and 50 make one block empty. A split not divisible by 3 leaves one or two bytes that
  // the state must carry into the next call.
  for (size_t split = 0; split <= input.size(); ++split) {
    std::vector<uint8_t> out;
    Base64EncodeState state;
    base64EncodeBlock(state, bytes, split, out);
    base64EncodeBlock(state, bytes + split, input.size() - split, out);
    base64EncodeEnd(state, out);
    EXPECT_EQ(std::string(out.begin(), out.end()), encode(input)) << split;
  }
}

TEST(ConversionTest, MegabitsAndCopies) {
  // 125000 bytes × 8 = 1000000 bits, so a megabit is decimal here.
  EXPECT_DOUBLE_EQ(bytesToMegabits(125000), 1.0);
  EXPECT_DOUBLE_EQ(bytesToMegabits(0), 0.0);
  std::vector<uint8_t> bytes{1, 2, 3};
  std::vector<uint8_t> copy = copyBytes(bytes);
  EXPECT_EQ(copy, bytes);
  EXPECT_NE(copy.data(), bytes.data());
}

}  // namespace
}  // namespace Quarn
