// Property trees from JSON texts and fixture files, for the configuration tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Quarn::Testing {

inline boost::property_tree::ptree jsonTree(const std::string& text) {
  boost::property_tree::ptree tree;
  std::istringstream stream(text);
  boost::property_tree::read_json(stream, tree);
  return tree;
}

inline std::string readTestData(const std::string& name) {
  std::ifstream file(std::string(TACHYMARK_TEST_DATA_DIR) + "/" + name);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace Quarn::Testing
