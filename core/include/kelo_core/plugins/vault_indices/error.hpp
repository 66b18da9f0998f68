// The error of every vault-indices command, and its JSON form for the web
// UI: {"kind": <variant name>}, with "detail" {"max_days": 366} only for
// CalendarWindowTooWide. No variant carries a message.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"

namespace kelo_core::plugins::vault_indices {

enum class VaultIndicesError : std::uint8_t {
  SlotNotUnlocked = 0,
  InvalidVaultMeta = 1,
  CalendarWindowUnreadable = 2,
  CalendarWindowTooWide = 3,
  CalendarZoneUnreadable = 4,
  PersistIo = 5,
};

inline constexpr std::int64_t kCalendarMaxDays = 366;

std::string_view to_string(VaultIndicesError e) noexcept;
nlohmann::json error_json(VaultIndicesError e);

template <class T>
using IndicesResult = kelo::Result<T, VaultIndicesError>;

}  // namespace kelo_core::plugins::vault_indices
