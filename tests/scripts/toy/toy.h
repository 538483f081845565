#pragma once

struct Pair {
  int x, y;
};

int clampedSum(int a, int b);
int tripled(int a);
int secondOf(Pair p);
