/*
 * Builds one CurlHttpRequest per call, with the factory's settings, threads and bundle finder
 * passed along. config_ is dereferenced on each call, so it must not be null.
 */
#include "platform/http/CurlRequestFactory.h"

#include "platform/http/CurlHttpRequest.h"

namespace Quarn::Http {

CurlRequestFactory::CurlRequestFactory(std::shared_ptr<const ClientConfig> config,
                                       std::shared_ptr<IThreadFactory> threads,
                                       CaBundleFinder findBundle)
    : config_(std::move(config)),
      threads_(std::move(threads)),
      findBundle_(std::move(findBundle)) {}

std::shared_ptr<IRequest> CurlRequestFactory::createRequest(std::shared_ptr<IEventHandler> handler,
                                                            uint64_t timeoutMillis) {
  // The request derives from enable_shared_from_this, so it has to be created under a shared
  // pointer.
  return std::make_shared<CurlHttpRequest>(*config_, std::move(handler), timeoutMillis, threads_,
                                           findBundle_);
}

}  // namespace Quarn::Http
