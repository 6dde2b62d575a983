// The application part of the configuration document: the keys below "app".
#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

namespace Quarn::Tachymark {

// The result service's built-in endpoint (a build setting).
std::string defaultSaveTestResultUrl();

// A plain value, owned by the runner; the outputters and the result upload keep
// a pointer to it. Written on the main thread before any outputter exists.
struct AppConfiguration {
  int traceLevel = 2;        // "app.traceLevel"
  std::string customerName;  // "app.customerName": the result's configuration key
  std::string ispName;       // "app.ispName"
  std::string saveTestResultUrl = defaultSaveTestResultUrl();  // "app.saveTestResultUrl"
  std::string resultFormat = "form";  // "app.resultFormat": "form" or "json"
  std::string testGuid;               // a new random identifier each time the record is read
  int gdprAcceptTimeout = 0;          // "app.gdpr.acceptTimeout", days
  std::string gdprMessage;            // "app.gdpr.message"
};

// Reads the record from a document's tree: a missing key, or one that does not
// convert, gives its default; an empty tree gives all defaults. Throws
// boost::uuids::entropy_error when no random identifier can be made.
AppConfiguration readAppConfiguration(const boost::property_tree::ptree& document);

}  // namespace Quarn::Tachymark
