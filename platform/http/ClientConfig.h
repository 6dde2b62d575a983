// The HTTP client's process-wide settings and the texts that identify it to servers.
#pragma once

#include <string>

#include "platform/Url.h"

namespace Quarn::Http {

// Who the client is. The application fills it from its own version texts, so
// that the platform layer needs nothing of the application.
struct ClientIdentity {
  std::string product;      // program name, "tachymark"
  std::string appType;      // interface kind, "cli"
  std::string system;       // operating system, "linux"
  std::string processor;    // target processor, "aarch64"
  std::string fullVersion;  // version "-" build, "1.1.1.28-1.c732eb82cf"
};

// "<product>-<appType>-<system>-<processor>", e.g. "tachymark-cli-linux-aarch64".
std::string getAppIdentifier(const ClientIdentity& identity);
// " (<application identifier>)".
std::string getUserAgentSuffix(const ClientIdentity& identity);
// "quarn-cli/<full version> (<application identifier>)", sent with every request.
std::string getUserAgent(const ClientIdentity& identity);

// Owns libcurl's global state for the run: the constructor initialises it and
// the destructor releases it (only when the initialisation succeeded). Written
// on the main thread during start-up, before any request exists; read by
// request constructors on any thread afterwards.
class ClientConfig {
 public:
  explicit ClientConfig(ClientIdentity identity);
  ~ClientConfig();
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;

  // True when curl_global_init succeeded. When it failed, requests are still
  // attempted (libcurl initialises itself on the first handle).
  bool isCurlInitialised() const { return curlInitialised_; }

  // The binding in CURLOPT_INTERFACE syntax: "if!<name>", "host!<address>",
  // or empty for no binding.
  const std::string& getInterfaceBinding() const { return interfaceBinding_; }
  void setSourceBinding(const SourceBinding& binding);

  // The CA bundle file the user named; empty means libcurl's default.
  std::string getCaCertificatePath() const { return caCertificatePath_; }
  void setCaCertificatePath(const std::string& path) { caCertificatePath_ = path; }

  std::string getUserAgent() const { return Http::getUserAgent(identity_); }
  std::string getAppIdentifier() const { return Http::getAppIdentifier(identity_); }

 private:
  bool curlInitialised_ = false;
  std::string interfaceBinding_;
  std::string caCertificatePath_;
  ClientIdentity identity_;
};

}  // namespace Quarn::Http
