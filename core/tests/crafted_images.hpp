// Small images that ask a decoder for much: progressive JPEGs of many
// scans, a JPEG cut short whose header names 9400 x 9400 pixels, a 2.6 KB
// lossless WebP of 8192 x 8192 (tests/data); and a child process that
// tells how much memory decoding one of them took.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace crafted_images {

using Bytes = std::vector<std::uint8_t>;

// A JPEG of `components` (1 grey, 3 RGB, 4 CMYK as Adobe's writers store
// it, inks inverted, with their marker) encoded a row at a time, each row
// from `fill(y, row)`, with the scan script when one is given.
inline Bytes jpeg_of(std::uint32_t w, std::uint32_t h, int components, std::vector<jpeg_scan_info> script,
                     const std::function<void(std::uint32_t, std::vector<std::uint8_t>&)>& fill) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&cinfo, &out, &len);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  if (!script.empty()) {
    cinfo.scan_info = script.data();
    cinfo.num_scans = static_cast<int>(script.size());
  }
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(std::size_t{w} * components);
  while (cinfo.next_scanline < cinfo.image_height) {
    fill(cinfo.next_scanline, row);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes bytes(out, out + len);
  std::free(out);
  return bytes;
}

// A CMYK JPEG of one colour: full magenta and yellow, no cyan, no black
// (red on screen), stored inverted.
inline Bytes red_cmyk_jpeg(std::uint32_t w, std::uint32_t h) {
  return jpeg_of(w, h, 4, {}, [](std::uint32_t, std::vector<std::uint8_t>& row) {
    for (std::size_t i = 0; i < row.size(); i += 4) {
      row[i] = 255;
      row[i + 1] = 0;
      row[i + 2] = 0;
      row[i + 3] = 255;
    }
  });
}

// A valid progressive JPEG whose scan script sends each AC coefficient of
// each component in a scan of its own, in two passes of successive
// approximation when `refine`: 1 + 63 x components scans, or
// 1 + 126 x components.
inline Bytes progressive_jpeg(std::uint32_t w, std::uint32_t h, int components, bool refine) {
  std::vector<jpeg_scan_info> script;
  jpeg_scan_info dc{};
  dc.comps_in_scan = components;
  for (int c = 0; c < components; ++c) dc.component_index[c] = c;
  script.push_back(dc);
  for (int pass = 0; pass < (refine ? 2 : 1); ++pass)
    for (int c = 0; c < components; ++c)
      for (int k = 1; k < DCTSIZE2; ++k) {
        jpeg_scan_info ac{};
        ac.comps_in_scan = 1;
        ac.component_index[0] = c;
        ac.Ss = k;
        ac.Se = k;
        ac.Ah = refine && pass == 1 ? 1 : 0;
        ac.Al = refine && pass == 0 ? 1 : 0;
        script.push_back(ac);
      }
  return jpeg_of(w, h, components, std::move(script), [](std::uint32_t y, std::vector<std::uint8_t>& row) {
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>((i * 7 + y * 3) & 0xff);
  });
}

// A baseline colour JPEG of one grey: a large image in a small file.
inline Bytes flat_jpeg(std::uint32_t w, std::uint32_t h) {
  return jpeg_of(w, h, 3, {}, [](std::uint32_t, std::vector<std::uint8_t>& row) {
    std::fill(row.begin(), row.end(), std::uint8_t{128});
  });
}

// A colour progressive JPEG cut short after its first scan header, its
// frame header changed to 9400 x 9400: what little it holds decodes, the
// rest reads as blank, and a decoder without bounds keeps both the pixels
// and every coefficient of the image (over 500 MB).
inline Bytes truncated_huge_jpeg() {
  Bytes b = progressive_jpeg(16, 16, 3, false);
  for (std::size_t i = 0; i + 9 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == 0xC2) {
      for (std::size_t at : {i + 5, i + 7}) {
        b[at] = 9400 >> 8;
        b[at + 1] = 9400 & 0xff;
      }
    }
    if (b[i] == 0xFF && b[i + 1] == 0xDA) {
      b.resize(i + 2 + ((b[i + 2] << 8) | b[i + 3]) + 8);
      break;
    }
  }
  return b;
}

// A 16 x 16 colour JPEG, baseline or progressive, whose frame header is
// changed to `w` x `h` and which ends 8 bytes into its first scan: a file
// of a few hundred bytes naming an image the decoder's limits admit (a
// baseline one keeps no coefficients, so only its pixels count).
inline Bytes cut_short_jpeg(bool progressive, std::uint16_t w, std::uint16_t h) {
  Bytes b = progressive ? progressive_jpeg(16, 16, 3, false) : flat_jpeg(16, 16);
  const std::uint8_t frame = progressive ? 0xC2 : 0xC0;
  for (std::size_t i = 0; i + 9 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == frame) {
      b[i + 5] = static_cast<std::uint8_t>(h >> 8);
      b[i + 6] = static_cast<std::uint8_t>(h & 0xff);
      b[i + 7] = static_cast<std::uint8_t>(w >> 8);
      b[i + 8] = static_cast<std::uint8_t>(w & 0xff);
    }
    if (b[i] == 0xFF && b[i + 1] == 0xDA) {
      b.resize(i + 2 + ((b[i + 2] << 8) | b[i + 3]) + 8);
      break;
    }
  }
  return b;
}

inline Bytes data_file(const std::string& name) {
  std::ifstream in(std::string(KELO_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::uint64_t status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
  return 0;
}

struct Spent {
  bool answered = false;  // finished and answered true
  std::uint64_t peak = 0;  // bytes the resident set grew by at its highest
};

// Runs `work` in a child process (at most 20 seconds, 2 GiB more address
// space) and tells how far its resident memory grew.
inline Spent spent_by(const std::function<bool()>& work) {
  std::fflush(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::uint64_t vm = status_kb("VmSize") * 1024;
    const rlim_t cap = static_cast<rlim_t>(vm + (std::uint64_t{2} << 30));
    const rlimit r{cap, cap};
    if (vm == 0 || ::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(3);
    ::alarm(20);
    const std::uint64_t before = status_kb("VmRSS");
    bool ok = false;
    try {
      ok = work();
    } catch (...) {
    }
    const std::uint64_t high = status_kb("VmHWM");
    const std::uint64_t answer[2] = {ok ? 1u : 0u, high > before ? (high - before) * 1024 : 0};
    if (::write(fds[1], answer, sizeof answer) != sizeof answer) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::uint64_t answer[2] = {0, 0};
  const bool got = pid > 0 && ::read(fds[0], answer, sizeof answer) == sizeof answer;
  ::close(fds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  if (!got) return {};
  return {answer[0] == 1, answer[1]};
}

}  // namespace crafted_images
