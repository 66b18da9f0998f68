// One run of kelo-extract: the request written, the answer read frame by
// frame within bounds and a deadline, the process reaped (or killed).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "desktop/plugins/extraction.hpp"
#include "kelo/zeroizing.hpp"

namespace desktop::extraction {

struct Frame {
  char tag = 0;
  kelo::SecretBytes payload;  // document content in another form
};

class HelperRun {
 public:
  // Starts the process and hands it the request; check ok().
  HelperRun(const HelperOptions& options, char op, std::span<const std::uint8_t> document);
  ~HelperRun();
  HelperRun(const HelperRun&) = delete;
  HelperRun& operator=(const HelperRun&) = delete;

  bool ok() const { return ok_; }
  // The next frame; nothing when the process ended, broke the frame rules,
  // sent more than `max_payload` or ran out of time. After that the run is
  // over (not ok).
  std::optional<Frame> next(std::uint64_t max_payload);
  // The same; a frame of one of the `pixel_tags` keeps only its first
  // `head` payload bytes and puts the rest in `pixels`, read there once.
  std::optional<Frame> next(std::uint64_t max_payload, std::string_view pixel_tags, std::size_t head,
                            std::vector<std::uint8_t>& pixels);
  // After the final frame: whether the process then ended cleanly.
  bool finished_cleanly();

 private:
  bool read_exact(std::uint8_t* out, std::size_t n);
  // `n` bytes into `out`, which grows as they arrive.
  template <class Buffer>
  bool read_growing(Buffer& out, std::size_t n);
  bool write_all(std::span<const std::uint8_t> bytes);
  bool wait_for(short events);
  // Kills the process and ends the run; `reason` goes to the log.
  void fail(std::string_view reason);

  std::chrono::milliseconds timeout_;
  std::chrono::steady_clock::time_point deadline_;
  pid_t pid_ = -1;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace desktop::extraction
