#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvane {

// Raised when text is not a decimal 32-bit integer.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Plain decimal: no grouping, a leading '-' for negatives.
std::string IntToStr(std::int32_t value);

// Decimal text, with an optional leading '+' or '-', to a 32-bit signed integer.
// Anything else, including surrounding spaces or a value out of range, raises
// EConvertError naming the text.
std::int32_t StrToInt(std::string_view text);

}  // namespace tolvane
