/*
 * Turns a response body into a property tree, by content type either as JSON or as form pairs, and
 * a transfer's sub-code into an error name.
 */
#include "platform/http/Request.h"

#include <sstream>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "platform/Encoding.h"
#include "platform/Json.h"
#include "platform/Logger.h"

namespace Quarn::Http {

namespace {

// A key such as "a.", ".b" or "a..b" names no node: the tree's path reader
// asserts on empty steps.
bool isTreePath(const std::string& key) {
  // front() and back() need a non-empty key; readFormPairs ensures that by extracting it with >>
  // first.
  return key.front() != '.' && key.back() != '.' && key.find("..") == std::string::npos;
}

void readFormPairs(const std::string& body, boost::property_tree::ptree& tree) {
  std::string text = boost::algorithm::replace_all_copy(body, "&", " ");
  std::vector<std::string> tokens;
  boost::algorithm::split(tokens, text, boost::algorithm::is_space(),
                          boost::algorithm::token_compress_on);
  for (auto& token : tokens) {
    if (token.empty()) continue;
    // With '=' turned into a space, >> splits key from value: "a.b=1&c=" puts "1" at b under a,
    // and an empty value at c.
    boost::algorithm::replace_all(token, "=", " ");
    std::istringstream words(token);
    std::string key;
    std::string value;
    if (!(words >> key) || !isTreePath(key)) continue;
    words >> value;
    tree.put(key, value);
  }
}

}  // namespace

IRequest::IRequest() : requestId_(generateUuid()) {}

const boost::property_tree::ptree& IResponse::bodyTree() {
  // Starting from an empty tree keeps pairs of an earlier call from mixing in; it also means that
  // each call invalidates references into the previous tree.
  tree_ = boost::property_tree::ptree();
  treeOk_ = true;
  if (contentType() != "application/json") {
    readFormPairs(body(), tree_);
    return tree_;
  }
  try {
    tree_ = readJsonInput(body(), JsonSource{"The HTTP response", kMaxJsonBodyBytes});
  } catch (const boost::property_tree::ptree_error& error) {
    writeLog(LogWarning, __LINE__, "Malformed JSON in HTTP response: %s", error.what());
    tree_ = boost::property_tree::ptree();
    treeOk_ = false;
  }
  return tree_;
}

// The cases are libcurl's result codes for a failed host lookup, a failed connect and a time-out.
// Sub-code 0 of a completed transfer falls to the default too.
std::string httpErrorName(const Error& error) {
  switch (error.subCode()) {
    case 6:
      return "HostNotFoundException";
    case 7:
      return "Network is unreachable";
    case 28:
      return "TimeoutException";
    default:
      return "UnknownException";
  }
}

}  // namespace Quarn::Http
