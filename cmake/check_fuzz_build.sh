#!/bin/sh
# check_fuzz_build.sh SOURCE_DIR BUILD_DIR CLANG_CXX JOBS
# Configures the fuzz build (cmake/KeloFuzz.cmake) with clang in BUILD_DIR,
# builds every fuzz target and runs each once over its seeds: a change that
# clang or the fuzz targets no longer build fails here, not in the next
# fuzzing session. A second run builds only what changed. Unoptimised and
# without debug info: the check is about what compiles, and that halves its
# cost (for fuzzing itself, configure as cmake/KeloFuzz.cmake says).
set -eu
src=$1 build=$2 cxx=$3 jobs=$4
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "check_fuzz_build: $cxx not found: scripts/setup installs it" >&2
  exit 1
fi
cc=$(echo "$cxx" | sed 's/clang++/clang/')
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DKELO_FUZZ=ON \
  -DKELO_BUILD_TESTS=OFF -DKELO_BUILD_BENCH=OFF -DKELO_BUILD_DESKTOP=OFF >/dev/null
ninja -C "$build" -j "$jobs" kelo_fuzzers infer_gguf_seeds >"$build/fuzzers-build.log" 2>&1 || {
  tail -n 60 "$build/fuzzers-build.log" >&2
  exit 1
}
# <layer>/fuzz/corpus/<name> holds the seeds of <layer>_<name>_fuzzer.
status=0
for corpus in "$src"/*/fuzz/corpus/*/; do
  corpus=${corpus%/}
  name=$(basename "$corpus")
  layer=$(basename "$(dirname "$(dirname "$(dirname "$corpus")")")")
  fuzzer="$build/$layer/${layer}_${name}_fuzzer"
  if [ ! -x "$fuzzer" ]; then
    echo "check_fuzz_build: $corpus has no fuzz target $fuzzer" >&2
    status=1
    continue
  fi
  "$fuzzer" "$corpus"/* >"$build/$name-seeds.log" 2>&1 || {
    tail -n 40 "$build/$name-seeds.log" >&2
    echo "check_fuzz_build: ${layer}_${name}_fuzzer fails on a seed" >&2
    status=1
  }
done
# The GGUF reader's seeds come from our writer.
seeds="$build/gguf-seeds"
rm -rf "$seeds" && mkdir -p "$seeds"
"$build/infer/infer_gguf_seeds" "$seeds"
"$build/infer/infer_gguf_fuzzer" "$seeds"/* >"$build/gguf-seeds.log" 2>&1 || {
  tail -n 40 "$build/gguf-seeds.log" >&2
  status=1
}
[ "$status" -eq 0 ] && echo "every fuzz target built and ran its seeds"
exit "$status"
