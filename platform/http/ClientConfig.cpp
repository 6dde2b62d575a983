/*
 * Builds the texts that identify the client, and ties libcurl's global state to the lifetime of
 * one object.
 */
#include "platform/http/ClientConfig.h"

#include <curl/curl.h>

namespace Quarn::Http {

std::string getAppIdentifier(const ClientIdentity& identity) {
  return identity.product + "-" + identity.appType + "-" + identity.system + "-" +
         identity.processor;
}

std::string getUserAgentSuffix(const ClientIdentity& identity) {
  return " (" + getAppIdentifier(identity) + ")";
}

std::string getUserAgent(const ClientIdentity& identity) {
  return "quarn-cli/" + identity.fullVersion + getUserAgentSuffix(identity);
}

ClientConfig::ClientConfig(ClientIdentity identity)
    : curlInitialised_(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK),
      identity_(std::move(identity)) {}

ClientConfig::~ClientConfig() {
  // A cleanup must pair with a successful initialisation.
  if (curlInitialised_) curl_global_cleanup();
}

void ClientConfig::setSourceBinding(const SourceBinding& binding) {
  switch (binding.kind) {
    case SourceBinding::kInterface:
      // The prefix makes libcurl take the text strictly as an interface name or strictly as a
      // host, with no guessing between them.
      interfaceBinding_ = "if!" + binding.text;
      break;
    case SourceBinding::kAddress:
      interfaceBinding_ = "host!" + binding.text;
      break;
    default:
      // An unknown kind also drops a binding set earlier.
      interfaceBinding_.clear();
      break;
  }
}

}  // namespace Quarn::Http
