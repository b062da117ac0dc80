/*
 * Checks the ordering with a table of version pairs and the refusals with a list of malformed
 * texts. Each pair is compared in one direction, while each malformed text is tried on both sides
 * of the comparison.
 */
#include "shell/semver.hpp"

#include <gtest/gtest.h>

namespace zarn::shell {
namespace {

using std::strong_ordering;
struct VersionCase {
  std::string_view name, left, right;
  strong_ordering want;
};
// Several rows fail under a plain text comparison: "1.10.0" would sort before "1.9.0", and "rc.10"
// before "rc.9".
constexpr VersionCase kVersionCases[] = {
    {"equal", "1.2.3", "1.2.3", strong_ordering::equal},
    {"numeric_not_lexical", "1.10.0", "1.9.0", strong_ordering::greater},
    {"prerelease_first", "2.0.0-rc.1", "2.0.0", strong_ordering::less},
    {"numeric_prerelease", "2.0.0-rc.10", "2.0.0-rc.9", strong_ordering::greater},
    {"numeric_below_alpha", "2.0.0-1", "2.0.0-alpha", strong_ordering::less},
    {"longer_prerelease_later", "2.0.0-alpha.1", "2.0.0-alpha", strong_ordering::greater},
    {"build_ignored", "2.5.43+linux.7", "2.5.43", strong_ordering::equal},
    {"patch", "2.5.41", "2.5.42", strong_ordering::less},
};

TEST(CompareVersions, OrdersLikeSemver) {
  for (const auto& c : kVersionCases) {
    SCOPED_TRACE(c.name);
    auto got = compare_versions(c.left, c.right);
    // An assertion, since reading the value of a failed result below would be invalid.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_TRUE(*got == c.want);
  }
}

TEST(CompareVersions, RefusesWhatIsNotAVersion) {
  // Each text breaks one parsing step, such as the count of numbers, a leading zero, or an empty
  // identifier after a dash or plus.
  for (std::string_view bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "v1.2.3", "1.2.3-",
                               "1.2.3-01", "1.2.3+", " 1.2.3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_semver(bad));
    EXPECT_FALSE(compare_versions(bad, "1.0.0").has_value());
    EXPECT_FALSE(compare_versions("1.0.0", bad).has_value());
  }
}

}  // namespace
}  // namespace zarn::shell
