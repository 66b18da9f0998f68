// Every log event of every thread while it lives, for what threads other
// than the test's own log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/log/log.hpp"

namespace process_log {

class ProcessLog {
 public:
  ProcessLog() {
    kelo::log::install(std::make_shared<kelo::log::Subscriber>(std::vector<kelo::log::Output>{
        {kelo::log::TargetFilter(kelo::log::LevelFilter::Trace), false,
         [lines = lines_, mu = mu_](std::string_view line) {
           std::lock_guard lock(*mu);
           lines->emplace_back(line);
         },
         {}}}));
  }
  int count(std::string_view needle) const {
    std::lock_guard lock(*mu_);
    int n = 0;
    for (const auto& l : *lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  kelo::log::InstallScope scope_;
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
};

}  // namespace process_log
