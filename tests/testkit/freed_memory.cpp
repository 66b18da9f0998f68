#include "testkit/freed_memory.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace testkit {
namespace {

// The text looked for while a body runs; none, nothing is looked at.
std::atomic<const char*> g_text{nullptr};
std::size_t g_len = 0;
std::atomic<int> g_found{0};

void inspect(void* p) noexcept {
  const char* text = g_text.load(std::memory_order_acquire);
  if (p == nullptr || text == nullptr) return;
  if (memmem(p, malloc_usable_size(p), text, g_len) != nullptr) g_found.fetch_add(1);
}

}  // namespace

int freed_blocks_holding(std::string_view text, const std::function<void()>& body) {
  g_found = 0;
  g_len = text.size();
  g_text.store(text.data(), std::memory_order_release);
  body();
  g_text.store(nullptr, std::memory_order_release);
  return g_found.load();
}

}  // namespace testkit

// The replacement allocator must live in the global namespace.
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  testkit::inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  testkit::inspect(p);
  std::free(p);
}
