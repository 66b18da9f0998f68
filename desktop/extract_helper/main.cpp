// kelo-extract: parses one document or decodes one image that someone else
// may have crafted and writes what the application needs of it. The application starts it with
// a clean environment and no descriptor but the two ends of its pipe; it
// limits itself before it reads a byte, so a parser that loops or allocates
// without end is stopped by the kernel, and writes no core file and no other
// file; and it filters its own system calls, so a parser taken over can
// open no file or socket (confine.cpp). Exit status 0 only after the final frame.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "desktop/extract_wire.hpp"
#include "helper.hpp"

namespace kelo_extract {

namespace wire = desktop::extract_wire;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

namespace {

void write_all(const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) std::_Exit(4);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

bool set_limit(int resource, rlim_t value) {
  const rlimit r{value, value};
  return ::setrlimit(resource, &r) == 0;
}

std::uint64_t number_arg(std::string_view arg, std::string_view name, std::uint64_t fallback) {
  if (!arg.starts_with(name)) return fallback;
  arg.remove_prefix(name.size());
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), v);
  return ec == std::errc() && end == arg.data() + arg.size() ? v : fallback;
}

}  // namespace

void FrameWriter::frame(char tag, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> head{static_cast<std::uint8_t>(tag)};
  put_u32(head, static_cast<std::uint32_t>(payload.size()));
  write_all(head.data(), head.size());
  if (!payload.empty()) write_all(payload.data(), payload.size());
}

}  // namespace kelo_extract

int main(int argc, char** argv) {
  std::uint64_t cpu_seconds = 60;
  std::uint64_t address_space = 2147483648ULL;
  for (int i = 1; i < argc; ++i) {
    cpu_seconds = kelo_extract::number_arg(argv[i], "--cpu-seconds=", cpu_seconds);
    address_space = kelo_extract::number_arg(argv[i], "--address-space=", address_space);
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 10;
  if (!kelo_extract::set_limit(RLIMIT_CORE, 0) || !kelo_extract::set_limit(RLIMIT_FSIZE, 0) ||
      !kelo_extract::set_limit(RLIMIT_CPU, cpu_seconds) || !kelo_extract::set_limit(RLIMIT_AS, address_space))
    return 10;
  // Before the first byte of the document.
  if (!kelo_extract::confine()) return 10;

  char op = 0;
  std::vector<std::uint8_t> doc;
  for (;;) {
    std::uint8_t buf[65536];
    const ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return 11;
    if (r == 0) break;
    std::size_t skip = 0;
    if (op == 0) {
      op = static_cast<char>(buf[0]);
      skip = 1;
    }
    if (doc.size() + static_cast<std::size_t>(r) - skip > desktop::extract_wire::kMaxInput) return 12;
    doc.insert(doc.end(), buf + skip, buf + r);
  }

  namespace wire = desktop::extract_wire;
  kelo_extract::FrameWriter out;
  try {
    switch (op) {
      case wire::kOpPdfTextLayer: kelo_extract::pdf_text(doc, false, out); break;
      case wire::kOpPdfWithImages: kelo_extract::pdf_text(doc, true, out); break;
      case wire::kOpDocxText: kelo_extract::docx_text(doc, out); break;
      case wire::kOpXlsxGrid: kelo_extract::xlsx_grid(doc, out); break;
      case wire::kOpDocxBlocks: kelo_extract::docx_blocks(doc, out); break;
      case wire::kOpImage: kelo_extract::image_pixels(doc, out); break;
      default: return 13;
    }
  } catch (...) {
    return 14;
  }
  out.empty(wire::kEnd);
  return 0;
}
