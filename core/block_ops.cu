#include "nmb_cuda.h"

#include "core/block_ops.h"
#include "core/sim_params.h"

__device__ BlockOpEntry g_blockOps[kBlockOpEntries];

bool buildBlockOpTable(const BlockOpContext& ctx, const BlockOpRequest& req) {
  if (req.index < 0 || req.index >= kBlockOpEntries) return false;
  const BlockOpEntry e = makeBlockOpEntry(ctx, req, blockOpKeepsOwnSize(req.name));
  if (e.enabled) announceBlockOpOnce(req.index, req.name, e);
  const cudaError_t err = cudaMemcpyToSymbol(g_blockOps, &e, sizeof(e), sizeof(BlockOpEntry) * req.index);
  return err == cudaSuccess;
}

bool buildFrameBlockOps(const BlockOpContext& ctx, const SimParams& params) {
  bool ok = true;
  for (int32_t i = 0; i < kBlockOpEntries; ++i) ok = buildBlockOpTable(ctx, frameBlockOpRequest(params, i)) && ok;
  return ok;
}
