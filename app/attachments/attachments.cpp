/*
 * Turns one picture's bytes into a private folder holding the original, a prepared copy, a
 * thumbnail and metadata, and reads such folders back. persist checks the input, gets the prepared
 * picture and thumbnail from the decoder, weighs all four files against the quotas and only then
 * writes. metadata.json appears last, and load reports a folder without it as not found. persist
 * does not take the gate itself: its quota check and its write belong together only while the
 * caller holds it.
 */
#include "app/attachments/attachments.hpp"

#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "app/attachments/image_codec.hpp"
#include "app/attachments/image_decoder.hpp"
#include "zarn-tools/base/digest.hpp"
#include "zarn-tools/base/set_once.hpp"
#include "zarn-tools/base/uuid.hpp"

namespace zarn::commands::attachments {
namespace fs = std::filesystem;

namespace {

SetOnce<std::uint8_t>& quality_cell() {
  static SetOnce<std::uint8_t> cell;
  return cell;
}

SetOnce<std::uint32_t>& retention_cell() {
  static SetOnce<std::uint32_t> cell;
  return cell;
}

// Sums stick at the maximum instead of wrapping to a small number that would pass a quota check.
// With b = 10, an a above max - 10 gives max.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// Needs four readable bytes from `at`. Each goes through unsigned char first, since a negative
// char would spread its sign over the upper bits. Bytes 00 00 01 02 give 258.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// Refuses a number too large for T instead of truncating it: a width of 4294967296 gives nothing,
// where a bare cast would give 0.
template <class T>
std::optional<T> unsigned_field(const json::Value& v) {
  auto n = json::as_u64(v);
  if (!n || *n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*n);
}

// The slots follow the order of kKeys. Slot 6, the filename, may be a null pointer; the caller
// must have filled the other eight.
std::optional<Record> record_from_values(const json::Value* const values[9]) {
  Record r;
  for (int i : {0, 1, 2, 7})
    if (!values[i]->is_string()) return std::nullopt;
  r.id = values[0]->get<std::string>();
  r.session_id = values[1]->get<std::string>();
  r.mime = values[2]->get<std::string>();
  auto width = unsigned_field<std::uint32_t>(*values[3]);
  auto height = unsigned_field<std::uint32_t>(*values[4]);
  auto size = unsigned_field<std::uint64_t>(*values[5]);
  auto created = json::as_i64(*values[8]);
  if (!width || !height || !size || !created) return std::nullopt;
  r.width = *width;
  r.height = *height;
  r.byte_size = *size;
  if (values[6] != nullptr && !values[6]->is_null()) {
    if (!values[6]->is_string()) return std::nullopt;
    r.filename = values[6]->get<std::string>();
  }
  r.sha256 = values[7]->get<std::string>();
  r.created_at = *created;
  return r;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The account and session totals of the quota walk; load failures of a
// folder count it for the account only.
Coded<std::pair<std::uint64_t, std::uint64_t>> stored_totals(const fs::path& account_dir,
                                                             std::string_view session_id) {
  std::uint64_t account = 0, session = 0;
  std::error_code ec;
  // Before an account's first import there is no folder to walk, so both totals are zero.
  if (!fs::exists(account_dir, ec) || ec) return std::pair{account, session};
  fs::directory_iterator it(account_dir, ec);
  if (ec) return io_error();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_error();
    // symlink_status does not follow links, so a link to a folder elsewhere is neither entered nor
    // counted.
    auto status = it->symlink_status(ec);
    if (ec) return io_error();
    if (!fs::is_directory(status)) continue;
    auto bytes = directory_bytes(it->path());
    if (!bytes) return std::unexpected(bytes.error());
    account = add_saturating(account, *bytes);
    auto loaded = load(account_dir, it->path().filename().string());
    if (loaded && loaded->session_id == session_id) session = add_saturating(session, *bytes);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check. Without this test a partial total would pass for the whole.
  if (ec) return io_error();
  return std::pair{account, session};
}

}  // namespace

json::Ordered Record::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["sessionId"] = session_id;
  o["mime"] = mime;
  o["width"] = width;
  o["height"] = height;
  o["byteSize"] = byte_size;
  o["filename"] = filename ? json::Ordered(*filename) : json::Ordered(nullptr);
  o["sha256"] = sha256;
  o["createdAt"] = created_at;
  return o;
}

std::optional<Record> Record::from_json_text(std::string_view text) {
  auto parsed = json::parse(text, json::Duplicates::Refuse);
  if (!parsed) return std::nullopt;
  const json::Value& v = *parsed;
  static constexpr const char* kKeys[9] = {"id",       "sessionId", "mime",   "width",    "height",
                                           "byteSize", "filename",  "sha256", "createdAt"};
  const json::Value* values[9] = {};
  if (v.is_array()) {
    // Elements after the ninth are ignored.
    if (v.size() < 9) return std::nullopt;
    for (int i = 0; i < 9; ++i) values[i] = &v[static_cast<std::size_t>(i)];
  } else if (v.is_object()) {
    for (int i = 0; i < 9; ++i) {
      auto found = v.find(kKeys[i]);
      if (found == v.end()) {
        // Only the filename may be absent. Its slot stays null, which record_from_values reads
        // like a JSON null.
        if (i != 6) return std::nullopt;
        continue;
      }
      values[i] = &*found;
    }
  } else {
    return std::nullopt;
  }
  return record_from_values(values);
}

json::Ordered ImageAttachment::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["mime"] = mime;
  o["width"] = width;
  o["height"] = height;
  o["byteSize"] = byte_size;
  o["filename"] = filename ? json::Ordered(*filename) : json::Ordered(nullptr);
  o["thumbnailDataUrl"] = thumbnail_data_url;
  return o;
}

