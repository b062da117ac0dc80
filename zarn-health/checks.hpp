// The vocabulary of a health check: the five areas a check belongs to, and
// the three outcomes with the points each is worth.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zarn::health {

// The order is the order of categories in a score and fixes their weights.
enum class Category : std::uint8_t { Security, Updates, Performance, Backups, Network };

inline constexpr std::array<Category, 5> kCategories = {Category::Security, Category::Updates,
                                                        Category::Performance, Category::Backups,
                                                        Category::Network};

std::string_view to_text(Category category);  // "security", ...
// 30 for security down to 10 for network; the five add up to 100.
std::uint32_t weight(Category category);

enum class CheckStatus : std::uint8_t { Pass, Warn, Fail };

std::string_view to_text(CheckStatus status);  // "pass", "warn", "fail"
std::uint32_t points(CheckStatus status);      // 100, 50, 0

}  // namespace zarn::health
