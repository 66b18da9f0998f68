// Plain loops built twice, for AVX2 and for any x86-64, so the compiler
// vectorises each; the process's CPU path picks one per call (kelo/cpu_path.hpp),
// so tests and benchmarks can force either.
//
//   KELO_PQ_VECTOR_BODY void stage_body(Poly& p) { ... }
//   KELO_PQ_VECTOR_DISPATCH(void, stage, (Poly& p), (p))
// KELO_PQ_VECTOR_DISPATCH_AS puts a specifier (`static` in a class) on all three.
#pragma once

#include "kelo/cpu_path.hpp"

#define KELO_PQ_VECTOR_BODY __attribute__((always_inline)) inline

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(KELO_PQ_PORTABLE)
#define KELO_PQ_VECTOR_DISPATCH_AS(storage, ret, name, params, args)                                     \
  __attribute__((target("avx2"), optimize("tree-vectorize"))) storage ret name##_avx2 params {              \
    return name##_body args;                                                                            \
  }                                                                                                     \
  __attribute__((optimize("tree-vectorize"))) storage ret name##_plain params { return name##_body args; } \
  storage ret name params { return kelo::cpu::avx2() ? name##_avx2 args : name##_plain args; }
#elif defined(__x86_64__) && defined(__clang__) && !defined(KELO_PQ_PORTABLE)
// clang has no optimize attribute.
#define KELO_PQ_VECTOR_DISPATCH_AS(storage, ret, name, params, args)                          \
  __attribute__((target("avx2"))) storage ret name##_avx2 params { return name##_body args; } \
  storage ret name##_plain params { return name##_body args; }                                 \
  storage ret name params { return kelo::cpu::avx2() ? name##_avx2 args : name##_plain args; }
#else
#define KELO_PQ_VECTOR_DISPATCH_AS(storage, ret, name, params, args) \
  storage ret name params { return name##_body args; }
#endif

#define KELO_PQ_VECTOR_DISPATCH(ret, name, params, args) KELO_PQ_VECTOR_DISPATCH_AS(, ret, name, params, args)
