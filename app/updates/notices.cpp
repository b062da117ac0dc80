/*
 * Fetches a JSON feed of notices, keeps the entries that pass the checks and returns them with the
 * channel, platform and app version. A reply with status 200 that parse_feed accepts is stored as
 * received; otherwise the stored bytes go through the same parse_feed. parse_notice rebuilds an
 * entry field by field and fills in defaults, so fields it does not know are dropped. Settings and
 * cache folder sit in set-once cells. init() fills both and reports bad values, while without it
 * the settings are read on first use and no cache is used.
 */
#include "app/updates/notices.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "app/config/identity.hpp"
#include "shell/http_get.hpp"
#include "zarn-tools/base/rfc3339.hpp"
#include "zarn-tools/base/set_once.hpp"

namespace zarn::notices {
namespace fs = std::filesystem;
namespace {

// A static inside a function is built on first use, so the cell does not depend on the order in
// which globals are initialised.
SetOnce<NoticesSettings>& settings_cell() {
  static SetOnce<NoticesSettings> cell;
  return cell;
}
SetOnce<fs::path>& cache_cell() {
  static SetOnce<fs::path> cell;
  return cell;
}

// For the user and password only their presence is kept, because the callers refuse a URL that has
// either.
struct Url {
  std::string scheme, host;
  bool user = false, password = false;
};

// Leaves the parsing to libcurl. With flags of 0 it does not guess a scheme, so text without one
// gives nullopt.
std::optional<Url> parse_url(const std::string& text) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  // Frees the handle on each way out of the function.
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } guard{u};
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto get = [&](CURLUPart part) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    // Copied before curl_free, because libcurl allocated the text and it must be released with
    // that call.
    std::string s = out;
    curl_free(out);
    return s;
  };
  Url url;
  url.scheme = get(CURLUPART_SCHEME).value_or("");
  url.host = get(CURLUPART_HOST).value_or("");
  // Host names ignore case but the comparisons below do not. Only ASCII letters are changed, so
  // the result does not depend on the locale.
  for (auto& c : url.host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  url.user = get(CURLUPART_USER).has_value();
  url.password = get(CURLUPART_PASSWORD).has_value();
  return url;
}

// The character before the suffix must be a dot. If the domain were example.test (12 characters),
// "a.example.test" has a dot at 14 - 12 - 1 = 1 and passes, while "badexample.test" has a "d" at 2
// and fails.
bool under_domain(std::string_view host) {
  return host == kNoticeDomain ||
         (host.size() > kNoticeDomain.size() + 1 && host.ends_with(kNoticeDomain) &&
          host[host.size() - kNoticeDomain.size() - 1] == '.');
}

bool feed_url_ok(const std::string& text) {
  auto url = parse_url(text);
  if (!url || url->user || url->password) return false;
  if (url->scheme == "https") return under_domain(url->host);
  // Plain http is accepted only for this computer, by exact host; libcurl gives an IPv6 host with
  // its brackets.
  if (url->scheme == "http")
    return url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]";
  return false;
}

// From 1 to 64 lower-case ASCII letters, digits and hyphens, not starting with a hyphen.
bool id_ok(std::string_view s) {
  if (s.empty() || s.size() > 64 || s.front() == '-') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "¿Qué" is 4 although it
// takes 6 bytes.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// A time that ends in "Z" and reads as RFC 3339.
std::optional<rfc3339::TimePoint> utc_time(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.back() != 'Z') return std::nullopt;
  auto t = rfc3339::parse(s);
  if (!t) return std::nullopt;
  return *t;
}

