#include "platform/http/Request.h"

#include <sstream>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "platform/Logger.h"
#include "platform/TextUtils.h"

namespace Quarn::Http {

namespace {

void readFormPairs(const std::string& body, boost::property_tree::ptree& tree) {
  std::string text = boost::algorithm::replace_all_copy(body, "&", " ");
  std::vector<std::string> tokens;
  boost::algorithm::split(tokens, text, boost::algorithm::is_space(),
                          boost::algorithm::token_compress_on);
  for (auto& token : tokens) {
    if (token.empty()) continue;
    boost::algorithm::replace_all(token, "=", " ");
    std::istringstream words(token);
    std::string key;
    std::string value;
    if (!(words >> key)) continue;
    words >> value;
    tree.put(key, value);
  }
}

}  // namespace

IRequest::IRequest() : requestId_(generateUuid()) {}

const boost::property_tree::ptree& IResponse::bodyTree() {
  tree_ = boost::property_tree::ptree();
  treeOk_ = true;
  if (contentType() != "application/json") {
    readFormPairs(body(), tree_);
    return tree_;
  }
  if (jsonNestsTooDeep(body(), kMaxJsonDepth)) {
    writeLog(LogWarning, __LINE__, "HTTP response JSON nests deeper than %d levels", kMaxJsonDepth);
    treeOk_ = false;
    return tree_;
  }
  try {
    std::istringstream stream(body());
    boost::property_tree::read_json(stream, tree_);
  } catch (const boost::property_tree::ptree_error& error) {
    writeLog(LogWarning, __LINE__, "Malformed JSON in HTTP response: %s", error.what());
    tree_ = boost::property_tree::ptree();
    treeOk_ = false;
  }
  return tree_;
}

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
