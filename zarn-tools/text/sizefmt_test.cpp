/*
 * Checks the size text with tables: one set of cases goes through format_size and its choice of
 * unit, the others call trimmed directly for rounding, the dropped ".0" and very long numbers.
 */
#include "zarn-tools/text/sizefmt.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zarn::sizefmt {
namespace {

// The unit is picked before rounding, so 1048064 stays in KB: (1048064 + 512) / 1024 = 1024.
// UINT64_MAX becomes 2^64 as a double, and 2^64 / 2^30 = 17179869184.
TEST(FormatSize, PicksTheUnitAndRounds) {
  struct Case {
    std::uint64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 bytes"},       {1, "1 bytes"},       {1023, "1023 bytes"},
      {1024, "1 KB"},       {1535, "1 KB"},       {1536, "2 KB"},
      {1048064, "1024 KB"}, {1048575, "1024 KB"}, {1048576, "1 MB"},
      {1310720, "1.2 MB"},  {1572864, "1.5 MB"},  {1073741823, "1024 MB"},
      {1073741824, "1 GB"}, {5368709120, "5 GB"}, {UINT64_MAX, "17179869184 GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(format_size(c.bytes), c.want);
  }
}

// 1.25 is an exact half in binary and goes to 1.2; the double nearest 0.05 lies just above it and
// goes to 0.1.
TEST(Trimmed, OneDecimalHalvesToEvenNoTrailingZero) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {{0.04, "0"},   {0.05, "0.1"}, {10.0, "10"}, {99.95, "100"},
               {1.25, "1.2"}, {1.75, "1.8"}, {1.5, "1.5"}, {1024.0, "1024"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(trimmed(c.value), c.want);
  }
}

TEST(Trimmed, HugeValuesKeepEveryDigit) {
  // Longer than any small fixed buffer: the text is sized from the value.
  EXPECT_EQ(trimmed(1e70),
            "10000000000000000725314363815292351261583744096465219555182101554790400");
  EXPECT_EQ(trimmed(-1e70),
            "-10000000000000000725314363815292351261583744096465219555182101554790400");
  EXPECT_EQ(trimmed(std::numeric_limits<double>::max()).size(), 309u);
}

}  // namespace
}  // namespace zarn::sizefmt
