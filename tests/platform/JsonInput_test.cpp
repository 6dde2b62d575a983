/*
 * Checks which JSON texts readJsonInput accepts under a byte cap and a nesting limit, and how it
 * refuses the rest. A refusal is the JSON parser's own exception type, and going over the cap also
 * logs a warning that names the source.
 */
#include "platform/JsonInput.h"

#include <gtest/gtest.h>

#include <string>

#include "support/CaptureLogger.h"

namespace Quarn {
namespace {

// A depth of 2 gives "[[]]", so the text is twice as long as it is deep.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonInputTest, SizeCapAndNestingGuardComeBeforeTheReader) {
  // Far above the longest other text, the 200000 bytes of the deepest nesting, so those refusals
  // cannot come from the cap.
  constexpr size_t kLarge = 1 << 20;
  struct Case {
    const char* name;
    std::string text;
    size_t maxBytes;
    bool read;
  };
  // The wrapping takes 7 bytes before the filler and 2 after it, so 55 letters bring the document
  // to exactly 64 bytes.
  const std::string atCap = "{\"k\": \"" + std::string(64 - 9, 'x') + "\"}";
  const Case cases[] = {
      {"document of exactly the cap", atCap, 64, true},
      {"one byte past the cap", atCap + " ", 64, false},
      {"nested to the limit", nested(kMaxJsonDepth), kLarge, true},
      {"nested one level deeper", nested(kMaxJsonDepth + 1), kLarge, false},
      {"nested 100000 deep", nested(100000), kLarge, false},
      {"brackets in a string are text", "{\"t\": \"" + std::string(4000, '[') + "\"}", kLarge,
       true},
      {"no JSON", "HELLO 2.11", kLarge, false},
      {"empty", "", kLarge, false},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps an earlier case's warning from being found again.
    Testing::ScopedCaptureLogger logger;
    const JsonSource source{"test.json", c.maxBytes};
    if (c.read) {
      EXPECT_NO_THROW(readJsonInput(c.text, source)) << c.name;
    } else {
      EXPECT_THROW(readJsonInput(c.text, source),
                   boost::property_tree::json_parser::json_parser_error)
          << c.name;
    }
    // Only the size cap warns here; the callers report the other refusals.
    EXPECT_EQ(logger->contains("test.json is larger than 64 bytes and is not read"),
              c.text.size() > c.maxBytes)
        << c.name;
  }
}

TEST(JsonInputTest, RefusalNamesTheSourceAndTheLimit) {
  try {
    // One byte over the cap. Blank text is no JSON either, so the message shows that the size was
    // checked first.
    readJsonInput(std::string(100, ' '), JsonSource{"/home/u/settings.json", 99});
    FAIL() << "read a document past its cap";
  } catch (const boost::property_tree::json_parser::json_parser_error& error) {
    EXPECT_STREQ(error.what(), "/home/u/settings.json: larger than 99 bytes");
  }
}

}  // namespace
}  // namespace Quarn
