# Selects how .cu files are compiled.
#   cpu : the C++ compiler builds them as C++ against nmb_cuda (CPU device layer)
#   cuda: nvcc builds them for sm_75 and newer with relocatable device code, so
#         a device global defined in one translation unit (g_allocFloor, ...)
#         is visible to kernels of the others.
if(VORTAN_GPU_BACKEND STREQUAL "cuda")
  if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
    set(CMAKE_CUDA_ARCHITECTURES 75)
  endif()
  if(NOT CMAKE_CUDA_COMPILER AND EXISTS /usr/local/cuda/bin/nvcc)
    set(CMAKE_CUDA_COMPILER /usr/local/cuda/bin/nvcc)
  endif()
  enable_language(CUDA)
  # CMake of this vintage has no C++20 dialect table for nvcc 13: give it one.
  set(CMAKE_CUDA20_STANDARD_COMPILE_OPTION "-std=c++20")
  set(CMAKE_CUDA20_EXTENSION_COMPILE_OPTION "-std=c++20")
  set(CMAKE_CUDA_STANDARD 20)
  set(CMAKE_CUDA_STANDARD_REQUIRED ON)
  find_package(CUDAToolkit REQUIRED)
  set(VORTAN_PTXAS_VERBOSE ON CACHE BOOL "Print register use and spills of every kernel")
  if(VORTAN_PTXAS_VERBOSE)
    string(APPEND CMAKE_CUDA_FLAGS " -Xptxas -v")
  endif()
  string(APPEND CMAKE_CUDA_FLAGS " --expt-relaxed-constexpr -Xcudafe --diag_suppress=20012")
elseif(VORTAN_GPU_BACKEND STREQUAL "cpu")
  # The hashes rely on 32-bit wrapping arithmetic.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fwrapv>)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    # F16C gives the half <-> float conversions in one instruction; the device
    # layer checks at run time and falls back to software otherwise.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-mf16c> $<$<COMPILE_LANGUAGE:CXX>:-mavx>)
  endif()
else()
  message(FATAL_ERROR "VORTAN_GPU_BACKEND must be cpu or cuda, not '${VORTAN_GPU_BACKEND}'")
endif()

# vortan_cuda_sources(<target> <visibility> <files...>)
# Adds kernel sources to a target for the selected backend and links the
# device runtime.
function(vortan_cuda_sources target visibility)
  target_sources(${target} ${visibility} ${ARGN})
  if(VORTAN_GPU_BACKEND STREQUAL "cpu")
    set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CXX)
  else()
    # Static libraries keep their device code unlinked; the shared library or
    # program that uses them does the one device link.
    set_target_properties(${target} PROPERTIES CUDA_SEPARABLE_COMPILATION ON)
  endif()
  target_link_libraries(${target} PUBLIC nmb_cuda)
endfunction()

# vortan_glob_sources(<target> <dir>): every .cpp and .cu of a folder (not
# recursive), the .cu ones built for the selected backend.
function(vortan_glob_sources target dir)
  file(GLOB _cpp CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB _cu CONFIGURE_DEPENDS ${dir}/*.cu)
  if(_cpp)
    target_sources(${target} PRIVATE ${_cpp})
  endif()
  if(_cu)
    vortan_cuda_sources(${target} PRIVATE ${_cu})
  endif()
endfunction()

# vortan_folder_library(<target> [EXCLUDE <regex>] LINKS <libs...>): the static
# library of one source folder (the folder of the calling CMakeLists, or
# FOLDER <dir>): every .cpp and .cu in it (not recursive), less the files
# matching EXCLUDE, linking the libraries of the floors below it. The device
# link is left to the modules and programs that use it.
function(vortan_folder_library target)
  cmake_parse_arguments(F "" "FOLDER;EXCLUDE" "LINKS" ${ARGN})
  if(NOT F_FOLDER)
    set(F_FOLDER ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB _cpp CONFIGURE_DEPENDS ${F_FOLDER}/*.cpp)
  file(GLOB _cu CONFIGURE_DEPENDS ${F_FOLDER}/*.cu)
  if(F_EXCLUDE)
    list(FILTER _cpp EXCLUDE REGEX "${F_EXCLUDE}")
    list(FILTER _cu EXCLUDE REGEX "${F_EXCLUDE}")
  endif()
  add_library(${target} STATIC ${_cpp})
  if(_cu)
    vortan_cuda_sources(${target} PRIVATE ${_cu})
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${F_LINKS})
  if(VORTAN_GPU_BACKEND STREQUAL "cuda")
    set_target_properties(${target} PROPERTIES CUDA_RESOLVE_DEVICE_SYMBOLS OFF)
  endif()
endfunction()
