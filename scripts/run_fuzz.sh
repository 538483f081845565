#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz: the loader's (seed corpus: the
# small frame files of the loading tests), the render-preset reader and
# hand-off text's (seeds: a preset and hand-off texts), the shot-preset
# reader's, the render effect's stored sequence data (seeds: records of
# each stored size), the host's scene reader (seeds: the example comps) and
# its footage reader (seeds: small PNG and EXR files),
# and fuzzes each for
# FUZZ_SECONDS (default 60), the targets side by side.
# Fails on any crash, sanitizer report, leak or hang (a run over 20 s).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found"
  exit 1
fi
# Line tables are all a sanitizer report needs (full debug information would
# double the time of the VDB adapter's files).
flags="-fsanitize=address,undefined -fsanitize-ignorelist=$PWD/scripts/fuzz_ignore.txt -fsanitize=fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer -gline-tables-only"
cmake -S . -B build/fuzz -G Ninja -DVORTAN_GPU_BACKEND=cpu -DVORTAN_FUZZ=ON -DVORTAN_BUILD_TESTS=OFF \
  -DVORTAN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORTAN_DEBUG_INFO=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
# The seed writers come from the plain cpu build (./test has built them); a
# build/cpu configured otherwise (say with debug information) is kept as it is.
[ -f build/cpu/CMakeCache.txt ] || cmake -S . -B build/cpu -G Ninja -DVORTAN_GPU_BACKEND=cpu -DVORTAN_DEBUG_INFO=OFF >/dev/null
cmake --build build/cpu -j "${FUZZ_JOBS:-4}" --target loading_fuzz_seeds shot_preset_fuzz_seeds footage_fuzz_seeds >/dev/null
cmake --build build/fuzz -j "${FUZZ_JOBS:-4}" --target loading_fuzz presets_fuzz shot_preset_fuzz sequence_data_fuzz scene_fuzz footage_fuzz >build/fuzz/build.log 2>&1 || {
  tail -40 build/fuzz/build.log
  echo "fuzz: build FAILED"
  exit 1
}
corpus=build/fuzz/corpus
rm -rf "$corpus" build/fuzz/artifacts
mkdir -p "$corpus" build/fuzz/artifacts
build/cpu/fuzz/loading_fuzz_seeds "$corpus"
# Huge allocations the libraries ask for on damaged files come back as
# bad_alloc (which the readers catch) instead of ending the run.
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1
export LSAN_OPTIONS=suppressions=$PWD/scripts/fuzz_lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# fuzz_target LABEL LOG BINARY CORPUS [libFuzzer options...]: starts one target
# for FUZZ_SECONDS in the background; its figures on success, the log's end and
# a failure otherwise go to LOG.summary, printed once every target is done.
pids=()
summaries=()
fuzz_target() {
  run_target "$@" >"$2.summary" 2>&1 &
  pids+=($!)
  summaries+=("$2.summary")
}
run_target() {
  local label=$1 log=$2 binary=$3 target_corpus=$4
  shift 4
  if "$binary" "$target_corpus" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 "$@" >"$log" 2>&1; then
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$log" | tr '\n' ' '
    echo
    echo "$label: ${seconds} s without a crash, leak or hang"
  else
    tail -60 "$log"
    echo "$label: FAILED (inputs in build/fuzz/artifacts)"
    exit 1
  fi
}

fuzz_target fuzz build/fuzz/fuzz.log build/fuzz/fuzz/loading_fuzz "$corpus" -rss_limit_mb=4096 \
  -malloc_limit_mb=65536 -max_len=65536 -artifact_prefix=build/fuzz/artifacts/

# The render-preset reader and the export hand-off text.
corpus=build/fuzz/presets_corpus
rm -rf "$corpus"
mkdir -p "$corpus"
printf 'nbrp 1\n# Nimbra render preset\nsmoke.density float 1.5\nrender.quality int 2\nlighting.dir angle 135\nlighting.colour color 1 0.956863 0.878431\nfire.kelvinRange kelvin 1000 3300\nfire.ramp ramp 2 0 0 0 0 1 1 1 1 1 1\nscatter.gain float 0.2\nscatter.gain float 0.7\n' >"$corpus/preset"
printf '5|/tmp/smoke.0001.vdb|/tmp/smoke.nbrp' >"$corpus/handoff"
printf '16777216|v.nvdb|a|b' >"$corpus/handoff_bars"
fuzz_target "fuzz (presets)" build/fuzz/presets_fuzz.log build/fuzz/fuzz/presets_fuzz "$corpus" -rss_limit_mb=2048 \
  -max_len=16384 -artifact_prefix=build/fuzz/artifacts/

# The shot-preset reader and its script generator, for the same time.
shot_corpus=build/fuzz/shot_corpus
rm -rf "$shot_corpus"
mkdir -p "$shot_corpus"
build/cpu/fuzz/shot_preset_fuzz_seeds "$shot_corpus"
fuzz_target "fuzz (shot presets)" build/fuzz/shot_fuzz.log build/fuzz/fuzz/shot_preset_fuzz "$shot_corpus" \
  -rss_limit_mb=4096 -max_len=65536 -artifact_prefix=build/fuzz/artifacts/shot-

# The render effect's stored sequence data: seeds of every stored size it
# reads (a record led by its magic, cut to each older layout's size).
seq_corpus=build/fuzz/sequence_corpus
rm -rf "$seq_corpus"
mkdir -p "$seq_corpus"
for size in 0 3 1047 1048 1064 2104 17776 18696 18700; do
  { printf 'DRTV\003\000\000\000'; head -c "$size" /dev/zero | tr '\000' 'a'; } >"$seq_corpus/stored_$size"
  truncate -s "$size" "$seq_corpus/stored_$size"
done
fuzz_target "fuzz (sequence data)" build/fuzz/sequence_fuzz.log build/fuzz/fuzz/sequence_data_fuzz "$seq_corpus" \
  -rss_limit_mb=2048 -max_len=20000 -artifact_prefix=build/fuzz/artifacts/sequence-

# The host's scene reader: the example comps and the tests' scenes.
scene_corpus=build/fuzz/scene_corpus
rm -rf "$scene_corpus"
mkdir -p "$scene_corpus"
cp headless_host/scenes/*.json tests/host/scenes/*.json "$scene_corpus/"
fuzz_target "fuzz (scenes)" build/fuzz/scene_fuzz.log build/fuzz/fuzz/scene_fuzz "$scene_corpus" \
  -rss_limit_mb=2048 -max_len=65536 -artifact_prefix=build/fuzz/artifacts/scene-

# The host's footage reader: small PNG and EXR files. A damaged header may
# claim up to 1,032 times the file's size in pixels (what deflate can unpack
# to), which -max_len keeps within the RSS limit.
footage_corpus=build/fuzz/footage_corpus
rm -rf "$footage_corpus"
mkdir -p "$footage_corpus"
build/cpu/fuzz/footage_fuzz_seeds "$footage_corpus"
fuzz_target "fuzz (footage)" build/fuzz/footage_fuzz.log build/fuzz/fuzz/footage_fuzz "$footage_corpus" \
  -rss_limit_mb=2048 -max_len=65536 -artifact_prefix=build/fuzz/artifacts/footage-

failed=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed=1
  cat "${summaries[$i]}"
done
exit $failed
