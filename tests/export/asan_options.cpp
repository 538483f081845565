// AddressSanitizer settings of the export driver's sanitized test program: a
// read or write of freed or foreign memory stops it, and so does memory the
// program loses track of by its end.
extern "C" const char* __asan_default_options() { return "detect_leaks=1"; }
