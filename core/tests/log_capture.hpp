// Every log line of the process while a capture lives, for tests whose
// commands log from the blocking pool (the lines are kept under a mutex).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/log/log.hpp"

namespace log_capture {

class LogCapture {
 public:
  LogCapture() {
    (void)kelo::log::install(std::make_shared<kelo::log::Subscriber>(std::vector<kelo::log::Output>{
        {kelo::log::TargetFilter(kelo::log::LevelFilter::Trace), false,
         [lines = lines_](std::string_view l) {
           std::lock_guard<std::mutex> g(lines->mu);
           lines->text.emplace_back(l);
         },
         {}}}));
  }
  // Lines holding `needle`.
  std::size_t count(std::string_view needle) const {
    std::lock_guard<std::mutex> g(lines_->mu);
    std::size_t n = 0;
    for (const auto& l : lines_->text) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Every line, for a failure message.
  std::string all() const {
    std::lock_guard<std::mutex> g(lines_->mu);
    std::string out;
    for (const auto& l : lines_->text) out += l + "\n";
    return out;
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> text;
  };
  kelo::log::InstallScope scope_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace log_capture
