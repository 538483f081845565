// Stands in for ntdll in the debug log's tests: RtlGetVersion reports
// Windows 10.0.22631 when given a record whose size field is 276 bytes, and
// fails (a nonzero status) for any other size.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t RtlGetVersion(uint32_t* record) {
  if (!record || record[0] != 276) return -1;
  record[1] = 10;
  record[2] = 0;
  record[3] = 22631;
  return 0;
}
