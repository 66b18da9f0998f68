// An enum whose enumerators and names come from one list, so that a name
// table can neither miss a kind nor spell one differently from its enumerator:
//
//   #define KELO_FOO_ERROR_KINDS(X) X(NotFound) X(Busy)
//   enum class FooError : std::uint8_t { KELO_FOO_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
//
//   std::string_view to_string(FooError e) noexcept {
//     return KELO_ENUM_NAMES(FooError, KELO_FOO_ERROR_KINDS).name(e, "Unknown");
//   }
//
// The enumerators take the values 0, 1, 2, ... in list order, which is what
// the table is indexed by. A list entry may carry a /* comment */ but not a
// line comment, which would swallow the rest of the macro.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

#define KELO_ENUM_ENUMERATOR(name) name,
#define KELO_ENUM_NAME(name) #name,
#define KELO_ENUM_NAMES(Enum, LIST) ::kelo::enum_names<Enum>({LIST(KELO_ENUM_NAME)})

namespace kelo {

template <typename E, std::size_t N>
class EnumNames {
  static_assert(std::is_enum_v<E>);

 public:
  constexpr explicit EnumNames(const std::string_view (&names)[N]) noexcept {
    for (std::size_t i = 0; i < N; ++i) names_[i] = names[i];
  }

  // The name of `e`, or `fallback` for a value outside the list (a value
  // cast in from outside; the list itself always has a name).
  [[nodiscard]] constexpr std::string_view name(E e, std::string_view fallback) const noexcept {
    const auto raw = static_cast<std::underlying_type_t<E>>(e);
    if constexpr (std::is_signed_v<std::underlying_type_t<E>>) {
      if (raw < 0) return fallback;
    }
    const auto i = static_cast<std::size_t>(raw);
    return i < N ? names_[i] : fallback;
  }

  [[nodiscard]] static constexpr std::size_t size() noexcept { return N; }

 private:
  std::string_view names_[N]{};
};

template <typename E, std::size_t N>
constexpr EnumNames<E, N> enum_names(const std::string_view (&names)[N]) noexcept {
  return EnumNames<E, N>(names);
}

}  // namespace kelo
