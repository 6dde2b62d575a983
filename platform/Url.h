// Source binding, URL parsing and query-string building.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Quarn {

// Which local interface or address outgoing connections use.
struct SourceBinding {
  enum Kind : uint32_t {
    kNone = 0,       // no binding
    kInterface = 1,  // bind to the interface named by `text`
    kAddress = 2,    // bind to the local address in `text`
  };

  SourceBinding() = default;
  SourceBinding(uint32_t kind, std::string text) : kind(kind), text(std::move(text)) {}

  bool operator==(const SourceBinding& other) const {
    return kind == other.kind && text == other.text;
  }
  bool operator!=(const SourceBinding& other) const { return !(*this == other); }

  uint32_t kind = kNone;
  std::string text;  // interface name or address; empty for kNone
};

// An HTTP URL split into its parts. For "http://testhost:8080/dir/up.php?x=1":
// scheme "http", host "testhost", path "/dir/", file "up.php",
// base "http://testhost:8080/dir/", port 8080.
class Url {
 public:
  // Never fails: text that is no URL leaves every text empty and the port at
  // `defaultPort`. A missing port or one outside 1 to 65535 also gives `defaultPort`.
  explicit Url(const std::string& text, uint32_t defaultPort = 80);

  std::string scheme;
  std::string host;
  std::string path;  // from the first '/' after the host up to and including the last '/'
  std::string file;  // after the last '/'; the query is dropped
  std::string base;  // the text before the file name
  uint32_t port;
};

// True when the text begins with "http://", "https://", "ftp://" or "ftps://" (lower case).
bool isRemoteUrl(const std::string& text);

struct HostPort {
  std::string host;
  uint32_t port = 0;
};

// Splits "host<separator>port". A missing port, or one that is not a number in
// 1 to 65535, gives `defaultPort`. "[v6-address]<separator>port" keeps the
// bracketed address whole (without its brackets).
HostPort parseHostPort(const std::string& text, uint32_t defaultPort, char separator);

// Percent-encodes every byte except ASCII letters, digits, "-_.!~*()" and the
// characters of `keep`, as '%' and two upper-case hexadecimal digits.
std::string encodeUrlComponent(const std::string& text, const std::string& keep = std::string());

// A base text plus parameters written in ascending key order, each as
// "&key=value" with both parts percent-encoded. For a remote URL without a
// query the '&' that starts the parameters becomes '?'. An empty base gives a
// form body such as "&a=1&b=2".
class UrlBuilder {
 public:
  explicit UrlBuilder(std::string base);

  // The value stored for the key, inserted empty when the key is new.
  std::string& operator[](const std::string& key);

  std::string toString() const;
  std::string build() const { return toString(); }

  const std::map<std::string, std::string>& parameters() const { return parameters_; }

 private:
  std::string base_;
  std::map<std::string, std::string> parameters_;
};

}  // namespace Quarn
