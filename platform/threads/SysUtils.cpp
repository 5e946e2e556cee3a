/*
 * Converts 32-bit integers to decimal text and back, refusing text that from_chars does not
 * consume to its end.
 */
#include "threads/SysUtils.h"

#include <charconv>

namespace tolvane {

std::string IntToStr(std::int32_t value) {
  return std::to_string(value);
}

std::int32_t StrToInt(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes a leading '-' but not '+'.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  std::int32_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // On overflow from_chars still moves ptr past every digit, so 2147483648 is reported here while
  // 2147483648x falls through to the check below.
  if (ec == std::errc::result_out_of_range && ptr == end) {
    throw EConvertError("'" + std::string(text) + "' is out of the range of a 32-bit integer");
  }
  if (ec != std::errc() || ptr != end) {
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  }
  return value;
}

}  // namespace tolvane
