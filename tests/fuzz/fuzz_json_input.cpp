// Every JSON text from outside goes through readJsonInput; the readers of the
// configuration document then take the tree apart.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/config/AppConfiguration.h"
#include "engine/config/Server.h"
#include "engine/config/Stage.h"
#include "engine/config/Suite.h"
#include "engine/suite/EngineContext.h"
#include "platform/Json.h"

// Text that readJsonInput rejects ends the run at once. A tree that parses goes first to the
// application reader and then to the suite parser, whose engine's IPv6 setting is passed on for
// each server entry.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Quarn;
  const std::string text(reinterpret_cast<const char*>(data), size);
  boost::property_tree::ptree tree;
  try {
    tree = readJsonInput(text, JsonSource{"fuzz input", kMaxConfigDocumentBytes});
  } catch (const boost::property_tree::ptree_error&) {
    return 0;
  }
  // Outside both try blocks, so an exception from this reader escapes and counts as a crash.
  Tachymark::readAppConfiguration(tree);
  try {
    const Config::Suite suite = Config::parseSuite(tree);
    const auto servers = tree.get_child_optional("servers");
    if (servers) {
      for (const auto& child : *servers) {
        // The first entry that throws ends the loop; a rejected configuration is a normal outcome.
        Config::parseServer(child.second, suite.getEngine().isIPv6Enabled);
      }
    }
  } catch (const Config::ConfigurationError&) {
  } catch (const boost::property_tree::ptree_error&) {
  }
  return 0;
}
