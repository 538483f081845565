// The NanoVDB validator over every grid of a NanoVDB file, kept out of the
// .cu tests (library headers stay in C++ files).
#pragma once

#include <string>
#include <vector>

struct NanoFileGridCheck {
  std::string name;
  std::string gridClass;  // "fog", "staggered", "unknown", "other"
  bool fp16 = false;      // else float
  bool checksumOk = false;
  // The validator's text (empty = valid); a staggered scalar grid is checked
  // with its class cleared, since the validator keeps that class for vectors.
  std::string validator;
  std::string staggeredRule;  // the validator's text on the staggered class itself
};

// False when the file cannot be read.
bool checkNanoFile(const std::string& path, std::vector<NanoFileGridCheck>* grids);
