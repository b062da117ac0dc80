/*
 * Pins the URL and host checks mostly with tables, each row naming an input and the exact result.
 * The tables cover address ranges, hosts in disguised forms, redirect targets and probe hosts, and
 * need no network. The tests of validate_url hand it a TestNetwork with names filled in by the
 * test, so the outcome does not depend on the system resolver. Refusal reasons are compared as
 * whole texts, so a reworded message has to be changed here as well.
 */
#include "app/knowledge/url_checks.hpp"

#include <gtest/gtest.h>

#include "app/knowledge/testing/test_network.hpp"

namespace zarn::web_fetch {
namespace {

IpAddress ip(std::string_view text) {
  auto parsed = literal_ip(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(IpAddress{});
}

// An address and whether is_blocked_ip must refuse it.
struct AddressCase {
  std::string_view address;
  bool blocked;
};

constexpr AddressCase kAddresses[] = {
    {"127.0.0.1", true},
    {"10.1.2.3", true},
    {"172.16.0.1", true},
    {"172.31.255.255", true},
    {"192.168.1.1", true},
    {"169.254.169.254", true},
    {"100.64.0.1", true},
    {"100.127.255.255", true},
    {"192.0.0.8", true},
    {"224.0.0.1", true},
    {"240.0.0.1", true},
    {"255.255.255.255", true},
    {"0.0.0.0", true},
    {"172.32.0.1", false},
    {"100.128.0.1", false},
    {"192.0.1.1", false},
    {"203.0.113.5", false},
    {"223.255.255.255", false},
    {"::1", true},
    {"::", true},
    {"fe80::1", true},
    {"febf::1", true},
    {"fc00::1", true},
    {"fd12::1", true},
    {"ff02::1", true},
    {"fe7f::1", false},
    {"2001:db8::1", false},
    {"::ffff:127.0.0.1", true},
    {"::127.0.0.1", true},
    {"64:ff9b::a00:1", true},
    {"2002:c0a8:0101::", true},
    {"::ffff:203.0.113.5", false},
    {"2002:cb00:7105::", false},
};

TEST(UrlChecks, BlocksEveryNonPublicRange) {
  for (const auto& c : kAddresses) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_blocked_ip(ip(c.address)), c.blocked);
  }
}

// Hosts are judged as a browser reads them: numeric, look-alike and
// internationalised forms as what they name, and numbers that are no IPv4
// address by the URL standard as no URL at all ("Invalid URL." is what the
// tools answer for a URL that does not parse).
struct UrlCase {
  // No reason means the URL must pass the static check; kInvalid means it must not parse at all.
  std::string_view name, url;
  std::optional<std::string_view> reason;
  std::string_view host = {};  // checked when given
};

// Only a marker within this table: parse_url reports such a URL by returning nothing, and no
// function tested here produces this text.
constexpr std::string_view kInvalid = "Invalid URL.";

// In the numeric rows 2130706433 is 0x7F000001, and 0177 is octal for 127. With fewer than four
// parts the last one fills the remaining bytes: in 192.11010305 the second part is 0xA80101,
// giving 168.1.1. Among the invalid rows, 08 starts like an octal number but 8 is no octal digit,
// and 0x100000000 is one more than 32 bits can hold.
const UrlCase kUrls[] = {
    {"decimal", "http://2130706433/", "127.0.0.1 is a local or internal address"},
    {"octal", "http://0177.0.0.1/", "127.0.0.1 is a local or internal address"},
    {"hex_short", "http://0x7f.1/", "127.0.0.1 is a local or internal address"},
    {"hex_parts", "http://0xa.0x0.0x0.0x1/", "10.0.0.1 is a local or internal address"},
    {"mixed_two_parts", "http://192.11010305/", "192.168.1.1 is a local or internal address"},
    {"v4_trailing_dot", "http://127.0.0.1./", "127.0.0.1 is a local or internal address"},
    {"percent_encoded_v4", "http://%31%32%37.0.0.1/", "127.0.0.1 is a local or internal address"},
    {"fullwidth_v4", "http://\uFF11\uFF12\uFF17\uFF0E\uFF10\uFF0E\uFF10\uFF0E\uFF11/",
     "127.0.0.1 is a local or internal address"},
    {"ideographic_dots", "http://127\u30020\u30020\u30021/",
     "127.0.0.1 is a local or internal address"},
    {"tab_inside_host", "http://127.0.\t0.1/", "127.0.0.1 is a local or internal address"},
    {"v6_loopback", "http://[::1]:8080/x", "::1 is a local or internal address"},
    {"v6_mapped", "http://[::ffff:7f00:1]/", "::ffff:127.0.0.1 is a local or internal address"},
    {"localhost_upper_dot", "http://LOCALHOST./", "localhost is a local or internal host name"},
    {"localhost_soft_hyphen", "http://local\u00ADhost/",
     "localhost is a local or internal host name"},
    {"localhost_fullwidth", "http://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54/",
     "localhost is a local or internal host name"},
    {"localhost_percent_encoded", "http://local%68ost/",
     "localhost is a local or internal host name"},
    {"dot_local", "https://printer.local/", "printer.local is a local or internal host name"},
    {"home_arpa", "https://nas.home.arpa/", "nas.home.arpa is a local or internal host name"},
    {"metadata", "http://metadata/computeMetadata", "metadata is a local or internal host name"},
    // A backslash ends the authority: what stands before it is the host.
    {"backslash_before_at", "http://127.0.0.1\\@203.0.113.5/",
     "127.0.0.1 is a local or internal address"},
    {"userinfo_then_host", "http://203.0.113.5@127.0.0.1/",
     "127.0.0.1 is a local or internal address"},
    {"no_slashes", "http:127.0.0.1/", "127.0.0.1 is a local or internal address"},
    {"backslashes_for_slashes", "http:\\\\127.0.0.1\\x",
     "127.0.0.1 is a local or internal address"},
    {"ftp", "ftp://example.com/file", "the ftp:// scheme is not allowed"},
    {"file", "file:///etc/passwd", "the file:// scheme is not allowed"},
    {"ws", "ws://example.com/", "the ws:// scheme is not allowed"},
    {"localhost_prefix_only", "https://localhost.example.com/", std::nullopt},
    {"public_v4", "http://203.0.113.5/", std::nullopt, "203.0.113.5"},
    {"public_name", "https://www.example.com/", std::nullopt, "www.example.com"},
    {"idn", "http://b\u00FCcher.example/", std::nullopt, "xn--bcher-kva.example"},
    {"idn_upper", "http://B\u00DCCHER.example/", std::nullopt, "xn--bcher-kva.example"},
    {"idn_sharp_s_kept", "http://stra\u00DFe.example/", std::nullopt, "xn--strae-oqa.example"},
    {"v4_part_past_255", "http://256.0.0.1/", kInvalid},
    {"octal_with_8", "http://08.0.0.1/", kInvalid},
    {"five_parts", "http://127.0.0.1.5/", kInvalid},
    {"hex_past_32_bits", "http://0x100000000/", kInvalid},
    {"empty_part", "http://1..2/", kInvalid},
    {"zone_id", "http://[fe80::1%25en0]/", kInvalid},
    {"v6_unclosed", "http://[::1/", kInvalid},
    {"space_in_host", "http://exa mple.test/", kInvalid},
    {"percent_in_host", "http://a%25b.test/", kInvalid},
    {"bad_punycode", "http://xn--a.example/", kInvalid},
    {"port_too_big", "http://example.test:65536/", kInvalid},
    {"empty_host", "http://:80/", kInvalid},
};

TEST(UrlChecks, StaticCheckJudgesHostsAsABrowserReadsThem) {
  for (const auto& c : kUrls) {
    SCOPED_TRACE(c.name);
    auto url = parse_url(c.url);
    // An absent reason never equals the marker, so rows expected to pass go on to the checks
    // below.
    if (c.reason == kInvalid) {
      // The host is read only when the expectation fails, which is exactly when url has a value.
      EXPECT_FALSE(url.has_value()) << url->host;
      continue;
    }
    ASSERT_TRUE(url.has_value());
    // The expected view is turned into an owned string to match the return type of
    // check_url_static.
    EXPECT_EQ(check_url_static(*url),
              c.reason ? std::optional<std::string>(*c.reason) : std::nullopt);
    // Shows what the parser made of the host, for example the xn-- form of an internationalised
    // name.
    if (!c.host.empty()) EXPECT_EQ(url->host, c.host);
  }
}

// Redirect targets are resolved against the page that sent them.
TEST(UrlChecks, RedirectTargetsAreJudgedWhereTheyLead) {
  // The base has a last path segment and a query, so the table can show which of them a reference
  // replaces and which it keeps.
  const auto base = *parse_url("http://www.example.test/a/b?q");
  struct Case {
    std::string_view location, url;
  };
  const Case cases[] = {
      {"\\\\127.0.0.1/x", "http://127.0.0.1/x"},
      {"/\\127.0.0.1/x", "http://127.0.0.1/x"},
      {"https:127.0.0.1/", "https://127.0.0.1/"},
      {"http:c", "http://www.example.test/a/c"},  // same scheme: a relative path
      {"//other.example.test", "http://other.example.test/"},
      {"../c/./d/%2e%2E/e#top", "http://www.example.test/c/e#top"},
      {"?x=\u00E4 'y'", "http://www.example.test/a/b?x=%C3%A4%20%27y%27"},
      {"", "http://www.example.test/a/b?q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto got = join_url(base, c.location);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text, c.url);
  }
  // The joined URL, not the reference, is what gets judged: the text of this reference has no
  // scheme, yet its target is refused.
  EXPECT_EQ(check_url_static(*join_url(base, "\\\\127.0.0.1/x")),
            "127.0.0.1 is a local or internal address");
  // 256 does not fit an IPv4 part, so joining fails and there is no URL to judge.
  EXPECT_FALSE(join_url(base, "//256.1.1.1/"));
}

// Calls literal_ip without parse_url in front, so the host arrives exactly as written and not
// already in dotted form.
TEST(UrlChecks, ReadsNumericFormsItselfWhereTheParserDoesNot) {
  EXPECT_EQ(literal_ip("0x7f.1")->text(), "127.0.0.1");
  // The leading 0 makes this octal: 17700000001 is 0x7F000001.
  EXPECT_EQ(literal_ip("017700000001")->text(), "127.0.0.1");
  EXPECT_EQ(literal_ip("3232235777")->text(), "192.168.1.1");
  EXPECT_EQ(literal_ip("[::1]")->text(), "::1");
  EXPECT_FALSE(literal_ip("1.2.3.4.5"));
  EXPECT_FALSE(literal_ip("256.1.1.1"));
  EXPECT_FALSE(literal_ip("0x100000000"));
  // Refused for its zone id; the same address without "%en0" is readable.
  EXPECT_FALSE(literal_ip("fe80::1%en0"));
  EXPECT_FALSE(literal_ip("example.com"));
}

TEST(UrlChecks, ResolvedAddressesRefuseOnAnyBlockedOne) {
  // The public address comes first, so the check has to look past it, and the reason must name the
  // second one.
  std::vector<SocketAddress> mixed = {{ip("203.0.113.5"), 443}, {ip("10.0.0.7"), 443}};
  EXPECT_EQ(check_resolved("mixed.example", mixed),
            "mixed.example resolves to a local or internal address (10.0.0.7)");
  EXPECT_EQ(check_resolved("none.example", {}), "none.example did not resolve to any address");
  EXPECT_EQ(check_resolved("ok.example", {{ip("203.0.113.5"), 80}}), std::nullopt);
}

TEST(UrlChecks, ValidateResolvesOnceAndPinsWhatPassed) {
  testing::TestNetwork net;
  // One address of each family; both must come back pinned.
  net.names["public.example"] = {ip("203.0.113.5"), ip("2001:db8::5")};
  net.names["sneaky.example"] = {ip("203.0.113.5"), ip("192.168.0.4")};

  auto ok = validate_url(*parse_url("https://public.example/page"), net);
  // Two levels to open: the variant must hold the passed alternative, and the optional inside it
  // must hold a value. The pointer reaches into ok, which therefore has to stay alive.
  auto* pinned = std::get_if<std::optional<Pinned>>(&ok);
  ASSERT_TRUE(pinned && pinned->has_value());
  EXPECT_EQ((*pinned)->host, "public.example");
  ASSERT_EQ((*pinned)->addresses.size(), 2u);
  // The URL names no port, so this 443 comes from the https default that validate_url passed to
  // the lookup.
  EXPECT_EQ((*pinned)->addresses[0].port, 443);

  auto bad = validate_url(*parse_url("http://sneaky.example/"), net);
  ASSERT_TRUE(std::holds_alternative<Refused>(bad));
  EXPECT_EQ(std::get<Refused>(bad).reason,
            "sneaky.example resolves to a local or internal address (192.168.0.4)");

  // This name was not entered in the network, so the lookup itself fails, and the reason carries
  // the resolver's error text.
  auto unknown = validate_url(*parse_url("http://nowhere.example/"), net);
  ASSERT_TRUE(std::holds_alternative<Refused>(unknown));
  EXPECT_EQ(std::get<Refused>(unknown).reason,
            "could not resolve nowhere.example: Name or service not known");

  // A literal public address is judged statically; nothing to pin.
  auto literal = validate_url(*parse_url("http://203.0.113.9:8080/"), net);
  ASSERT_TRUE(std::holds_alternative<std::optional<Pinned>>(literal));
  // Passed but empty: the variant holds the optional, and the optional holds no value.
  EXPECT_FALSE(std::get<std::optional<Pinned>>(literal).has_value());
}

TEST(UrlChecks, ProbeHostIsAPlainNameOrAddress) {
  struct Case {
    std::string_view input;
    std::string_view want;  // the host, or the reason
    bool ok;
  };
  // The accepted rows show what is trimmed and what is kept: outer spaces and trailing dots go,
  // brackets stay. The long label is over label_ok's limit of 63 although the whole host is within
  // 253. The row with "\0" gives its length explicitly, because a plain literal would end at "::"
  // and be accepted as an address.
  const Case cases[] = {
      {"  www.example.com.. ", "www.example.com", true},
      {"my_host.example", "my_host.example", true},
      {"192.0.2.1", "192.0.2.1", true},
      {"[2001:db8::1]", "[2001:db8::1]", true},
      {"127.0.0.1", "127.0.0.1", true},  // the probes may test local addresses
      {"-c", "not a valid host name (letters, digits, '-' and '.' only)", false},
      {"a..b", "not a valid host name (letters, digits, '-' and '.' only)", false},
      {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com"),
       "not a valid host name (letters, digits, '-' and '.' only)", false},
      {"fe80::1%en0", "not a valid IP address or host name", false},
      {"[example.com]", "not a valid IP address or host name", false},
      {"", "host must be 1-253 characters", false},
      {std::string_view("::\0/etc", 8), "not a valid IP address or host name", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = validate_probe_host(c.input);
    if (c.ok) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), c.want);
    } else {
      ASSERT_TRUE(std::holds_alternative<Refused>(got));
      EXPECT_EQ(std::get<Refused>(got).reason, c.want);
    }
  }
  // One character over the limit of 253. As a single label it is too long as well, but the length
  // of the whole host is tested first and decides the message.
  auto long_name = validate_probe_host(std::string(254, 'a'));
  ASSERT_TRUE(std::holds_alternative<Refused>(long_name));
  EXPECT_EQ(std::get<Refused>(long_name).reason, "host must be 1-253 characters");
}

}  // namespace
}  // namespace zarn::web_fetch