// A key whose value is JSON null still counts as present, so "link": null fails its type check and
// does not get the default. The pointer is valid only while the object lives.
const json::Value* present(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing list means every allowed value. An empty list, or one with a single unknown entry, is
// refused as a whole.
std::optional<json::Ordered> string_list(const json::Value* v,
                                         std::initializer_list<std::string_view> allowed) {
  json::Ordered out = json::Ordered::array();
  if (v == nullptr) {
    for (auto a : allowed) out.push_back(std::string(a));
    return out;
  }
  if (!v->is_array() || v->empty()) return std::nullopt;
  for (const auto& item : *v) {
    if (!item.is_string()) return std::nullopt;
    bool ok = false;
    for (auto a : allowed) ok = ok || item.get_ref<const std::string&>() == a;
    if (!ok) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::string> read_capped(const fs::path& file, std::uint64_t max_bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  char buffer[8192];
  // The last, short read sets the fail state but still delivers bytes, hence the test of gcount:
  // 10000 bytes arrive as 8192 and then 1808. Checking the cap after each piece keeps a huge file
  // from being loaded whole.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    data.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (data.size() > max_bytes) return std::nullopt;
  }
  return data;
}

// Exactly three dot-separated numbers: "2.5.42" passes, "2.5" has too few parts.
bool version_ok(std::string_view s) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find('.', start);
    std::string_view part = s.substr(start, end == std::string_view::npos ? end : end - start);
    // An empty part catches "2..1" and a trailing dot. A lone "0" is fine, but "05" is not.
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    ++parts;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts == 3;
}

// Accepts one line of 1 to 300 characters, counted by scalar_count and not in bytes. Braces may
// only form {start} or {end}, and only in a notice with a maintenance window, which supplies those
// times.
bool text_ok(std::string_view text, bool maintenance) {
  const std::size_t n = scalar_count(text);
  if (n < 1 || n > 300) return false;
  if (text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos ||
      text.find("\u2028") != std::string_view::npos ||
      text.find("\u2029") != std::string_view::npos)
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '}') return false;  // a brace outside any placeholder
    if (text[i] != '{') continue;
    // Finds the next brace of either kind, so a second "{" before the "}" is refused. In "From
    // {start}" the brace opens at 5 and closes at 11, and the scan goes on after 11.
    const std::size_t close = text.find_first_of("{}", i + 1);
    if (close == std::string_view::npos || text[close] != '}') return false;
    const std::string_view placeholder = text.substr(i, close - i + 1);
    if (!maintenance || (placeholder != "{start}" && placeholder != "{end}")) return false;
    i = close;
  }
  return true;
}

bool link_ok(const std::string& text) {
  auto url = parse_url(text);
  if (!url || url->scheme != "https" || url->user || url->password || url->host.empty())
    return false;
  if (url->host == kNoticeDomain) return true;
  if (!url->host.ends_with(kNoticeDomain)) return false;
  const std::size_t label_end = url->host.size() - kNoticeDomain.size();
  // A label_end of 1 would be a bare dot before the domain, with no label.
  if (label_end < 2 || url->host[label_end - 1] != '.') return false;
  const std::string_view label(url->host.data(), label_end - 1);
  return label.find('.') == std::string_view::npos;
}

}  // namespace

// Collects the problems of all three settings before failing, so one message shows them together.
std::expected<NoticesSettings, std::string> NoticesSettings::from_lookup(
    const env::Lookup& lookup) {
  NoticesSettings s;
  std::vector<std::string> messages;
  auto raw = lookup("ZARN_NOTICES_URL");
  // Unset and blank are treated alike: both give the default URL.
  const std::string trimmed = raw ? std::string(env::trim_unicode_space(*raw)) : std::string();
  if (trimmed.empty()) {
    s.url = kDefaultNoticesUrl;
  } else if (feed_url_ok(trimmed)) {
    s.url = trimmed;
  } else {
    messages.push_back(fmt::format(
        "ZARN_NOTICES_URL must be an https URL on {} or a subdomain, or a loopback http URL (got "
        "\"{}\")",
        kNoticeDomain, trimmed));
  }
  auto timeout = env::read_setting(lookup, kTimeoutSetting);
  if (timeout) {
    s.timeout = std::chrono::seconds(*timeout);
  } else {
    messages.push_back(timeout.error());
  }
  auto max_bytes = env::read_setting(lookup, kMaxBytesSetting);
  if (max_bytes) {
    s.max_bytes = *max_bytes;
  } else {
    messages.push_back(max_bytes.error());
  }
  if (!messages.empty()) {
    std::string joined;
    for (const auto& m : messages) joined += (joined.empty() ? "" : "; ") + m;
    return std::unexpected(joined);
  }
  return s;
}

// The cells are filled only once the settings have passed, so a failed call leaves both untouched.
std::expected<void, std::string> init(const fs::path& app_data) {
  auto s = NoticesSettings::from_lookup(env::environment);
  if (!s) return std::unexpected(s.error());
  settings_cell().set(std::move(*s));
  cache_cell().set(app_data);
  return {};
}

