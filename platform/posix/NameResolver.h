// getaddrinfo behind INameResolver.
#pragma once

#include "platform/NameResolver.h"

namespace Quarn::Posix {

class NameResolver : public INameResolver {
 public:
  // INameResolver
  std::shared_ptr<ResolvedAddresses> resolve(const std::string& host) override;
};

}  // namespace Quarn::Posix
