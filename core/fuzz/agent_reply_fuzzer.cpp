// libFuzzer target for the agent's reply parser: any text a model answers is
// scanned and read. Every candidate is a slice of the reply from a "{" to a
// "}", and every action read carries one of the known verbs.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelo_core/plugins/agent/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace agent = kelo_core::plugins::agent;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const auto candidates = agent::scan_objects(reply);
  for (const auto c : candidates) {
    if (c.empty() || c.data() < reply.data() || c.data() + c.size() > reply.data() + reply.size() ||
        c.front() != '{' || c.back() != '}')
      std::abort();
    if (const auto a = agent::read_action(c)) {
      if (a->index() >= std::size(agent::kActionVerbs) || agent::verb(*a) != agent::kActionVerbs[a->index()])
        std::abort();
    }
  }
  for (const auto& a : agent::parse_actions(reply))
    if (a.index() >= std::size(agent::kActionVerbs)) std::abort();
  const auto shape = agent::reply_shape(reply);
  if (shape.brace_lines > shape.lines || shape.actions > shape.objects) std::abort();
  return 0;
}
