// The migration's reader of the old local roster, over parse_roster.
#include "kelo_core/sync_groups.hpp"
#include "plugins/sync/cycle/roster.hpp"

namespace kelo_core::plugins::sync::roster {
namespace {

namespace b2b = vault_migrate::b2b;

class MigrationRosterParser final : public b2b::LocalRosterParser {
 public:
  std::optional<std::map<std::string, b2b::RosterMemberEntry>> parse_roster(
      std::span<const std::uint8_t> json) const override {
    // The roster:: qualifier is needed: inside this class the bare name finds the member function
    // first, so the call would recurse instead of reaching the namespace's parser.
    auto roster = roster::parse_roster(json);
    if (!roster) return std::nullopt;
    std::map<std::string, b2b::RosterMemberEntry> out;
    for (auto& [key, e] : *roster) {
      b2b::RosterMemberEntry m;
      m.display_name = std::move(e.display_name);
      m.member_kem_ek_hex = std::move(e.member_kem_ek_hex);
      m.member_ed_pk_hex = std::move(e.member_ed_pk_hex);
      m.member_mldsa_vk_hex = std::move(e.member_mldsa_vk_hex);
      m.previous_fingerprint_hex = std::move(e.previous_fingerprint_hex);
      m.transition_hex = std::move(e.transition_hex);
      m.deleted = e.deleted;
      // The end hint speeds up insertion when keys arrive ascending and has no effect on the
      // result. Deleted entries are carried over with their flag.
      out.emplace_hint(out.end(), key, std::move(m));
    }
    return out;
  }
};

}  // namespace

const vault_migrate::b2b::LocalRosterParser& migration_roster_parser() {
  // Built on the first call, which the language guards against concurrent callers, and kept until
  // the program exits.
  static const MigrationRosterParser parser;
  return parser;
}

}  // namespace kelo_core::plugins::sync::roster
