/*
 * Checks which launch arguments survive as application URLs, and that order and letter case stay
 * as given.
 */
#include "app/startup/single_instance.hpp"

#include <gtest/gtest.h>

namespace zarn::single_instance {
namespace {

TEST(SelectUrls, KeepsTrimmedApplicationUrlsInOrder) {
  const std::string at_limit = "zarn://" + std::string(2048 - 7, 'a');
  const std::string too_long = at_limit + "a";
  const std::vector<std::string> args = {
      "--flag", "zarn://open", "  ZARN://Open/X \t", "zarnx://open", "zarn:open", "zarn://",
      at_limit, too_long,      "Zarn://last",
  };
  EXPECT_EQ(select_urls(args, "zarn"),
            (std::vector<std::string>{"zarn://open", "ZARN://Open/X", "zarn://", at_limit,
                                      "Zarn://last"}));
  EXPECT_TRUE(select_urls({}, "zarn").empty());
}

}  // namespace
}  // namespace zarn::single_instance
