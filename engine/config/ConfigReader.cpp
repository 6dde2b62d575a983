#include "engine/config/ConfigReader.h"

#include <limits>

#include <boost/optional.hpp>

#include "platform/Logger.h"

namespace Quarn::Config {

namespace {

// The leaf text at the path; none for a missing path or a node with children.
boost::optional<std::string> leafText(const std::string& key, const ptree* node) {
  const ptree* leaf = findNode(node, key);
  // A leaf with empty text passes this test, so an empty string in the tree is returned as it is
  // and does not become the default.
  if (leaf == nullptr || !leaf->empty()) return boost::none;
  return leaf->data();
}

template <typename T>
T readSigned(const std::string& key, const ptree* node, const T& defaultValue) {
  try {
    const ptree* leaf = findNode(node, key);
    if (leaf == nullptr) return defaultValue;
    boost::optional<int64_t> value = leaf->get_value_optional<int64_t>();
    // Parsing as 64-bit first lets a value too large for T be seen whole and refused instead of
    // being cut to fit. For int64_t itself the parse has already failed on such a text.
    if (!value || *value < std::numeric_limits<T>::min() ||
        *value > std::numeric_limits<T>::max()) {
      return defaultValue;
    }
    return static_cast<T>(*value);
  } catch (const boost::property_tree::ptree_error&) {
    return defaultValue;
  }
}

template <typename T>
T readUnsigned(const std::string& key, const ptree* node, const T& defaultValue) {
  try {
    const ptree* leaf = findNode(node, key);
    if (leaf == nullptr) return defaultValue;
    boost::optional<int64_t> value = leaf->get_value_optional<int64_t>();
    // Text with trailing characters, such as "12abc", does not parse and ends here.
    if (!value) return defaultValue;
    if (*value < 0) {
      // A stream would wrap a negative text into a huge unsigned value.
      warnReplaced(key, leaf->data(), "negative", std::to_string(defaultValue));
      return defaultValue;
    }
    // For uint8_t, "300" gives the default, not 44, and no warning is logged. The cast is sound
    // because negatives have already returned. Since the parse is signed, a uint64_t setting above
    // the int64_t maximum also falls back to the default.
    if (static_cast<uint64_t>(*value) > std::numeric_limits<T>::max()) return defaultValue;
    return static_cast<T>(*value);
  } catch (const boost::property_tree::ptree_error&) {
    return defaultValue;
  }
}

template <typename T>
T readStreamed(const std::string& key, const ptree* node, const T& defaultValue) {
  try {
    const ptree* leaf = findNode(node, key);
    if (leaf == nullptr) return defaultValue;
    // The property tree's own conversion decides what is accepted here; for bool that covers
    // "true" and "false" as well as 1 and 0.
    return leaf->get_value_optional<T>().value_or(defaultValue);
  } catch (const boost::property_tree::ptree_error&) {
    return defaultValue;
  }
}

}  // namespace

const ptree* findNode(const ptree* node, const std::string& path) {
  if (node == nullptr) return nullptr;
  try {
    boost::optional<const ptree&> child = node->get_child_optional(ptree::path_type(path, '.'));
    // The pointer refers into the caller's tree, so it must not outlive that tree or a change that
    // removes the node.
    return child ? &*child : nullptr;
  } catch (const boost::property_tree::ptree_error&) {
    return nullptr;
  }
}

template <>
uint8_t getOr<uint8_t>(const std::string& key, const ptree* node, const uint8_t& defaultValue) {
  return readUnsigned(key, node, defaultValue);
}

template <>
uint16_t getOr<uint16_t>(const std::string& key, const ptree* node, const uint16_t& defaultValue) {
  return readUnsigned(key, node, defaultValue);
}

template <>
uint32_t getOr<uint32_t>(const std::string& key, const ptree* node, const uint32_t& defaultValue) {
  return readUnsigned(key, node, defaultValue);
}

template <>
uint64_t getOr<uint64_t>(const std::string& key, const ptree* node, const uint64_t& defaultValue) {
  return readUnsigned(key, node, defaultValue);
}

template <>
int getOr<int>(const std::string& key, const ptree* node, const int& defaultValue) {
  return readSigned(key, node, defaultValue);
}

template <>
int64_t getOr<int64_t>(const std::string& key, const ptree* node, const int64_t& defaultValue) {
  return readSigned(key, node, defaultValue);
}

template <>
bool getOr<bool>(const std::string& key, const ptree* node, const bool& defaultValue) {
  return readStreamed(key, node, defaultValue);
}

template <>
double getOr<double>(const std::string& key, const ptree* node, const double& defaultValue) {
  return readStreamed(key, node, defaultValue);
}

template <>
float getOr<float>(const std::string& key, const ptree* node, const float& defaultValue) {
  return readStreamed(key, node, defaultValue);
}

template <>
std::string getOr<std::string>(const std::string& key, const ptree* node,
                               const std::string& defaultValue) {
  try {
    return leafText(key, node).value_or(defaultValue);
  } catch (const boost::property_tree::ptree_error&) {
    return defaultValue;
  }
}

uint8_t getConnectionCountOr(const std::string& key, const ptree* node, uint8_t defaultValue,
                             const std::string& name) {
  constexpr uint8_t kMost = std::numeric_limits<uint8_t>::max();
  const int64_t asked = getOr<int64_t>(key, node, 0);
  if (asked > kMost) {
    warnReplaced(name, std::to_string(asked), "more than 255 connections", std::to_string(kMost));
    return kMost;
  }
  return getOr<uint8_t>(key, node, defaultValue);
}

// Only logs; choosing and returning the replacement is left to the caller, as readUnsigned does
// for a negative value.
void warnReplaced(const std::string& key, const std::string& value, const std::string& reason,
                  const std::string& replacement) {
  writeLog(LogWarning, __LINE__, "Configuration value %s = %s is not usable (%s); using %s",
           key.c_str(), value.c_str(), reason.c_str(), replacement.c_str());
}

}  // namespace Quarn::Config
