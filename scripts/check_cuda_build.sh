#!/usr/bin/env bash
# Compiles and links every .cu file with nvcc (sm_75) so the GPU build never
# rots: the product libraries, the plug-ins, and the kernels of the bench
# programs and the tests (each one's .cu files as one shared library linked
# against the libraries it uses; host-only bench and test files are built by
# the cpu build alone). Nothing
# runs: there is no GPU here, so host code is built without optimisation or
# debug information (nvcc's -O is the host compiler's; the device code and
# its register use are the same). Register use and spills of every kernel go
# to build/cuda/ptxas.log; a kernel that spills is listed.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v nvcc >/dev/null 2>&1 && [ ! -x /usr/local/cuda/bin/nvcc ]; then
  echo "cuda check: nvcc not found, skipped"
  exit 0
fi
jobs=${VORTAN_JOBS:-$(nproc)}
cmake -S . -B build/cuda -G Ninja -DVORTAN_GPU_BACKEND=cuda -DVORTAN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O0 -DNDEBUG" \
  -DCMAKE_CUDA_FLAGS_RELWITHDEBINFO="-O0 -DNDEBUG" >/dev/null
set +e
cmake --build build/cuda -j "$jobs" > build/cuda/build.log 2>&1
rc=$?
set -e
grep -E "ptxas info|bytes stack frame|spill" build/cuda/build.log > build/cuda/ptxas.log || true
if [ $rc -ne 0 ]; then
  grep -vE "ptxas info|bytes stack frame|Used [0-9]+ registers|Compiling entry|Function properties" build/cuda/build.log | tail -60
  echo "cuda check: FAILED"
  exit $rc
fi
kernels=$(grep -c "Compiling entry" build/cuda/build.log || true)
spills=$( (grep -E "[1-9][0-9]* bytes spill (stores|loads)" build/cuda/build.log || true) | wc -l)
echo "cuda check: every .cu built with nvcc for sm_75 ($kernels kernel entries, $spills with spills; see build/cuda/ptxas.log)"