const NoticesSettings& settings() {
  return settings_cell().get_or_init([] {
    auto s = NoticesSettings::from_lookup(env::environment);
    // There is no way to report an error here, so one bad value puts all the settings back to
    // their defaults, including those that were valid.
    return s ? *s : NoticesSettings{std::string(kDefaultNoticesUrl)};
  });
}

// One bad field refuses the whole notice, while a missing optional field gets its default, so a
// reader of the result finds every key set.
std::optional<json::Ordered> parse_notice(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  json::Ordered n = json::Ordered::object();

  const auto* id = present(entry, "id");
  if (id == nullptr || !id->is_string() || !id_ok(id->get_ref<const std::string&>()))
    return std::nullopt;
  n["id"] = id->get<std::string>();

  const auto* severity = present(entry, "severity");
  if (severity == nullptr || !severity->is_string()) return std::nullopt;
  const auto& sev = severity->get_ref<const std::string&>();
  if (sev != "critical" && sev != "warning" && sev != "info") return std::nullopt;
  n["severity"] = sev;

  const auto* from = present(entry, "showFrom");
  const auto* until = present(entry, "showUntil");
  if (from == nullptr || until == nullptr) return std::nullopt;
  auto from_t = utc_time(*from);
  if (!from_t) return std::nullopt;
  auto until_t = utc_time(*until);
  // The end must be later than the start; equal times are refused.
  if (!until_t || !(*until_t > *from_t)) return std::nullopt;
  n["showFrom"] = from->get<std::string>();
  n["showUntil"] = until->get<std::string>();

  // Remembered for the text check below, where it decides whether placeholders are allowed.
  bool has_maintenance = false;
  if (const auto* m = present(entry, "maintenance")) {
    if (!m->is_object()) return std::nullopt;
    const auto* starts = present(*m, "startsAt");
    const auto* ends = present(*m, "endsAt");
    if (starts == nullptr || ends == nullptr) return std::nullopt;
    auto s = utc_time(*starts);
    auto e = utc_time(*ends);
    if (!s || !e || !(*s < *e)) return std::nullopt;
    n["maintenance"] = {{"startsAt", starts->get<std::string>()},
                        {"endsAt", ends->get<std::string>()}};
    has_maintenance = true;
  } else {
    n["maintenance"] = nullptr;
  }

  if (const auto* d = present(entry, "dismissible")) {
    if (!d->is_boolean()) return std::nullopt;
    n["dismissible"] = d->get<bool>();
  } else {
    n["dismissible"] = true;
  }

  auto channels = string_list(present(entry, "channels"), {"production", "staging"});
  if (!channels) return std::nullopt;
  n["channels"] = std::move(*channels);
  auto platforms = string_list(present(entry, "platforms"), {"macos", "windows"});
  if (!platforms) return std::nullopt;
  n["platforms"] = std::move(*platforms);

  for (const char* key : {"minVersion", "maxVersion"}) {
    if (const auto* v = present(entry, key)) {
      if (!v->is_string() || !version_ok(v->get_ref<const std::string&>())) return std::nullopt;
      n[key] = v->get<std::string>();
    } else {
      n[key] = nullptr;
    }
  }

  if (const auto* a = present(entry, "audience")) {
    if (!a->is_string()) return std::nullopt;
    const auto& s = a->get_ref<const std::string&>();
    if (s != "all" && s != "signedIn" && s != "signedOut") return std::nullopt;
    n["audience"] = s;
  } else {
    n["audience"] = "all";
  }

  const auto* text = present(entry, "text");
  if (text == nullptr || !text->is_object()) return std::nullopt;
  json::Ordered texts = json::Ordered::object();
  // Other languages in the feed are ignored, but a bad text in one of these three refuses the
  // notice. English is required.
  for (const char* lang : {"en", "es", "zh"}) {
    const auto* t = present(*text, lang);
    if (t == nullptr) continue;
    if (!t->is_string() || !text_ok(t->get_ref<const std::string&>(), has_maintenance))
      return std::nullopt;
    texts[lang] = t->get<std::string>();
  }
  if (!texts.contains("en")) return std::nullopt;
  n["text"] = std::move(texts);

  if (const auto* link = present(entry, "link")) {
    if (!link->is_string() || !link_ok(link->get<std::string>())) return std::nullopt;
    n["link"] = link->get<std::string>();
  } else {
    n["link"] = nullptr;
  }
  return n;
}

