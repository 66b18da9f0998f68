// The row readers the preference tables share: a setter of one value read
// under a fixed key, answering null or the setter's error.
#pragma once

#include <string_view>
#include <utility>

#include "kelo_core/prefs.hpp"
#include "plugins/adapter.hpp"

namespace desktop::plugins::prefs_rows {

inline constexpr std::string_view kEnabled = "enabled";
inline constexpr std::string_view kValue = "value";
inline constexpr std::string_view kOrder = "order";
inline constexpr std::string_view kItems = "items";

// The body of `run(env)`.
template <class F>
Body null_answer(F run) {
  return [run = std::move(run)](const CallEnv& e, Responder& r) mutable { answer_null(r, run(e.env())); };
}

// A flag under `Key`.
template <const std::string_view& Key, auto Setter>
Body flag(Invocation&, ArgReader& args) {
  return null_answer([value = args.boolean(Key)](const kelo_core::CommandEnv& env) { return Setter(env, value); });
}

// A text under `Key`, or none when absent or null.
template <const std::string_view& Key, auto Setter>
Body optional_text(Invocation&, ArgReader& args) {
  return null_answer([value = args.optional_text(Key)](const kelo_core::CommandEnv& env) mutable {
    return Setter(env, std::move(value));
  });
}

// A list of texts under `Key`.
template <const std::string_view& Key, auto Setter>
Body text_list(Invocation&, ArgReader& args) {
  return null_answer([list = args.text_list(Key)](const kelo_core::CommandEnv& env) mutable {
    return Setter(env, std::move(list));
  });
}

// "mutation": a set mutation; none, the call refused, when it does not read.
inline std::optional<kelo_core::plugins::prefs::set_mutation::SetMutation> read_mutation(ArgReader& args) {
  const nlohmann::json& value = args.value("mutation");
  if (!args.ok()) return std::nullopt;
  auto mutation = kelo_core::plugins::prefs::set_mutation::parse_set_mutation(value);
  if (!mutation) args.refuse("mutation");
  return mutation;
}

}  // namespace desktop::plugins::prefs_rows
