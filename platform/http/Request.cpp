#include "platform/http/Request.h"

#include <algorithm>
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

// Each step of a key is a level of the tree, and the tree's reader, writer and
// destructor each recurse once per level: a reply of dots alone would outrun
// the stack.
bool isShallowPath(const std::string& key) {
  const auto steps = std::count(key.begin(), key.end(), '.') + 1;
  return steps <= IResponse::kMaxFormKeySteps;
}

void readFormPairs(const std::string& body, boost::property_tree::ptree& tree) {
  std::string text = boost::algorithm::replace_all_copy(body, "&", " ");
  std::vector<std::string> tokens;
  boost::algorithm::split(tokens, text, boost::algorithm::is_space(),
                          boost::algorithm::token_compress_on);
  bool deepKeySeen = false;
  for (auto& token : tokens) {
    if (token.empty()) continue;
    boost::algorithm::replace_all(token, "=", " ");
    std::istringstream words(token);
    std::string key;
    std::string value;
    if (!(words >> key) || !isTreePath(key)) continue;
    if (!isShallowPath(key)) {
      if (!deepKeySeen) {
        writeLog(LogWarning, __LINE__,
                 "A form key of the HTTP response has more than %d steps and is ignored",
                 IResponse::kMaxFormKeySteps);
      }
      deepKeySeen = true;
      continue;
    }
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
