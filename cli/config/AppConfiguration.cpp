/*
 * Turns the "app" keys of a parsed configuration document into an AppConfiguration, filling in a
 * default for each key it cannot use.
 */
#include "cli/config/AppConfiguration.h"

#include "engine/config/ConfigReader.h"
#include "platform/Encoding.h"
#include "tachymark/BuildSettings.h"

namespace Quarn::Tachymark {

std::string defaultSaveTestResultUrl() { return BuildSettings::kResultUrl; }

AppConfiguration readAppConfiguration(const boost::property_tree::ptree& document) {
  using Config::getOr;
  AppConfiguration config;
  // The defaults here repeat the member initialisers of AppConfiguration, so change both together.
  config.traceLevel = getOr<int>("app.traceLevel", &document, 2);
  config.customerName = getOr("app.customerName", &document, "");
  config.ispName = getOr("app.ispName", &document, "");
  config.saveTestResultUrl = getOr("app.saveTestResultUrl", &document, defaultSaveTestResultUrl());
  config.resultFormat = getOr("app.resultFormat", &document, "form");
  // Generated, not read from the document: reading a second document gives a new identifier.
  config.testGuid = generateUuid();
  config.gdprAcceptTimeout = getOr<int>("app.gdpr.acceptTimeout", &document, 0);
  config.gdprMessage = getOr("app.gdpr.message", &document, "");
  return config;
}

}  // namespace Quarn::Tachymark
