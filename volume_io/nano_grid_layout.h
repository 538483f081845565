// The layout of a NanoVDB grid as the library's writers lay it out, checked
// from the grid's first bytes, and its checksum. Read by the ".nvdb" reader
// only (nano_file_reader.cpp); includes NanoVDB, so nothing outside the
// adapter includes it.
//
// A grid is [grid header][tree record][root and its tiles][upper nodes]
// [lower nodes][leaves][blind metadata][blind data]. Everything before the
// leaves (its head) is read part by part and each part checked before the
// next is read: the header against the file's record, the tree record's
// offsets and counts against the sizes of the arrays they name and against
// the grid's size, the root's children against the upper count, the upper
// nodes' children against the lower count, the lower nodes' against the
// leaf count. So a grid whose bytes claim gigabytes its tree does not hold
// is refused before its bulk is read or inflated.
#pragma once

#include <nanovdb/NanoVDB.h>
#include <nanovdb/util/HostBuffer.h>

#include <cstdint>
#include <functional>
#include <string>

namespace nanovdb::io {
struct MetaData;
}

// The next n bytes of a grid's data, in order; false when the data ends or
// is damaged (the reader of the bytes says why).
using NanoGridBytes = std::function<bool(uint8_t* dst, uint64_t n)>;

enum class NanoHeadStatus {
  Ok,
  DataFault,    // the bytes could not be read: the reader's own reason
  LayoutFault,  // the grid contradicts its record or itself: *why says how
};

// Makes the buffer of a grid of the given size.
using NanoGridAllocator = std::function<nanovdb::HostBuffer(uint64_t gridSize)>;

// Reads a grid's head from next, checking it against the file's record of
// the grid as it goes. The grid's buffer is made (allocate) only once the
// tree record's arrays are found to fill exactly the grid's size; the head
// is read into it and *headBytes says how far. Ok leaves the rest (the
// leaves and blind data) to be read into *grid after the head.
NanoHeadStatus readNanoGridHead(const NanoGridBytes& next, const nanovdb::io::MetaData& record,
                                const NanoGridAllocator& allocate, nanovdb::HostBuffer* grid, uint64_t* headBytes,
                                std::string* why);

// The grid's checksum over its nodes, where the grid carries one (its head's
// part is compared by readNanoGridHead). The grid must have passed the
// structural check of its buffer. False with *why on a mismatch.
bool checkNanoNodeChecksum(const uint8_t* grid, std::string* why);
