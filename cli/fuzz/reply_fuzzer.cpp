// libFuzzer target: arbitrary bytes as the application's reply frame to
// each command. Reading must give a reply or the failure "reply_unreadable",
// never throw; printing what it gives, for a person, for a terminal and as
// JSON, must not throw either.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  for (const cli::Step step : {cli::Step::List, cli::Step::Show, cli::Step::Search, cli::Step::New,
                               cli::Step::Period, cli::Step::Append, cli::Step::Open}) {
    try {
      const nlohmann::json reply = cli::read_reply(frame, step);
      // A checked reply stays as it is when checked again.
      if (cli::checked_reply(reply, step) != reply) std::abort();
      for (const bool json : {false, true}) {
        cli::Plan plan;
        plan.step = step;
        plan.json = json;
        const cli::Printed printed = cli::print_reply(plan, reply);
        (void)cli::escaped_for_terminal(printed.out, json ? cli::Shown::Json : cli::Shown::Text);
        (void)cli::escaped_for_terminal(printed.err);
      }
    } catch (...) {
      std::abort();
    }
  }
  return 0;
}
