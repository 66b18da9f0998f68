// Readers of per-vault singleton files. The storage may hold several copies
// of one logical file (newest first); a reader returns the first copy that
// the caller's opener accepts. When none does, the three-way OpenOutcome
// tells a missing file from an I/O failure from copies that exist but do not
// open, so callers never mistake an unreadable file for an empty one.
// The readers never remove a copy that failed to open.
//
// Thread safety: no state; readers may run beside a writer because writes
// replace files atomically.
#pragma once

#include <filesystem>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "kelo/result.hpp"
#include "double_buffer.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::singleton {

// Why a reader has no value.
template <class E>
struct OpenOutcome {
  // The storage returned no candidate.
  struct Missing {
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  // Asking for the candidates failed.
  struct Io {
    kelo_format::IoFailureKind kind;
    friend bool operator==(const Io&, const Io&) = default;
  };
  // At least one candidate existed and none opened; the first one's error.
  struct Unopenable {
    E error;
  };

  std::variant<Missing, Io, Unopenable> value;

  bool is_missing() const { return std::holds_alternative<Missing>(value); }
  bool is_io() const { return std::holds_alternative<Io>(value); }
  bool is_unopenable() const { return std::holds_alternative<Unopenable>(value); }
  kelo_format::IoFailureKind io_kind() const { return std::get<Io>(value).kind; }
  const E& error() const { return std::get<Unopenable>(value).error; }
};

// The opener: bytes of one candidate -> kelo::Result<T, E>.
template <class Opener>
using OpenerResult = std::invoke_result_t<Opener&, const kelo_format::Bytes&>;

namespace detail {

template <class Opener>
auto open_first(const kelo_format::VaultIo& io, const std::filesystem::path& path, Opener& opener,
                bool& first_opened, std::size_t& candidate_count)
    -> kelo::Result<typename OpenerResult<Opener>::value_type,
                    OpenOutcome<typename OpenerResult<Opener>::error_type>> {
  using R = OpenerResult<Opener>;
  using E = typename R::error_type;
  using Outcome = OpenOutcome<E>;
  auto candidates = io.read_candidates(path);
  if (!candidates) return kelo::err(Outcome{typename Outcome::Io{candidates.error()}});
  candidate_count = candidates->size();
  if (candidates->empty()) return kelo::err(Outcome{typename Outcome::Missing{}});
  std::optional<E> first_error;
  for (std::size_t i = 0; i < candidates->size(); ++i) {
    R r = opener(static_cast<const kelo_format::Bytes&>((*candidates)[i]));
    if (r) {
      first_opened = i == 0;
      return std::move(*r);
    }
    if (!first_error) first_error.emplace(std::move(r.error()));
  }
  return kelo::err(Outcome{typename Outcome::Unopenable{std::move(*first_error)}});
}

}  // namespace detail

// The value of the first candidate the opener accepts; nothing is removed.
template <class Opener>
auto open_newest(const kelo_format::VaultIo& io, const std::filesystem::path& path,
                 Opener&& opener) {
  bool first_opened = false;
  std::size_t count = 0;
  return detail::open_first(io, path, opener, first_opened, count);
}

// As open_newest; in addition, when the newest candidate opened and there
// were at least two, the stale double-buffer slot of `path` is swept (its
// result ignored). When an older copy is the one that opened, nothing is
// swept, so the newer copy that failed stays on disk.
template <class Opener>
auto open_newest_and_sweep(const kelo_format::VaultIo& io, const std::filesystem::path& path,
                           Opener&& opener) {
  bool first_opened = false;
  std::size_t count = 0;
  auto r = detail::open_first(io, path, opener, first_opened, count);
  if (r && first_opened && count >= 2) (void)double_buffer::sweep_orphans(io, path);
  return r;
}

}  // namespace kelo_core::singleton