// Both settings are read before either cell is set, so a bad retention value leaves the quality
// unset too.
std::expected<void, std::string> init_settings() {
  auto quality = env::read_setting(env::environment, kJpegQualitySetting);
  if (!quality) return std::unexpected(quality.error());
  auto retention = env::read_setting(env::environment, kRetentionDaysSetting);
  if (!retention) return std::unexpected(retention.error());
  quality_cell().set(static_cast<std::uint8_t>(*quality));
  retention_cell().set(*retention);
  return {};
}

std::uint8_t jpeg_quality() {
  return quality_cell().get_or_init(
      [] { return static_cast<std::uint8_t>(env::read_or_default(kJpegQualitySetting)); });
}

std::int64_t retention_ms() {
  auto days =
      retention_cell().get_or_init([] { return env::read_or_default(kRetentionDaysSetting); });
  // Widened before multiplying: the default 30 days is already 2,592,000,000 ms, beyond a signed
  // 32-bit integer.
  return static_cast<std::int64_t>(days) * 86400000;
}

std::mutex& gate() {
  static std::mutex m;
  return m;
}

namespace {
std::atomic<std::size_t> g_gate_waiters{0};
}  // namespace

// The count goes up before the lock is tried and down once it is held, so a thread that finds the
// gate free is counted for a moment too. The returned lock releases the gate when destroyed. The
// mutex is not recursive: a thread already holding the gate must not call this.
std::unique_lock<std::mutex> wait_for_gate() {
  g_gate_waiters.fetch_add(1);
  std::unique_lock held(gate());
  g_gate_waiters.fetch_sub(1);
  return held;
}

std::size_t gate_waiters() { return g_gate_waiters.load(); }

// Callers lock the set's own mutex around each use of `folders`; the static only makes its
// creation thread-safe.
ActiveFiles& active_files() {
  static ActiveFiles set;
  return set;
}

std::string sha256_hex(std::string_view bytes) { return digest::sha256_hex(bytes); }

// Copies segment by segment up to the first scan header or end marker, leaving out the dropped
// kinds. From that marker on the rest is copied as it stands, because entropy-coded data has no
// length to step over.
std::optional<std::string> strip_jpeg(std::string_view b) {
  if (b.size() < 4 || static_cast<unsigned char>(b[0]) != 0xFF ||
      static_cast<unsigned char>(b[1]) != 0xD8)
    return std::nullopt;
  std::string out = "\xFF\xD8";
  std::size_t p = 2;
  const std::size_t end = b.size();
  while (true) {
    if (end - p < 2) return std::nullopt;
    if (static_cast<unsigned char>(b[p]) != 0xFF) return std::nullopt;
    unsigned m = static_cast<unsigned char>(b[p + 1]);
    if (m == 0xFF) {
      // A marker may be preceded by extra FF fill bytes. Stepping one byte lets FF FF FE be read
      // as marker FE, and the fill is not copied.
      p += 1;
    } else if (m == 0x00) {
      // Not a marker: data outside a scan, which the decoder skips as
      // stray bytes. Copying around it cannot follow the decoder's reading,
      // so such a stream is re-encoded instead.
      return std::nullopt;
    } else if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      // These markers stand alone, with no length field after them.
      out.append(b.substr(p, 2));
      p += 2;
    } else if (m == 0xD9 || m == 0xDA) {
      out.append(b.substr(p));
      return out;
    } else {
      if (p + 4 > end) return std::nullopt;
      // The length counts its own two bytes but not the marker. A comment holding "hello" has
      // length 7 and takes 9 bytes in the stream, so p moves by 2 + 7.
      std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(b[p + 2])) << 8) |
                           static_cast<unsigned char>(b[p + 3]);
      if (length < 2 || p + 2 + length > end) return std::nullopt;
      // Drops APP1, APP3 to APP13, APP15 and comments. APP0, APP2 and APP14 stay because they can
      // carry JFIF data, the ICC profile and Adobe's colour transform, which affect how the pixels
      // are shown.
      bool drop = m == 0xE1 || (m >= 0xE3 && m <= 0xED) || m == 0xEF || m == 0xFE;
      if (!drop) out.append(b.substr(p, 2 + length));
      p += 2 + length;
    }
    if (end - p < 2) return std::nullopt;
  }
}

