// AddressSanitizer settings of the export driver's sanitized test program:
// a read or write of freed or foreign memory stops it. Leak checking is off:
// what the rest of the program keeps to its end (controls' default values,
// device streams) shows in every case, export or not.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
