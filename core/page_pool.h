// Page pool over the driver's virtual-memory functions: a process-wide byte
// budget for physical pages, reservations of address space whose pages are
// committed as tile slots come into use, a shared page of zeros that can be
// mapped under any number of reservations, and the budget formulas.
//
// When the device cannot do virtual-memory management, or the starting budget
// is below one page, the pool stays off and channel pools use plain device
// arrays instead.
#pragma once

#include "nmb_cuda.h"

#include <cstdint>
#include <vector>

struct ChannelPool;

// One reserved address range with the pages mapped at its start, without gaps.
struct VmmReservation {
  CUdeviceptr base = 0;
  uint64_t reservedBytes = 0;  // a multiple of the page size
  std::vector<CUmemGenericAllocationHandle> pages;  // handle mapped at page i
  bool sharedZero = false;  // every mapped page is the shared zero page (none owned)
};

// Pool.
bool vmmInitPagePool(uint64_t budgetBytes);
bool isVmmPoolEnabled();
uint64_t getVmmPageSize();
uint64_t getVmmPageBudget();
uint64_t vmmUsedBytes();
uint64_t vmmRaiseBudget(uint64_t bytes);
void disableVmmPool();
bool vmmTakePage(CUmemGenericAllocationHandle* handle);
void vmmReturnPage(CUmemGenericAllocationHandle handle);

// Reservations (owned by a ChannelPool).
bool vmmReserve(ChannelPool* pool, uint64_t bytes);
void vmmReleaseReservation(ChannelPool* pool);
bool vmmCommit(ChannelPool* pool, uint64_t length);
bool vmmAliasShared(ChannelPool* pool, uint64_t length);
void vmmShrink(ChannelPool* pool, uint64_t length);
void* getReservationBase(ChannelPool* pool);
// Bytes of private pages mapped (0 for a shared zero page alias).
uint64_t getReservationBytes(ChannelPool* pool);
// Bytes mapped at the start of the range, private or shared zero pages alike.
uint64_t getReservationMappedBytes(ChannelPool* pool);
CUdeviceptr getSharedZeroPage();

// Budget formulas.
// Bytes kept free for the rest of the system: an eighth of the total above
// 8 GiB, else 1 GiB.
uint64_t vramReserveBytes(uint64_t totalBytes);
uint64_t usableVramBytes();
uint64_t vramHeadroomBytes(uint64_t extra);
bool vmmAutoRaiseBudget();
