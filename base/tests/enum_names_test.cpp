#include <gtest/gtest.h>

#include <cstdint>

#include "kelo/enum_names.hpp"

namespace enum_names_test {

#define TEST_SHADE_KINDS(X) X(Light) X(Dark) /* the last kind */ X(Amoled)
enum class Shade : std::uint8_t { TEST_SHADE_KINDS(KELO_ENUM_ENUMERATOR) };
enum class Signed : std::int8_t { TEST_SHADE_KINDS(KELO_ENUM_ENUMERATOR) };

constexpr auto kShadeNames = KELO_ENUM_NAMES(Shade, TEST_SHADE_KINDS);

// The table is built at compile time and follows the list, values in order.
static_assert(kShadeNames.size() == 3);
static_assert(static_cast<int>(Shade::Amoled) == 2);
static_assert(kShadeNames.name(Shade::Light, "?") == "Light");
static_assert(kShadeNames.name(Shade::Amoled, "?") == "Amoled");

TEST(EnumNames, EachKindByItsEnumeratorAndFallbackOutside) {
  const struct {
    Shade value;
    std::string_view name;
  } cases[] = {
      {Shade::Light, "Light"},
      {Shade::Dark, "Dark"},
      {Shade::Amoled, "Amoled"},
      {static_cast<Shade>(3), "Unknown"},
      {static_cast<Shade>(255), "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kShadeNames.name(c.value, "Unknown"), c.name) << static_cast<int>(c.value);
  }
}

TEST(EnumNames, NegativeValueOfASignedEnumFallsBack) {
  constexpr auto names = KELO_ENUM_NAMES(Signed, TEST_SHADE_KINDS);
  EXPECT_EQ(names.name(Signed::Dark, "?"), "Dark");
  EXPECT_EQ(names.name(static_cast<Signed>(-1), "?"), "?");
}

}  // namespace enum_names_test
