/*
 * Checks how an HTTP reply's body turns into a property tree and how a failed transfer is
 * reported. FakeResponse supplies a fixed status, body and content type; bodyTree() reads the body
 * as JSON for "application/json" and as form pairs for the other types tried here, and
 * bodyTreeOk() tells whether that reading succeeded. Nesting limits are tried on both sides of the
 * boundary, and bad JSON must end in an empty tree and one warning. The remaining tests cover
 * error names and a CurlHttpResponse built without a curl handle.
 */
#include <gtest/gtest.h>

#include "platform/http/CurlHttpRequest.h"
#include "platform/http/Request.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/FakeHttp.h"

namespace Quarn::Http {
namespace {

using Testing::FakeResponse;

TEST(BodyTreeTest, FormPairs) {
  struct Case {
    const char* body;
    std::vector<std::pair<std::string, std::string>> expected;  // path, value
  };
  const Case cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"x.y=3", {{"x.y", "3"}}},
      {"a=1&a=2", {{"a", "2"}}},  // the last of repeated keys wins
      {"resultid=123&save.shareUrl=https://x/r/1",
       {{"resultid", "123"}, {"save.shareUrl", "https://x/r/1"}}},
      {"v=a%20b", {{"v", "a%20b"}}},  // nothing is percent-decoded
      {"flag&&k=v", {{"flag", ""}, {"k", "v"}}},
      // Keys with an empty step name no node; the pairs beside them still count.
      {"a.=1&b=2", {{"b", "2"}}},
      {".=1", {}},
      {".a=1&a..b=2&c.d=3", {{"c.d", "3"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    FakeResponse response(200, c.body, "text/plain");
    const auto& tree = response.bodyTree();
    EXPECT_TRUE(response.bodyTreeOk());
    // Comparing the number of leaves with the number of expected pairs catches stray nodes, such
    // as one left behind by the dropped key "a..b", which the lookups by path would not notice.
    size_t leaves = 0;
    for (const auto& [path, value] : c.expected) {
      // The default differs from the expected values, so a missing node cannot pass for an empty
      // one: "flag" must exist and hold "".
      EXPECT_EQ(tree.get<std::string>(path, "<missing>"), value) << c.body << " at " << path;
    }
    // A std::function, since the lambda calls itself. For "x.y=3" it passes through x without
    // counting it and counts y, giving 1.
    std::function<void(const boost::property_tree::ptree&)> count =
        [&](const boost::property_tree::ptree& node) {
          if (node.empty()) ++leaves;
          for (const auto& child : node) count(child.second);
        };
    // The root is left out: with an empty body it has no children and would itself count as a
    // leaf, giving 1 where 0 is expected.
    for (const auto& child : tree) count(child.second);
    EXPECT_EQ(leaves, c.expected.size()) << c.body;
  }
}

// A dotted key of one step per level: "a.a. ... .a".
std::string dottedKey(int steps) {
  // n steps make 2n - 1 characters: 3 steps give "a.a.a".
  std::string key = "a";
  for (int i = 1; i < steps; ++i) key += ".a";
  return key;
}

TEST(BodyTreeTest, FormKeysNestNoDeeperThanJson) {
  const int limit = IResponse::kMaxFormKeySteps;
  struct Case {
    const char* name;
    int steps;
    bool kept;
  };
  // 31,500 steps fit in a 64 KiB reply and once overflowed the stack.
  const Case cases[] = {
      {"at the limit", limit, true},
      {"one step past it", limit + 1, false},
      {"a reply of dots under the size cap", 31500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::ScopedCaptureLogger logger;
    const std::string key = dottedKey(c.steps);
    // The deep key stands on both sides of resultid: dropping it must not lose the pair in
    // between, and keeping it must leave the later value, 2.
    FakeResponse response(200, key + "=1&resultid=7&" + key + "=2", "text/plain");
    const auto& tree = response.bodyTree();
    EXPECT_TRUE(response.bodyTreeOk());
    EXPECT_EQ(tree.get<std::string>("resultid", ""), "7");
    EXPECT_EQ(tree.get<std::string>(key, "<missing>"), c.kept ? "2" : "<missing>");
    // One warning however many keys are too deep.
    EXPECT_EQ(logger->lines().size(), c.kept ? 0u : 1u);
    if (!c.kept) {
      // The number is written out here while the cases follow kMaxFormKeySteps, so a change of the
      // constant means checking this text too.
      EXPECT_NE(logger->lines()[0].message.find("more than 512 steps"), std::string::npos);
    }
  }
}

TEST(BodyTreeTest, JsonOnlyForExactContentType) {
  FakeResponse json(200, R"({"guid": "G-1", "save": {"shareUrl": "https://r/1"}})",
                    "application/json");
  EXPECT_EQ(json.bodyTree().get<std::string>("guid"), "G-1");
  EXPECT_EQ(json.bodyTree().get<std::string>("save.shareUrl"), "https://r/1");

  // Any other type reads the same text as form pairs, which finds no JSON keys.
  FakeResponse text(200, R"({"guid": "G-1"})", "text/json");
  EXPECT_FALSE(text.bodyTree().get_optional<std::string>("guid"));
}

TEST(BodyTreeTest, MalformedOrHostileJsonIsAnErrorNotACrash) {
  const std::string deep(100000, '[');
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"truncated", R"({"name": "tachymark", )"},
      {"trailing text", R"({"a": 1} x)"},
      {"not json at all", "<html>busy</html>"},
      {"empty", ""},
      {"nested too deep", deep + std::string(100000, ']')},
  };
  for (const auto& c : cases) {
    Testing::ScopedCaptureLogger logger;
    FakeResponse response(200, c.body, "application/json");
    // Stays null if bodyTree() throws, so the ASSERT below ends the test before the pointer is
    // used.
    const boost::property_tree::ptree* tree = nullptr;
    EXPECT_NO_THROW(tree = &response.bodyTree()) << c.name;
    ASSERT_NE(tree, nullptr);
    EXPECT_TRUE(tree->empty()) << c.name;
    EXPECT_FALSE(response.bodyTreeOk()) << c.name;
    ASSERT_EQ(logger->lines().size(), 1u) << c.name;
    EXPECT_EQ(logger->lines()[0].level, LogWarning);
  }
}

TEST(BodyTreeTest, DepthLimitCountsOnlyStructure) {
  const int limit = IResponse::kMaxJsonDepth;
  const std::string atLimit = std::string(limit, '[') + std::string(limit, ']');
  FakeResponse deepest(200, atLimit, "application/json");
  deepest.bodyTree();
  EXPECT_TRUE(deepest.bodyTreeOk());

  // Brackets inside strings, escaped quotes included, are text.
  const std::string text =
      "{\"t\": \"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"}";
  FakeResponse quoted(200, text, "application/json");
  // 2000 + 1 + 2000: the escaped quote counts as one character once its backslash is gone.
  EXPECT_EQ(quoted.bodyTree().get<std::string>("t").size(), 4001u);
  EXPECT_TRUE(quoted.bodyTreeOk());

