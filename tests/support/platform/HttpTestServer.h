// Runs tests/support/http_test_server.py (plain HTTP and HTTPS on 127.0.0.1,
// ports chosen by the kernel, a test CA made with openssl) for the lifetime of
// the object. The routes and the control routes that script replies and record
// requests are listed at the top of the script.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Quarn::Testing {

class HttpTestServer {
 public:
  // Starts the server and waits (at most 30 s) for its ready line. `extraArguments`
  // go to the script, e.g. {"--routes", "/path/to/more_routes.py"}.
  // Throws std::runtime_error when the server does not come up.
  explicit HttpTestServer(const std::vector<std::string>& extraArguments = {});
  // Closes the server's standard input and waits for it to end.
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t httpPort() const { return httpPort_; }
  uint16_t httpsPort() const { return httpsPort_; }
  // HTTPS whose certificate, signed by the same CA, names wrong-name.test only.
  uint16_t wrongNamePort() const { return wrongNamePort_; }
  // The test CA in PEM, which signed the HTTPS certificate (for 127.0.0.1 and localhost).
  const std::string& caPath() const { return caPath_; }

  // "http://127.0.0.1:<port><path>" and "https://127.0.0.1:<port><path>".
  std::string httpUrl(const std::string& path) const;
  std::string httpsUrl(const std::string& path) const;

  static std::string scriptPath();
  // Whether python3 and openssl, which the server needs, are here; suites that
  // start one for all their tests check it first and TACHYMARK_REQUIRE both in
  // SetUp (support/platform/Prerequisites.h).
  static bool canStart();

 private:
  void stop();

  pid_t pid_ = -1;
  int stdinWrite_ = -1;
  uint16_t httpPort_ = 0;
  uint16_t httpsPort_ = 0;
  uint16_t wrongNamePort_ = 0;
  std::string caPath_;
};

}  // namespace Quarn::Testing
