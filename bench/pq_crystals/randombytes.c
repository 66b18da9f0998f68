/* The randomness the pq-crystals reference asks for, served from bytes the
   benchmark sets, so both sides derive the same keys and signatures. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

static const uint8_t* next_bytes;
static size_t next_len;

void kelo_bench_set_randombytes(const uint8_t* bytes, size_t len) {
  next_bytes = bytes;
  next_len = len;
}

void randombytes(uint8_t* out, size_t outlen) {
  for (size_t i = 0; i < outlen; ++i) out[i] = next_len ? next_bytes[i % next_len] : 0;
}
