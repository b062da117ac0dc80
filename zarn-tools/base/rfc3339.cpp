/*
 * Converts between nanosecond time points and RFC 3339 text. Writing splits the time into a UTC
 * day and the remainder; reading goes left to right over fixed positions up to the seconds, then
 * uses a moving position for the optional fraction and the required offset. Both directions work
 * in UTC, so the original offset is not kept.
 */
#include "zarn-tools/base/rfc3339.hpp"

#include <fmt/format.h>

namespace zarn::rfc3339 {
namespace {

using namespace std::chrono;

// Reads exactly count ASCII digits, with no sign or spaces allowed. The output is written on
// success alone.
bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

}  // namespace

TimePoint now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format(TimePoint t) {
  // Rounding down keeps the remainder between zero and one day, even before 1970.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto in_day = t - day;
  auto h = duration_cast<hours>(in_day);
  auto m = duration_cast<minutes>(in_day - h);
  auto s = duration_cast<seconds>(in_day - h - m);
  auto ns = (in_day - h - m - s).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), h.count(), m.count(),
                                s.count());
  if (ns != 0) {
    // Picks 3, 6 or 9 digits, whichever is the shortest that loses nothing: 120,000,000 ns gives
    // ".120" and 1 ns gives ".000000001".
    if (ns % 1'000'000 == 0) {
      out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      out += fmt::format(".{:06}", ns / 1'000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_text() { return format(now()); }

Result<TimePoint> parse(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("invalid RFC 3339 time \"{}\": {}", s, why));
  };
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || !expect(s, 4, '-') || !digits(s, 5, 2, mo) || !expect(s, 7, '-') ||
      !digits(s, 8, 2, d))
    return bad("bad date");
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return bad("bad separator");
  if (!digits(s, 11, 2, h) || !expect(s, 13, ':') || !digits(s, 14, 2, mi) || !expect(s, 16, ':') ||
      !digits(s, 17, 2, se))
    return bad("bad time of day");
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Catches days the calendar lacks, such as 30 February, before the conversion to sys_days.
  if (!ymd.ok()) return bad("no such date");
  // Second 60 is allowed for leap seconds; the sum below carries it into the next minute.
  if (h > 23 || mi > 59 || se > 60) return bad("time of day out of range");

  std::size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After nine digits the
    // scale reaches 0 and further digits are read but dropped, not rounded.
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        frac_ns += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad("empty fraction");
  }

  int offset_min = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || !expect(s, pos + 3, ':') || !digits(s, pos + 4, 2, om))
      return bad("bad offset");
    if (oh > 23 || om > 59) return bad("offset out of range");
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing offset");
  }
  if (pos != s.size()) return bad("trailing text");

  TimePoint t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + nanoseconds{frac_ns};
  // Local time is ahead of UTC by the offset, so it is subtracted: "+01:00" takes off 60 minutes
  // and "-06:30" adds 390.
  return t - minutes{offset_min};
}

}  // namespace zarn::rfc3339
