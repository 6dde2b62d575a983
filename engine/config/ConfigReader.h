// Typed reads of '.'-paths below a property-tree node, with a default for
// everything that is missing or does not convert.
#pragma once

#include <cstdint>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace Quarn::Config {

using boost::property_tree::ptree;

// The node at the '.'-path `path` below `node`; null when `node` is null or the path is absent.
const ptree* findNode(const ptree* node, const std::string& path);

// The value at the '.'-path `key` below `node`, converted through a text stream in
// the global locale; `defaultValue` when the node is null, the path is absent or
// the text does not convert (trailing text, out of the type's range). A negative
// number for an unsigned type takes the default with a warning in the log. Booleans
// read "true"/"false" and 1/0. Errors of the property-tree library never leave.
template <typename T>
T getOr(const std::string& key, const ptree* node, const T& defaultValue);

template <>
uint8_t getOr<uint8_t>(const std::string& key, const ptree* node, const uint8_t& defaultValue);
template <>
uint16_t getOr<uint16_t>(const std::string& key, const ptree* node, const uint16_t& defaultValue);
template <>
uint32_t getOr<uint32_t>(const std::string& key, const ptree* node, const uint32_t& defaultValue);
template <>
int getOr<int>(const std::string& key, const ptree* node, const int& defaultValue);
template <>
int64_t getOr<int64_t>(const std::string& key, const ptree* node, const int64_t& defaultValue);
// Read as a signed 64-bit number: values above 2^63 - 1 do not convert.
template <>
uint64_t getOr<uint64_t>(const std::string& key, const ptree* node, const uint64_t& defaultValue);
template <>
bool getOr<bool>(const std::string& key, const ptree* node, const bool& defaultValue);
template <>
double getOr<double>(const std::string& key, const ptree* node, const double& defaultValue);
template <>
float getOr<float>(const std::string& key, const ptree* node, const float& defaultValue);
// The node's text as it stands; a node that holds an object or array gives the default.
template <>
std::string getOr<std::string>(const std::string& key, const ptree* node,
                               const std::string& defaultValue);

// Texts are given as literals far more often than as strings.
inline std::string getOr(const std::string& key, const ptree* node, const char* defaultValue) {
  return getOr<std::string>(key, node, std::string(defaultValue));
}

// A connection count (8 bits) read as getOr reads it, except that a number above
// 255 gives 255, the most connections a stage holds, with a warning that names it
// `name`: a count past the type's range asks for many connections, not for the
// default.
uint8_t getConnectionCountOr(const std::string& key, const ptree* node, uint8_t defaultValue,
                             const std::string& name);

// Logs a warning that `key` held `value`, which cannot be used, and that `replacement` is
// used instead ("Configuration value %s = %s is not usable (%s); using %s").
void warnReplaced(const std::string& key, const std::string& value, const std::string& reason,
                  const std::string& replacement);

}  // namespace Quarn::Config
