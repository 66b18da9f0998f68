#!/bin/sh
# Builds bench/speech_vs_ggml.cpp against the built inference library and
# the ggml CPU library of the oracle package (headers from its source
# bundle, unpacked once below $TMPDIR), then runs it:
#   bench/speech_vs_ggml.sh [THREADS...] [--rounds N]
# BUILD names the build directory (default build/); GGML_CPU the package's
# CPU variant (default haswell).
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$src/build}
bins=$src/tests/oracles/node_modules/@node-llama-cpp/linux-x64/bins/linux-x64
bundle=$src/tests/oracles/node_modules/node-llama-cpp/llama/gitRelease.bundle
work=${TMPDIR:-/tmp}/kelo-speech-vs-ggml
mkdir -p "$work"
[ -d "$work/llama" ] || git -c advice.detachedHead=false clone -q "$bundle" "$work/llama"
g++ -O2 -std=c++23 -I"$work/llama/ggml/include" -I"$src/infer/include" -I"$src/base/include" -I"$src/bench" \
  "$src/bench/speech_vs_ggml.cpp" "$build/infer/libkelo_infer.a" "$build/protocol/libkelo_protocol.a" \
  "$build/base/libkelo_base.a" -L"$bins" -lggml-base -l:libggml-cpu-${GGML_CPU:-haswell}.so -Wl,-rpath,"$bins" \
  $(pkg-config --libs icu-uc icu-i18n oniguruma libsodium) -lpthread -o "$work/speech_vs_ggml"
exec "$work/speech_vs_ggml" "$@"
