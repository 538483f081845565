#include "toy.h"

// Never called: nothing of it reaches the object file.
static inline int neverCalled(int a) {
  return a + 7;
}

int clampedSum(int a, int b) {
  const int s = a + b;
  return s > 100 ? 100 : s;
}

int tripled(int a) {
  return a * 3;
}

int secondOf(Pair p) {
  return p.y;
}