std::optional<std::string> strip_png(std::string_view b) {
  if (codec::sniff(b) != codec::Format::Png) return std::nullopt;
  std::string out(b.substr(0, 8));
  std::size_t p = 8;
  // Twelve bytes are the smallest chunk: length, type and CRC around no data. Each chunk is
  // checked against what is left before p moves, so the subtraction does not wrap.
  while (b.size() - p >= 12) {
    // Held in 64 bits so that adding 12 cannot overflow: a declared length of 0xFFFFFFFF becomes
    // 4294967307 and fails the bounds check.
    std::uint64_t length = be32(b, p);
    std::uint64_t chunk = length + 12;
    if (chunk > b.size() - p) return std::nullopt;
    std::string_view type = b.substr(p + 4, 4);
    bool drop =
        type == "eXIf" || type == "tEXt" || type == "iTXt" || type == "zTXt" || type == "tIME";
    // Kept chunks are copied with their CRC, which is not verified here.
    if (!drop) out.append(b.substr(p, chunk));
    p += chunk;
  }
  // One to eleven leftover bytes cannot form a chunk, so the copy is refused. A bare signature
  // leaves none and passes.
  if (p != b.size()) return std::nullopt;
  return out;
}

// Counts characters by their lead bytes, so the 255 limit does not split a multi-byte character.
// Dropped control characters do not use up the limit.
std::string clean_filename(std::string_view name) {
  std::string out;
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < name.size() && kept < 255) {
    auto lead = static_cast<unsigned char>(name[i]);
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the name is taken as a single byte, which keeps the reads
    // below in bounds.
    if (i + len > name.size()) len = 1;
    std::uint32_t cp = lead;
    // Only two-byte forms need decoding, since the control range ends at 159: C2 85 gives 133 and
    // is dropped, C3 A9 gives 233 and stays. Longer forms keep their lead byte, at least 224, as
    // the value.
    if (len == 2) cp = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(name[i + 1]) & 0x3Fu);
    bool control = cp <= 31 || (cp >= 127 && cp <= 159);
    if (!control) {
      out.append(name.substr(i, len));
      ++kept;
    }
    i += len;
  }
  return out;
}

Coded<void> private_dir(const fs::path& path) {
  // chmod sets the exact mode whatever the umask, and also on a folder that already existed.
  if (::chmod(path.c_str(), 0700) != 0) return io_error();
  return {};
}

Coded<void> private_write(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return io_error();
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than asked, so the loop continues from where it stopped; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return io_error();
    }
    done += static_cast<std::size_t>(n);
  }
  // The mode given to open applies only to a file it creates, and the umask can narrow it. This
  // sets it on an existing file too.
  bool ok = ::fchmod(fd, 0600) == 0;
  // close comes first in the expression so that the descriptor is released even when fchmod
  // failed. Its own failure counts as well, since it can report a late write error.
  ok = ::close(fd) == 0 && ok;
  if (!ok) return io_error();
  return {};
}

Coded<std::filesystem::path> attachment_dir(const fs::path& account_dir, std::string_view id) {
  auto parsed = uuid::parse(id);
  // Formatting the parsed value again and comparing it with the input turns away upper case,
  // braces and text such as "../x", so an id has one spelling and cannot lead out of the account
  // folder.
  if (!parsed || uuid::hyphenated(*parsed) != id) return std::unexpected(std::string(kNotFound));
  return account_dir / std::string(id);
}

// A metadata file that cannot be opened means not found, while one that opens but does not parse
// is a storage failure.
Coded<Record> load(const fs::path& account_dir, std::string_view id) {
  auto dir = attachment_dir(account_dir, id);
  if (!dir) return std::unexpected(dir.error());
  auto text = read_file(*dir / "metadata.json");
  if (!text) return std::unexpected(std::string(kNotFound));
  auto record = Record::from_json_text(*text);
  if (!record) return io_error();
  // The id inside must match the folder's name, so a renamed or copied folder does not pass for
  // another attachment.
  if (record->id != id) return std::unexpected(std::string(kNotFound));
  return *record;
}

