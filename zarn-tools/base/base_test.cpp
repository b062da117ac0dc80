// The shared base: errors, JSON, times, ids, digests, set-once cells.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "zarn-tools/base/digest.hpp"
#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"
#include "zarn-tools/base/rfc3339.hpp"
#include "zarn-tools/base/set_once.hpp"
#include "zarn-tools/base/uuid.hpp"

namespace zarn {
namespace {

// wrap() puts the new context on top and the old error beneath it, so text() reads from the
// outermost context to the disk error, and root() skips both wrappers.
TEST(Error, TextJoinsTheCauseChain) {
  Error leaf{"disk I/O error"};
  Error mid = wrap(leaf, "Failed to insert journal entry");
  Error top = wrap(mid, "Failed to record change");
  EXPECT_EQ(top.text(), "Failed to record change: Failed to insert journal entry: disk I/O error");
  EXPECT_EQ(top.root().context, "disk I/O error");
}

// A key counts as repeated within its own object, so "x" under "a" and again under "b" passes,
// while the nested pair in the third case fails the whole text. The last two cases fail as plain
// syntax errors.
TEST(Json, StrictReaderRefusesRepeatedKeysAtAnyDepth) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"a":{"x":1,"x":2}})", false},
      {R"([{"x":1},{"x":2}])", true},  // same key in sibling objects is fine
      {R"({"a":{"x":1},"b":{"x":1}})", true},
      {R"({"a":1,})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::parse(c.text).has_value(), c.ok);
  }
  auto err = json::parse(R"({"kind":"file","kind":"dir"})");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "duplicate field `kind`");
  // LastWins skips the duplicate check, so the second "a" replaces the first and reads as 2.
  auto last = json::parse(R"({"a":1,"a":2})", json::Duplicates::LastWins);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["a"], 2);
}

TEST(Json, WritersKeepDeclaredOrderOrSortByBytes) {
  json::Ordered record;
  record["kind"] = "move_back";
  record["current_path"] = "/b";
  record["Zeta"] = 1;
  EXPECT_EQ(json::dump(record), R"({"kind":"move_back","current_path":"/b","Zeta":1})");
  // 'Z' is 0x5A and 'c' is 0x63, so "Zeta" moves from last to first once sorted.
  EXPECT_EQ(json::dump(json::sorted(record)), R"({"Zeta":1,"current_path":"/b","kind":"move_back"})");
  // Byte order: upper case before lower case, and a UTF-8 lead byte after ASCII.
  auto free_form = json::parse(R"({"é":1,"b":{"z":1,"a":[{"y":1,"x":2}]},"B":0})");
  ASSERT_TRUE(free_form);
  // "é" starts with byte 0xC3, which follows 'b' (0x62). Sorting reaches the object inside the
  // array, but array elements keep their positions.
  EXPECT_EQ(json::dump(*free_form), R"({"B":0,"b":{"a":[{"x":2,"y":1}],"z":1},"é":1})");
  // Invalid UTF-8 in a string never makes writing fail.
  EXPECT_EQ(json::dump(json::Value("a\xff")), "\"a\xEF\xBF\xBD\"");
}

TEST(Json, EqualityKeepsIntegersAndFloatsApart) {
  auto v = [](const char* t) { return *json::parse(t); };
  EXPECT_TRUE(json::equal(v("1"), v("1")));
  EXPECT_FALSE(json::equal(v("1"), v("1.0")));
  EXPECT_TRUE(json::equal(v("1.0"), v("1.0")));
  // This is 2^64 - 1, too large for a signed 64-bit integer, so it has to be stored and compared
  // as unsigned.
  EXPECT_TRUE(json::equal(v("18446744073709551615"), v("18446744073709551615")));
  // Cast to unsigned, -1 has the same bits as 2^64 - 1; a comparison without a sign check would
  // call them equal.
  EXPECT_FALSE(json::equal(v("-1"), v("18446744073709551615")));
  EXPECT_TRUE(json::equal(v(R"({"a":[1,{"b":null}]})"), v(R"({"a":[1,{"b":null}]})")));
  EXPECT_FALSE(json::equal(v(R"({"a":[1]})"), v(R"({"a":[1.0]})")));
  EXPECT_FALSE(json::equal(v(R"({"a":1})"), v(R"({"a":1,"b":1})")));
}

TEST(Json, TypedFieldsNameTheProblem) {
  auto obj = *json::parse(R"({"s":"x","n":-1,"u":5,"f":1.0,"nul":null})");
  EXPECT_EQ(*json::required_string(obj, "s"), "x");
  EXPECT_EQ(json::required_string(obj, "missing").error().text(), "missing field `missing`");
  // -1 is still an integer to type_name(), so the text blames the sign through "expected" and says
  // "found an integer".
  EXPECT_EQ(json::required_u64(obj, "n").error().text(),
            "invalid type for `n`: expected a non-negative integer, found an integer");
  EXPECT_FALSE(json::required_i64(obj, "f"));  // 1.0 is not an integer
  EXPECT_EQ(*json::required_i64(obj, "n"), -1);
  EXPECT_EQ(*json::required_u64(obj, "u"), 5u);
  // Dereferencing the Result first shows that null and absent keys are successes holding an empty
  // optional. A present value of the wrong type, as with "u" below, is an error instead.
  EXPECT_FALSE(json::optional_string(obj, "nul")->has_value());
  EXPECT_FALSE(json::optional_string(obj, "absent")->has_value());
  EXPECT_FALSE(json::optional_string(obj, "u"));
}