// Returns nullopt when the feed itself is unusable, but an empty array when it holds no valid
// notice. fetch_notices relies on the difference: only nullopt sends it to the cache.
std::optional<json::Ordered> parse_feed(std::string_view bytes, std::uint64_t max_bytes) {
  if (bytes.size() > max_bytes) return std::nullopt;
  auto doc = json::parse(bytes, json::Duplicates::LastWins);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto* version = present(*doc, "version");
  if (version == nullptr || !version->is_number_integer() || version->get<std::int64_t>() != 1)
    return std::nullopt;
  const auto* list = present(*doc, "notices");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  json::Ordered out = json::Ordered::array();
  std::set<std::string> seen;
  for (const auto& entry : *list) {
    auto notice = parse_notice(entry);
    if (!notice) continue;
    // Only valid notices reach this point, so of several with the same id the first valid one
    // wins, and a malformed one does not use up the id.
    if (!seen.insert((*notice)["id"].get<std::string>()).second) continue;
    out.push_back(std::move(*notice));
  }
  return out;
}

// Writes a temporary file in the cache folder itself and renames it over the cache, so a reader
// sees the old bytes or the new ones, not a mixture. Failures are silent: the old cache stays.
void store(const fs::path& folder, std::string_view bytes) {
  // A temporary name of this write's own: fetches from start, focus and the
  // timer may overlap, and a shared name could be renamed over the cache
  // while another fetch is still writing into it.
  std::string tmp = (folder / (std::string(kCacheFile) + ".tmp-XXXXXX")).string();
  // mkstemp replaces the X characters inside tmp, so from here on tmp holds the real name.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return;
  std::size_t written = 0;
  bool ok = true;
  while (written < bytes.size()) {
    // A write may take only part of the bytes or be interrupted by a signal, so the loop continues
    // from what was written.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // close comes first in the condition so that it runs even after a failed write. It can itself
  // report a write error.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), (folder / kCacheFile).c_str()) != 0) ::unlink(tmp.c_str());
}

json::Ordered fetch_notices(const NoticesSettings& settings,
                            const std::optional<fs::path>& cache_dir, const std::string& ca_file) {
  std::optional<json::Ordered> list;
  shell::GetOptions options;
  options.timeout_ms = static_cast<std::uint64_t>(settings.timeout.count()) * 1000;
  // A redirect therefore counts as a status other than 200 and leads to the cache; only the
  // configured address, which passed feed_url_ok, is asked.
  options.follow_redirects = false;
  options.max_bytes = settings.max_bytes;
  options.ca_file = ca_file;
  auto reply = shell::http_get(settings.url, options);
  if (reply && reply->status == 200) {
    list = parse_feed(reply->body, settings.max_bytes);
    // Stored only after parsing succeeded, so a bad reply cannot replace a usable cache. The raw
    // bytes are kept and are checked again when read.
    if (list && cache_dir) store(*cache_dir, reply->body);
  }
  if (!list && cache_dir) {
    // The current limit applies to the cache too, so a file stored under a higher limit may now be
    // refused.
    if (auto cached = read_capped(*cache_dir / kCacheFile, settings.max_bytes))
      list = parse_feed(*cached, settings.max_bytes);
  }
  json::Ordered answer = json::Ordered::object();
  // Time windows, channels, platforms and versions are not applied to the list here; these values
  // travel with it.
  answer["channel"] = "production";
  answer["platform"] = "macos";
  answer["appVersion"] = std::string(context::kVersion);
  // With neither a usable reply nor a usable cache the list is empty, which the caller cannot tell
  // from a feed without notices.
  answer["notices"] = list ? std::move(*list) : json::Ordered::array();
  return answer;
}

json::Ordered fetch_notices() {
  // Null until init() has set the folder; the fetch then works without a cache.
  const fs::path* folder = cache_cell().get();
  return fetch_notices(settings(), folder ? std::optional<fs::path>(*folder) : std::nullopt);
}

}  // namespace zarn::notices
