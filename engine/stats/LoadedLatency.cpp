#include "engine/stats/LoadedLatency.h"

namespace Quarn::EngineStats::LoadedLatency {

std::string measurementTypeName(uint32_t type) {
  static const char* const names[] = {"udpStandalone", "udpParallel",    "tcpDownload",
                                      "tcpUpload",     "udpIosDownload", "udpIosMidStage",
                                      "udpIosUpload"};
  if (type < sizeof names / sizeof names[0]) return names[type];
  // Printed as a signed decimal, as the type travels as an int elsewhere.
  return "invalidType:" + std::to_string(static_cast<int32_t>(type));
}

}  // namespace Quarn::EngineStats::LoadedLatency