Coded<ImageAttachment> descriptor(const fs::path& account_dir, const Record& record) {
  auto dir = attachment_dir(account_dir, record.id);
  if (!dir) return std::unexpected(dir.error());
  auto thumbnail = read_file(*dir / "thumbnail.png");
  // metadata.json is written after the thumbnail, so a record without one points to a damaged
  // folder, not an unknown id.
  if (!thumbnail) return io_error();
  return ImageAttachment{record.id,
                         record.mime,
                         record.width,
                         record.height,
                         record.byte_size,
                         record.filename,
                         "data:image/png;base64," + digest::base64_encode(*thumbnail)};
}

Coded<std::uint64_t> directory_bytes(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return io_error();
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_error();
    auto status = it->symlink_status(ec);
    if (ec) return io_error();
    if (!fs::is_regular_file(status)) continue;
    // This is the file's length, not its disk blocks: a sparse file counts in full.
    auto size = it->file_size(ec);
    if (ec) return io_error();
    total = add_saturating(total, size);
  }
  if (ec) return io_error();
  return total;
}

Coded<Record> persist(const fs::path& account_dir, std::string_view session_id,
                      std::string_view bytes, const std::optional<std::string>& filename) {
  // Exactly kMaxSourceBytes is still accepted.
  if (bytes.size() > kMaxSourceBytes) return std::unexpected("source_too_large");
  auto format = codec::sniff(bytes);
  if (!format) return std::unexpected("unsupported_image");
  // The quick answer from the header and the stream's structure; the
  // decoding itself runs in a child the kernel bounds.
  if (auto refusal = codec::refusal_before_decoding(bytes, *format))
    return std::unexpected(*refusal);
  auto decoded = decoder::decode(bytes, jpeg_quality(), decoder::default_limits());
  if (!decoded) return std::unexpected(decoded.error());
  const codec::Prepared* prepared = &decoded->prepared;
  const std::string* thumbnail = &decoded->thumbnail_png;

  Record record;
  record.id = uuid::new_v4();
  record.session_id = std::string(session_id);
  record.mime = prepared->mime;
  record.width = prepared->width;
  record.height = prepared->height;
  // Size, hash and dimensions describe the prepared copy, not the bytes received.
  record.byte_size = prepared->bytes.size();
  if (filename) record.filename = clean_filename(*filename);
  record.sha256 = sha256_hex(prepared->bytes);
  record.created_at = now_ms();
  std::string metadata = json::dump(record.to_json());

  // Counts all four files to be written. A 3,000,000-byte source, 1,000,000 prepared, 50,000 of
  // thumbnail and 400 of metadata project 4,050,400; with 100,900,000 stored for the session that
  // makes 104,950,400, over its quota of 104,857,600.
  std::uint64_t projected = add_saturating(add_saturating(bytes.size(), prepared->bytes.size()),
                                           add_saturating(thumbnail->size(), metadata.size()));
  auto totals = stored_totals(account_dir, session_id);
  if (!totals) return std::unexpected(totals.error());
  // The session is checked first, so its code wins when both quotas are exceeded. Landing exactly
  // on a quota is allowed.
  if (add_saturating(projected, totals->second) > kSessionQuotaBytes)
    return std::unexpected("attachment_session_quota");
  if (add_saturating(projected, totals->first) > kAccountQuotaBytes)
    return std::unexpected("attachment_account_quota");

  std::error_code ec;
  fs::create_directories(account_dir, ec);
  if (ec) return io_error();
  if (auto r = private_dir(account_dir); !r) return std::unexpected(r.error());
  auto dir = attachment_dir(account_dir, record.id);
  if (!dir) return std::unexpected(dir.error());
  // mkdir fails if the folder exists, so an earlier attachment is not overwritten and the cleanup
  // below removes only a folder this call made.
  if (::mkdir(dir->c_str(), 0700) != 0) return io_error();
  // Run at once as a lambda so that each failing step returns to the single cleanup below.
  auto written = [&]() -> Coded<void> {
    if (auto r = private_dir(*dir); !r) return r;
    if (auto r = private_write(*dir / "original", bytes); !r) return r;
    if (auto r = private_write(*dir / "prepared", prepared->bytes); !r) return r;
    if (auto r = private_write(*dir / "thumbnail.png", *thumbnail); !r) return r;
    if (auto r = private_write(*dir / "metadata.tmp", metadata); !r) return r;
    // A rename within one folder is atomic: a reader finds either no metadata.json or the complete
    // one.
    if (::rename((*dir / "metadata.tmp").c_str(), (*dir / "metadata.json").c_str()) != 0)
      return io_error();
    return {};
  }();
  if (!written) {
    // The result of the removal is not looked at, so the caller gets the error that stopped the
    // write.
    fs::remove_all(*dir, ec);
    return std::unexpected(written.error());
  }
  return record;
}

}  // namespace zarn::commands::attachments
