# The libFuzzer targets: clang only, never part of the default build. One
# directory configured for them alone:
#   CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DKELO_FUZZ=ON \
#     -DKELO_BUILD_TESTS=OFF -DKELO_BUILD_BENCH=OFF -DKELO_BUILD_DESKTOP=OFF
#   ninja -C build-fuzz kelo_fuzzers
#   mkdir -p /tmp/tokenizer-corpus
#   build-fuzz/infer/infer_tokenizer_fuzzer /tmp/tokenizer-corpus infer/fuzz/corpus/tokenizer -max_total_time=60
# (libFuzzer adds what it finds to the first directory, so the seeds stay as
# they are.) Every target's seeds are in fuzz/corpus/<name without the layer
# and "_fuzzer"> beside its source. In this build every library is compiled with
# coverage and AddressSanitizer and UBSan, so the targets linking a layer see
# into it; a reader inside a layer too large to build for one target (the
# core, the desktop) is compiled into its target from its own few sources.
option(KELO_FUZZ "Build the libFuzzer targets (clang)" OFF)
set(KELO_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
if(KELO_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link ${KELO_FUZZ_FLAGS})
  add_link_options(${KELO_FUZZ_FLAGS})
  add_custom_target(kelo_fuzzers)
endif()

# kelo_fuzzer(NAME <target> SOURCES <files...> [INCLUDES <dirs...>] [LIBS <targets...>])
# One libFuzzer program of the calling directory, part of `kelo_fuzzers`.
function(kelo_fuzzer)
  if(NOT TARGET kelo_fuzzers)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME" "SOURCES;INCLUDES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_include_directories(${F_NAME} PRIVATE ${F_INCLUDES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(kelo_fuzzers ${F_NAME})
endfunction()
