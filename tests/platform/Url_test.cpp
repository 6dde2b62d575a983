/*
 * Checks how URLs and host:port texts are taken apart and how query strings are encoded and put
 * together. Parsing does not fail loudly: a text that is no URL gives empty parts and the default
 * port, and a bad port gives the default while the rest is kept. The builder collects its
 * parameters in a sorted map and encodes them when the text is made, so the order of insertion
 * does not matter.
 */
#include "platform/Url.h"

#include <gtest/gtest.h>

namespace Quarn {
namespace {

TEST(UrlTest, Parsing) {
  struct Case {
    std::string text;
    std::string scheme, host, path, file, base;
    uint32_t port;
  };
  const Case cases[] = {
      {"http://testhost:8080/dir/up.php?x=1&y=2", "http", "testhost", "/dir/", "up.php",
       "http://testhost:8080/dir/", 8080},
      {"http://testhost/", "http", "testhost", "/", "", "http://testhost/", 80},
      {"https://testhost/a/b/c/latency.txt", "https", "testhost", "/a/b/c/", "latency.txt",
       "https://testhost/a/b/c/", 80},
      {"HTTP://TestHost:81/x", "HTTP", "TestHost", "/", "x", "HTTP://TestHost:81/", 81},
      {"http://testhost:65535/", "http", "testhost", "/", "", "http://testhost:65535/", 65535},
      // Ports outside 1 to 65535 take the default.
      {"http://testhost:123456/f", "http", "testhost", "/", "f", "http://testhost:123456/", 80},
      {"http://testhost:12345678901/f", "http", "testhost", "/", "f",
       "http://testhost:12345678901/", 80},
      {"http://testhost:0/f", "http", "testhost", "/", "f", "http://testhost:0/", 80},
      // No URL: every text empty, the default port.
      {"http://testhost", "", "", "", "", "", 80},
      {"settings.json", "", "", "", "", "", 80},
      {"", "", "", "", "", "", 80},
      {"http:///path/", "", "", "", "", "", 80},
      {"http://:80/path/", "", "", "", "", "", 80},
      {"1http://h/f", "", "", "", "", "", 80},
      // The port is the digits after the host's ':'; what follows them starts the path.
      {"http://h:8080x/d/f", "http", "h", "x/d/", "f", "http://h:8080x/d/", 8080},
      {"http://a:b:c/x", "http", "a", "b:c/", "x", "http://a:b:c/", 80},
      {"ab://c://d/e", "ab", "c", "//d/", "e", "ab://c://d/", 80},
      {"http://h/a?b/c", "http", "h", "/", "a", "http://h/", 80},
  };
  for (const Case& c : cases) {
    // The default port is the caller's choice and does not follow the scheme, which is why the
    // https case also expects 80.
    Url url(c.text, 80);
    EXPECT_EQ(url.scheme, c.scheme) << c.text;
    EXPECT_EQ(url.host, c.host) << c.text;
    EXPECT_EQ(url.path, c.path) << c.text;
    EXPECT_EQ(url.file, c.file) << c.text;
    EXPECT_EQ(url.base, c.base) << c.text;
    EXPECT_EQ(url.port, c.port) << c.text;
  }
}

TEST(UrlTest, LongUrlIsParsedWhole) {
  // A path of 200000 slashes would exhaust the stack of a parser that recurses once per character.
  const std::string dirs(200000, '/');
  Url url("http://h:81" + dirs + "f", 80);
  EXPECT_EQ(url.host, "h");
  EXPECT_EQ(url.port, 81u);
  EXPECT_EQ(url.path, dirs);
  EXPECT_EQ(url.file, "f");
}

TEST(UrlTest, IsRemoteUrl) {
  struct Case {
    const char* text;
    bool remote;
  };
  const Case cases[] = {
      {"http://a/", true},      {"https://a/", true},  {"ftp://a/", true},
      {"ftps://a", true},       {"HTTP://a/", false},  {"file:///etc/x", false},
      {"settings.json", false}, {" http://a/", false}, {"httpx://a/", false},
      {"http:/a", false},       {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isRemoteUrl(c.text), c.remote) << c.text;
}

TEST(UrlTest, ParseHostPort) {
  struct Case {
    const char* text;
    std::string host;
    uint32_t port;
  };
  // A port counts only if its whole text is a number from 1 to 65535, so "90x" gives the default
  // and not 90. A second ':' ends the port text, as in "9000:extra". Square brackets shield the
  // colons of an IPv6 address and are removed from the host.
  const Case cases[] = {
      {"testhost:9000", "testhost", 9000},
      {"testhost", "testhost", 8080},
      {"testhost:", "testhost", 8080},
      {"testhost:abc", "testhost", 8080},
      {"testhost:90x", "testhost", 8080},
      {"testhost:0", "testhost", 8080},
      {"testhost:65536", "testhost", 8080},
      {"testhost:-1", "testhost", 8080},
      {"testhost:65535", "testhost", 65535},
      {"testhost:9000:extra", "testhost", 9000},
      {"", "", 8080},
      {"[::1]:9000", "::1", 9000},
      {"[::1]", "::1", 8080},
      {"127.0.0.1:1", "127.0.0.1", 1},
  };
  for (const Case& c : cases) {
    HostPort parsed = parseHostPort(c.text, 8080, ':');
    EXPECT_EQ(parsed.host, c.host) << c.text;
    EXPECT_EQ(parsed.port, c.port) << c.text;
  }
}

TEST(UrlTest, EncodeUrlComponent) {
  struct Case {
    std::string text;
    std::string keep;
    std::string encoded;
  };
  // Whatever is not a listed plain character becomes '%' and two upper-case hexadecimal digits for
  // each byte, so the two bytes of an accented letter give "%C3%A9". The second field names extra
  // characters to leave alone, here the slash. The row with a zero byte passes its length, or the
  // text would end there.
  const Case cases[] = {
      {"AZaz09-_.!~*()", "", "AZaz09-_.!~*()"},
      {"a b", "", "a%20b"},
      {"/dir/file", "", "%2Fdir%2Ffile"},
      {"it's \"quoted\"", "", "it%27s%20%22quoted%22"},
      {"\xC3\xA9", "", "%C3%A9"},
      {"a&b=c?d#e%f+g", "", "a%26b%3Dc%3Fd%23e%25f%2Bg"},
      {std::string("\0\n\xFF", 3), "", "%00%0A%FF"},
      {"a/b c", "/", "a/b%20c"},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeUrlComponent(c.text, c.keep), c.encoded) << c.text;
}

TEST(UrlTest, Builder) {
  struct Case {
    const char* name;
    std::string base;
    std::map<std::string, std::string> parameters;
    std::string built;
  };
  // The first separator is '?' only for a remote base without a query. A base that already has
  // one, an empty base and a file URL get '&', which is why a form body begins with it. Sorting is
  // by byte, so "B" comes before "a".
  const Case cases[] = {
      {"query starts with ?",
       "https://cfg.test/api",
       {{"b", "2"}, {"a", "x y"}},
       "https://cfg.test/api?a=x%20y&b=2"},
      {"existing query", "https://cfg.test/api?v=1", {{"a", "1"}}, "https://cfg.test/api?v=1&a=1"},
      {"form body", "", {{"b", "2"}, {"a", "1"}}, "&a=1&b=2"},
      {"no parameters", "https://cfg.test/api", {}, "https://cfg.test/api"},
      {"empty value keeps =", "http://h/p", {{"k", ""}}, "http://h/p?k="},
      {"keys in byte order", "", {{"b", "1"}, {"B", "2"}, {"a", "3"}}, "&B=2&a=3&b=1"},
      {"encoded keys", "", {{"a key", "v/w"}}, "&a%20key=v%2Fw"},
      {"not remote keeps &", "file:///x", {{"a", "1"}}, "file:///x&a=1"},
      // The '&' that starts the parameters becomes '?', not one already in the base.
      {"& in base", "https://cfg.test/a&b", {{"k", "v"}}, "https://cfg.test/a&b?k=v"},
  };
  for (const Case& c : cases) {
    UrlBuilder builder(c.base);
    // Plain values go in here; encoding them beforehand would turn their '%' into "%25".
    for (const auto& parameter : c.parameters) builder[parameter.first] = parameter.second;
    EXPECT_EQ(builder.toString(), c.built) << c.name;
    EXPECT_EQ(builder.build(), c.built) << c.name;
  }
}

TEST(UrlTest, BuilderIndexInsertsEmptyAndAssignsThrough) {
  UrlBuilder builder("");
  // Reading a key that is not there creates it with an empty value, as std::map does.
  EXPECT_EQ(builder["a"], "");
  builder["a"] = "1";
  // The index gives a reference to the stored value, so appending changes the parameter itself and
  // "1" becomes "12".
  builder["a"] += "2";
  EXPECT_EQ(builder.toString(), "&a=12");
}

TEST(UrlTest, SourceBinding) {
  SourceBinding none;
  EXPECT_EQ(none.kind, SourceBinding::kNone);
  EXPECT_EQ(none.text, "");
  // The kind may be given as a number, and 1 stands for an interface.
  SourceBinding interface(1, "eth0");
  EXPECT_EQ(interface.kind, SourceBinding::kInterface);
  // Equality takes in the kind as well, so the same text under another kind is a different
  // binding.
  EXPECT_NE(interface, SourceBinding(2, "eth0"));
  EXPECT_EQ(interface, SourceBinding(SourceBinding::kInterface, "eth0"));
}

}  // namespace
}  // namespace Quarn