TEST(Rfc3339, WritesUtcWithTheShortestExactFraction) {
  using namespace std::chrono;
  const rfc3339::TimePoint base = sys_days{2026y / 12 / 16} + 5h + 33min + 22s;
  struct Case {
    nanoseconds extra;
    const char* want;
  } cases[] = {
      {0ns, "2026-12-16T05:33:22+00:00"},
      {120ms, "2026-12-16T05:33:22.120+00:00"},
      {123456us, "2026-12-16T05:33:22.123456+00:00"},
      {1ns, "2026-12-16T05:33:22.000000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339::format(base + c.extra), c.want);
  // Times before 1970 have negative counts, so the day must be rounded down; rounding towards zero
  // would give 1970-01-01 and a negative time of day.
  EXPECT_EQ(rfc3339::format(sys_days{1969y / 12 / 31} + 23h + 59min + 59s),
            "1969-12-31T23:59:59+00:00");
}

TEST(Rfc3339, ReadsAnyOffsetAndRoundTrips) {
  // Three spellings of one instant: 06:33:22.5 minus one hour, 05:33:22.5 with lower-case "t" and
  // "z", and 23:03:22.5 plus six and a half hours, which crosses into the next day.
  auto a = rfc3339::parse("2026-12-16T06:33:22.5+01:00");
  auto b = rfc3339::parse("2026-12-16t05:33:22.500z");
  auto c = rfc3339::parse("2026-12-15T23:03:22.5-06:30");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  EXPECT_EQ(rfc3339::format(*a), "2026-12-16T05:33:22.500+00:00");
  auto now = rfc3339::now();
  // The round trip is exact because format() writes up to nine fraction digits, enough for a
  // nanosecond.
  EXPECT_EQ(*rfc3339::parse(rfc3339::format(now)), now);
  // These break separate rules: no time, a day missing from the calendar, hour 24, no offset, a
  // point without digits, an offset without its colon, and text after the end.
  for (const char* bad : {"2026-12-16", "2026-02-30T00:00:00Z", "2026-12-16T24:00:00Z",
                          "2026-12-16T05:33:22", "2026-12-16T05:33:22.Z",
                          "2026-12-16T05:33:22+0100", "2026-12-16T05:33:22Z trailing"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(rfc3339::parse(bad));
  }
}

TEST(Uuid, NewIdsAreVersion4HyphenatedLowerCase) {
  std::string id = uuid::new_v4();
  ASSERT_EQ(id.size(), 36u);
  // In hyphenated form, index 14 holds the version digit and index 19 the variant, whose top two
  // bits are 10, leaving 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  for (char ch : id) EXPECT_TRUE(ch == '-' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
  EXPECT_NE(id, uuid::new_v4());
  // The reader also takes 32 digits without hyphens and in upper case; writing the bytes back
  // gives the hyphenated lower-case form.
  auto bytes = uuid::parse("6F9619FF8B86D011B42D00C04FC964FF");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(uuid::hyphenated(*bytes), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  EXPECT_TRUE(uuid::parse(id));
  EXPECT_FALSE(uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964f"));
  EXPECT_FALSE(uuid::parse("6f9619ff+8b86-d011-b42d-00c04fc964ff"));
  EXPECT_FALSE(uuid::parse("../../etc/passwd-00000000000000000"));
}

TEST(Digest, Sha256AndStrictBase64) {
  EXPECT_EQ(digest::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe", "//4="}};
  // The last pair covers the top of the alphabet: FF FE splits into 63, 63 and 1110 padded to 56,
  // giving "//4=".
  for (const auto& c : cases) {
    EXPECT_EQ(digest::base64_encode(c.plain), c.encoded);
    EXPECT_EQ(*digest::base64_decode(c.encoded), c.plain);
  }
  // "Zh==" and "Zm9=" have valid characters and length but leave set bits that no output byte
  // holds; accepting them would give one value several encodings.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zm 9", "Zm9v\n", "Zg==Zg==",
                          "Zm-_", "=Zg="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(digest::base64_decode(bad));
  }
}

TEST(SetOnce, FirstValueWinsAcrossThreads) {
  SetOnce<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> winners{0};
  for (int i = 1; i <= 8; ++i)
    threads.emplace_back([&, i] { winners += cell.set(i) ? 1 : 0; });
  for (auto& t : threads) t.join();
  // Which thread wins is up to the scheduler, so the test checks the number of winners and later
  // compares against whatever value was stored.
  EXPECT_EQ(winners, 1);
  ASSERT_NE(cell.get(), nullptr);
  int first = *cell.get();
  EXPECT_FALSE(cell.set(99));
  // A filled cell keeps its value, so the 42 must not appear.
  EXPECT_EQ(cell.get_or_init([] { return 42; }), first);

  SetOnce<int> lazy;
  EXPECT_EQ(lazy.get_or_init([] { return 7; }), 7);
  // get_or_init() fills an empty cell just as set() does, so a later set() is refused.
  EXPECT_FALSE(lazy.set(8));
}

}  // namespace
}  // namespace zarn