  // Balanced like the accepted text and one level deeper, so depth alone decides and the limit
  // itself is still allowed.
  const std::string tooDeep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  FakeResponse hostile(200, tooDeep, "application/json");
  hostile.bodyTree();
  EXPECT_FALSE(hostile.bodyTreeOk());
}

TEST(HttpErrorNameTest, BySubCode) {
  struct Case {
    uint32_t subCode;
    const char* name;
  };
  const Case cases[] = {
      {6, "HostNotFoundException"}, {7, "Network is unreachable"}, {28, "TimeoutException"},
      {0, "UnknownException"},      {23, "UnknownException"},      {60, "UnknownException"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(httpErrorName(Error(kErrorHttp, c.subCode, "x")), c.name) << c.subCode;
  }
}

TEST(CurlHttpResponseTest, WithoutHandleHasNoStatusAndCarriesTheCode) {
  // With no handle there is no status or content type to ask for, so these read as 0 and empty,
  // while the curl code passed in becomes the error's sub-code.
  CurlHttpResponse response(nullptr, CURLE_FAILED_INIT);
  EXPECT_FALSE(response.isOk());
  EXPECT_EQ(response.statusCode(), 0);
  EXPECT_EQ(response.body(), "");
  EXPECT_EQ(response.contentType(), "");
  const Error error = response.error();
  EXPECT_EQ(error.code(), kErrorHttp);
  EXPECT_EQ(error.subCode(), static_cast<uint32_t>(CURLE_FAILED_INIT));
  EXPECT_EQ(error.message(), curl_easy_strerror(CURLE_FAILED_INIT));

  // A completed transfer still builds its error record, with sub-code 0.
  CurlHttpResponse ok(nullptr, CURLE_OK, "body");
  EXPECT_TRUE(ok.isOk());
  EXPECT_EQ(ok.body(), "body");
  EXPECT_EQ(ok.error().code(), kErrorHttp);
  EXPECT_EQ(ok.error().subCode(), 0u);
}

}  // namespace
}  // namespace Quarn::Http
