// Compiles the test programs' shared precompiled header (see CMakeLists.txt).
