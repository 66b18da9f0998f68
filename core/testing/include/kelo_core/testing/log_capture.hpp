// Collects every log event of the current thread, formatted without its
// time stamp, while it lives: for tests that check what an operation logs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/log/log.hpp"

namespace kelo_core::testing {

struct LogCapture {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  kelo::log::ScopedSubscriber scope{std::make_shared<kelo::log::Subscriber>(std::vector<kelo::log::Output>{
      {kelo::log::TargetFilter(kelo::log::LevelFilter::Trace), false,
       [l = lines](std::string_view line) { l->emplace_back(line.substr(line.find(' ') + 1)); }, {}}})};
};

}  // namespace kelo_core::testing
