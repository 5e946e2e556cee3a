/*
 * Checks the conversion between decimal text and 32-bit integers in both directions. One table
 * drives StrToInt: a row with a value must convert to it, and a row without one must throw
 * EConvertError with a message that quotes the input and gives the reason. IntToStr is checked
 * against fixed texts, then by a round trip through both functions.
 */
#include "threads/SysUtils.h"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

using namespace tolvane;

namespace {

struct Case {
  std::string text;
  std::optional<std::int32_t> value;  // empty: EConvertError
  std::string error;                  // part of the error message
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

// A case names itself by its text, spelled out where gtest allows only [A-Za-z0-9_].
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  // The optional is tested for holding a value, not for being nonzero, so the "0" row becomes
  // Reads_0. "+-1" becomes Rejects_PlusMinus1.
  std::string name = c.value ? "Reads_" : "Rejects_";
  if (c.text.empty()) return name + "Empty";
  for (const char ch : c.text) {
    switch (ch) {
      case '+':
        name += "Plus";
        break;
      case '-':
        name += "Minus";
        break;
      case ' ':
        name += "Space";
        break;
      case '.':
        name += "Dot";
        break;
      default:
        // isalnum is undefined for a negative char, hence the cast. Texts that differ only in
        // characters mapped to an underscore would share a name, and gtest needs unique ones.
        name += std::isalnum(static_cast<unsigned char>(ch)) ? std::string(1, ch) : "_";
    }
  }
  return name;
}

class StrToIntTest : public ::testing::TestWithParam<Case> {};

TEST_P(StrToIntTest, ConvertsDecimalTextOrNamesTheText) {
  const Case& c = GetParam();
  if (c.value) {
    EXPECT_EQ(StrToInt(c.text), *c.value);
    return;
  }
  try {
    StrToInt(c.text);
    FAIL() << "no error for '" << c.text << "'";
  } catch (const EConvertError& e) {
    // The empty row looks for two adjacent quotes, so even empty input has to be quoted in the
    // message.
    EXPECT_NE(std::string(e.what()).find("'" + c.text + "'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
  }
}

// Rows sit on both sides of each 32-bit limit. "99999999999x" is both too long for the range and
// malformed, and must be reported as malformed.
INSTANTIATE_TEST_SUITE_P(
    Table, StrToIntTest,
    ::testing::Values(
        Case{"100", 100, ""}, Case{"899", 899, ""}, Case{"0", 0, ""}, Case{"-42", -42, ""},
        Case{"+7", 7, ""}, Case{"007", 7, ""}, Case{"2147483647", 2147483647, ""},
        Case{"-2147483648", std::numeric_limits<std::int32_t>::min(), ""},
        Case{"2147483648", std::nullopt, "out of the range"},
        Case{"-2147483649", std::nullopt, "out of the range"},
        Case{"", std::nullopt, "not a valid"}, Case{"abc", std::nullopt, "not a valid"},
        Case{"12a", std::nullopt, "not a valid"}, Case{" 5", std::nullopt, "not a valid"},
        Case{"5 ", std::nullopt, "not a valid"}, Case{"+", std::nullopt, "not a valid"},
        Case{"-", std::nullopt, "not a valid"}, Case{"+-1", std::nullopt, "not a valid"},
        Case{"1.5", std::nullopt, "not a valid"}, Case{"0x10", std::nullopt, "not a valid"},
        Case{"99999999999x", std::nullopt, "not a valid"}),
    caseName);

TEST(IntToStrTest, PlainDecimal) {
  EXPECT_EQ(IntToStr(0), "0");
  EXPECT_EQ(IntToStr(5050), "5050");
  EXPECT_EQ(IntToStr(404550), "404550");
  EXPECT_EQ(IntToStr(-17), "-17");
  EXPECT_EQ(IntToStr(std::numeric_limits<std::int32_t>::min()), "-2147483648");
  for (std::int32_t v : {1, -1, 123456789, std::numeric_limits<std::int32_t>::max()}) {
    EXPECT_EQ(StrToInt(IntToStr(v)), v);
  }
}

}  // namespace
