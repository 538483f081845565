#include "render_effect/frame/request_handle.h"

#include <cstring>
#include <new>

RenderRequest* newRenderRequest() {
  auto* request = new (std::nothrow) RenderRequest;
  if (request) std::memset(request, 0, sizeof *request);
  return request;
}

void deleteRenderRequest(void* request) { delete static_cast<RenderRequest*>(request); }
