// The request factory of the run, over libcurl.
#pragma once

#include <memory>

#include "platform/Threading.h"
#include "platform/http/CaBundle.h"
#include "platform/http/ClientConfig.h"
#include "platform/http/Request.h"

namespace Quarn::Http {

class CurlRequestFactory : public IFactory {
 public:
  // `config` is read each time a request is made (its settings are final
  // before the first one); `threads` runs every request's transfer;
  // `findBundle` (findCaBundle when empty) is handed to each request.
  CurlRequestFactory(std::shared_ptr<const ClientConfig> config,
                     std::shared_ptr<IThreadFactory> threads,
                     CaBundleFinder findBundle = CaBundleFinder());

  // IFactory
  std::shared_ptr<IRequest> createRequest(std::shared_ptr<IEventHandler> handler,
                                          uint64_t timeoutMillis) override;

 private:
  const std::shared_ptr<const ClientConfig> config_;
  const std::shared_ptr<IThreadFactory> threads_;
  const CaBundleFinder findBundle_;
};

}  // namespace Quarn::Http
