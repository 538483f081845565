/*
 * Keeps a request and its placement in one heap block and finds the block again from the request's
 * address. A request made any other way must not reach deleteRenderRequest or placementOf.
 */
#include "render_effect/frame/request_handle.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

namespace {

// The request first: the host is handed its address, which is the block's.
struct RequestBlock {
  RenderRequest request;
  FramePlacement placement;
};
// The cast in blockOf holds only while the request sits at offset 0.
static_assert(std::is_standard_layout_v<RequestBlock> && offsetof(RequestBlock, request) == 0);

RequestBlock* blockOf(RenderRequest* request) { return reinterpret_cast<RequestBlock*>(request); }

}  // namespace

RenderRequest* newRenderRequest() {
  auto* block = new (std::nothrow) RequestBlock;
  if (!block) return nullptr;
  std::memset(&block->request, 0, sizeof block->request);
  block->placement = FramePlacement{};
  return &block->request;
}

void deleteRenderRequest(void* request) { delete blockOf(static_cast<RenderRequest*>(request)); }

FramePlacement& placementOf(RenderRequest& request) { return blockOf(&request)->placement; }
