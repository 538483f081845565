/*
 * Reads a NanoVDB file back and reports, grid by grid, its name, class, checksum state and
 * validator message. The define must come before IO.h, which compiles in its Blosc codec only
 * then.
 */
#define NANOVDB_USE_BLOSC
#include "nano_file_check.h"

#include <iostream>

#include <nanovdb/util/GridChecksum.h>
#include <nanovdb/util/GridValidator.h>
#include <nanovdb/util/IO.h>

namespace {

std::string className(nanovdb::GridClass c) {
  switch (c) {
    case nanovdb::GridClass::FogVolume: return "fog";
    case nanovdb::GridClass::Staggered: return "staggered";
    case nanovdb::GridClass::Unknown: return "unknown";
    default: return "other";
  }
}

template <class T>
void checkGrid(nanovdb::NanoGrid<T>* g, NanoFileGridCheck* c) {
  c->name = g->gridName();
  c->gridClass = className(g->gridClass());
  c->checksumOk = nanovdb::validateChecksum(*g);
  // The validator accepts the staggered class only on vector grids, so a scalar one is checked as
  // stored, then relabelled in memory and checked again for its other rules.
  if (g->gridClass() == nanovdb::GridClass::Staggered) {
    c->staggeredRule = nanovdb::GridValidator<T>::check(*g, true);
    reinterpret_cast<nanovdb::GridData*>(g)->mGridClass = nanovdb::GridClass::Unknown;
    // The class lies in the checksummed header, so the second check would otherwise fail on the
    // checksum; checksumOk was taken earlier, from the stored bytes.
    nanovdb::updateChecksum(*g, nanovdb::ChecksumMode::Partial);
  }
  c->validator = nanovdb::GridValidator<T>::check(*g, true);
}

}  // namespace

// Appends to grids without clearing it; false means an exception was thrown.
bool checkNanoFile(const std::string& path, std::vector<NanoFileGridCheck>* grids) {
  try {
    auto handles = nanovdb::io::readGrids(path);
    for (auto& h : handles) {
      NanoFileGridCheck c;
      if (auto* g = h.grid<nanovdb::Fp16>()) {
        c.fp16 = true;
        checkGrid(g, &c);
      } else if (auto* f = h.grid<float>()) {
        checkGrid(f, &c);
      } else {
        c.validator = "not a Fp16 or float grid";
      }
      grids->push_back(c);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
