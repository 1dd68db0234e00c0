// The texts of an enumeration's values (their names in JSON, in records and
// on the command line, or their descriptions): one table per enumeration,
// read in both directions, so that a value and its text are written down once.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ostrevo::models {

template <typename Enum>
struct EnumText {
  Enum value;
  std::string_view text;
};

// The text of value in names; empty when the table does not list it.
template <typename Enum, std::size_t N>
constexpr std::string_view textOf(const EnumText<Enum> (&names)[N], Enum value) {
  for (const auto& name : names)
    if (name.value == value) return name.text;
  return {};
}

// The value whose text is exactly text (case counts); nothing when none is.
template <typename Enum, std::size_t N>
constexpr std::optional<Enum> valueOfText(const EnumText<Enum> (&names)[N], std::string_view text) {
  for (const auto& name : names)
    if (name.text == text) return name.value;
  return std::nullopt;
}

}  // namespace ostrevo::models
