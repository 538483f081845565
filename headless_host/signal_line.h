// A line of text made with what a signal handler may call: no allocation, no
// locale, no stdio. Read by the signal handlers (interruption.cpp) and by what
// they say (press_files.cpp); text past the capacity is dropped.
#pragma once

#include <cstddef>

namespace vhost {

struct SignalLine {
  char text[4352];  // room for a path of PATH_MAX and the words around it
  size_t size = 0;
  SignalLine& operator<<(const char* s) {
    while (*s && size + 1 < sizeof text) text[size++] = *s++;
    return *this;
  }
  SignalLine& operator<<(long n) {
    char digits[24];
    int k = 0;
    const bool negative = n < 0;
    unsigned long u = negative ? 0ul - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
    do digits[k++] = char('0' + u % 10); while ((u /= 10) != 0);
    if (negative) digits[k++] = '-';
    while (k > 0 && size + 1 < sizeof text) text[size++] = digits[--k];
    return *this;
  }
};

}  // namespace vhost
