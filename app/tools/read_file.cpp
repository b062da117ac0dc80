/*
 * Turns the path in a tool call into shown text, a refusal, a request for approval or an error
 * result. The read policy is asked afresh at each entry point, so the answer follows the file
 * system at that moment. For a file behind approval, prepare_approval records the resolved path as
 * a mark, and execute reads only if the mark equals the path it resolves itself. Reading then caps
 * the bytes, decodes, cuts the lines and redacts, in that order.
 */
#include "app/tools/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

#include "zarn-tools/base/set_once.hpp"
#include "zarn-tools/contract/user_file.hpp"
#include "zarn-tools/masking/redact.hpp"
#include "zarn-tools/policy/read/read_policy.hpp"
#include "zarn-tools/text/sizefmt.hpp"
#include "zarn-tools/text/text.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::read_file {
namespace {

namespace rp = tools::read_policy;
using tools::text_norm::append_utf8;

SetOnce<std::uint32_t>& cap_cell() {
  static SetOnce<std::uint32_t> cell;
  return cell;
}

// A non-object input, a missing "path" and a non-string one all come back as the empty string,
// left for the policy to judge.
std::string input_path(const json::Value& input) {
  if (!input.is_object()) return {};
  auto it = input.find("path");
  return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

rp::FileReadClass classify(const json::Value& input, bool windows) {
  return rp::classify_file_read(input_path(input), windows, rp::ReadEnv::from_process());
}

// The question about a file with other names says so: the user may know
// the name asked about and not the others.
void note_other_names(tools::ApprovalPlan& plan, std::uint64_t names) {
  plan.note_en = fmt::format(
      "This file has {} names (hard links): the same contents are also kept under another name, "
      "which may be a private file.",
      names);
  plan.note_es = fmt::format(
      "Este archivo tiene {} nombres (enlaces duros): el mismo contenido está también guardado "
      "con otro nombre, que puede ser un archivo privado.",
      names);
  plan.note_zh = fmt::format(
      "此文件有 {} 个名称（硬链接）：同样的内容也以另一个名称保存，那可能是私密文件。", names);
}

// Tab, newline and carriage return lie inside the control range tested last, so they are excused
// first.
bool bad_char(char32_t c) {
  if (c == 0xFFFD) return true;
  if (c == '\t' || c == '\n' || c == '\r') return false;
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// "bad count times 100 greater than the character count (at least 1)".
bool mostly_bad(std::string_view text, bool count_controls) {
  std::size_t chars = 0, bad = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = tools::text_norm::next_char(text, i);
    ++chars;
    if (count_controls ? bad_char(c) : c == 0xFFFD) ++bad;
    i += n;
  }
  // 1 bad in 100 characters gives 100 > 100, still text; 2 in 100 gives 200 > 100, binary. Empty
  // text passes with 0 > 1.
  return bad * 100 > std::max<std::size_t>(chars, 1);
}

// The decoded text, or nothing for binary content.
std::optional<std::string> decode(std::string_view bytes) {
  if (bytes.size() >= 2) {
    unsigned char b0 = static_cast<unsigned char>(bytes[0]);
    unsigned char b1 = static_cast<unsigned char>(bytes[1]);
    // Tested before the search for zero bytes, because UTF-16 stores each ASCII character with a
    // zero byte and would be taken for binary. This branch skips that search, so control
    // characters count as bad here.
    if ((b0 == 0xFE && b1 == 0xFF) || (b0 == 0xFF && b1 == 0xFE)) {
      std::string text = decode_utf16(bytes.substr(2), b0 == 0xFE);
      if (mostly_bad(text, true)) return std::nullopt;
      return text;
    }
  }
  if (bytes.substr(0, 8192).find('\0') != std::string_view::npos) return std::nullopt;
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  // A multi-byte character split by the byte cap turns into U+FFFD here, which mostly_bad
  // tolerates in a long text.
  std::string text = tools::text::from_utf8_lossy(bytes);
  if (mostly_bad(text, false)) return std::nullopt;
  return text;
}

json::Value error_data(std::string error, const std::string& path) {
  return json::Value{{"error", std::move(error)}, {"path", path}};
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

// At most `limit` bytes of the file, or the system's message. The class was
// judged before, but the name may have been swapped for a pipe or device
// since: only a regular file is opened.
std::expected<std::string, std::string> read_prefix(const std::string& path, std::size_t limit) {
  auto file = tools::user_file::open_for_reading(path);
  if (!file) {
    const auto& failure = file.error();
    if (failure.error_number != 0) return std::unexpected(os_error_text(failure.error_number));
    return std::unexpected(fmt::format("Not a regular file: it is {}", failure.kind));
  }
  auto bytes = file->read_prefix(limit);
  if (!bytes) return std::unexpected(os_error_text(bytes.error()));
  return std::move(*bytes);
}

// `given` is the path as the call passed it, which an error result names.
tools::ToolResult read_resolved(const std::string& path, const std::string& given) {
  std::uint64_t size = 0;
  struct stat st {};
  // The size is only reported and does not limit the read. A failed stat leaves 0 and goes on, so
  // that read_prefix supplies the error.
  if (::stat(path.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);

  const std::uint32_t limit = cap();
  // One byte beyond the cap tells a cut file from one that just fits: with a cap of 262144,
  // receiving 262145 bytes means there is more.
  auto bytes = read_prefix(path, static_cast<std::size_t>(limit) + 1);
  if (!bytes) {
    return {"Could not read the file: " + bytes.error(), {}, error_data(bytes.error(), given)};
  }
  bool cut_bytes = bytes->size() > limit;
  if (cut_bytes) bytes->resize(limit);

  auto text = decode(*bytes);
  if (!text) {
    return {fmt::format("That is a binary file ({}), not text, so its contents are not shown.",
                        sizefmt::format_size(size)),
            {},
            json::Value{{"path", path}, {"binary", true}, {"size_bytes", size}}};
  }

  std::string shown;
  std::size_t lines = 0;
  bool cut_lines = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A final newline leaves nothing behind it and ends the loop, so "a\nb\n" counts as two lines,
    // not three.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Reached only when a 501st line exists, so a text of exactly 500 lines is not reported as
    // cut.
    if (lines == kMaxLines) {
      cut_lines = true;
      break;
    }
    if (lines > 0) shown += '\n';
    shown += line;
    ++lines;
  }
  // Runs on the decoded, joined lines, so UTF-16 content is searched in the same form as UTF-8.
  shown = tools::redact::redact_secrets(shown);

  std::string header;
  // The header texts spell out 500, so they have to change together with kMaxLines.
  if (cut_bytes) {
    header = fmt::format("(Showing the first {} of this {} file{})\n", sizefmt::format_size(limit),
                         sizefmt::format_size(size), cut_lines ? ", first 500 lines" : "");
  } else if (cut_lines) {
    header = "(Showing the first 500 lines)\n";
  }
  return {header + shown, {}, json::Value{{"path", path}, {"lines", lines}, {"size_bytes", size}}};
}

}  // namespace

// Has to run before the first cap() call, which otherwise fixes the value. An invalid setting
// leaves the cell as it was.
std::expected<void, std::string> init_settings(const env::Lookup& lookup) {
  auto value = env::read_setting(lookup, kMaxBytesSetting);
  if (!value) return std::unexpected(value.error());
  cap_cell().set(*value);
  return {};
}

std::uint32_t cap() {
  return cap_cell().get_or_init([] { return env::read_or_default(kMaxBytesSetting); });
}

// A denied path counts as ReadOnly because execute refuses it without reading, which leaves
// nothing to approve.
tools::SafetyTier safety_tier(const json::Value& input, bool windows) {
  return std::holds_alternative<rp::NeedsApproval>(classify(input, windows))
             ? tools::SafetyTier::NeedsApproval
             : tools::SafetyTier::ReadOnly;
}

std::optional<tools::ApprovalPlan> prepare_approval(const json::Value& input, bool windows) {
  auto cls = classify(input, windows);
  const auto* approval = std::get_if<rp::NeedsApproval>(&cls);
  if (approval == nullptr) return std::nullopt;
  tools::ApprovalPlan plan;
  // The key keeps the path's case: folding it would let an approval of one
  // file cover a different file on a case-sensitive volume.
  plan.remember_key = "read_file:" + approval->path;
  plan.file = tools::ApprovalFile{file_name(approval->path), approval->size};
  plan.input_additions = json::Value{{"__approved_read", approval->path}};
  if (!windows) {
    if (auto names = rp::other_names(approval->path, rp::ReadEnv::from_process()))
      note_other_names(plan, *names);
  }
  return plan;
}

std::optional<tools::ToolResult> check_before_approval(const json::Value& input, bool windows) {
  auto cls = classify(input, windows);
  const auto* approval = std::get_if<rp::NeedsApproval>(&cls);
  if (approval == nullptr) return std::nullopt;
  // A limit of 0 takes the same opening step and error texts as the real read, so the early answer
  // matches the one execute would give.
  auto opened = read_prefix(approval->path, 0);
  if (opened) return std::nullopt;
  return tools::ToolResult{"Could not read the file: " + opened.error(),
                           {},
                           error_data(opened.error(), input_path(input))};
}

tools::ToolResult execute(const json::Value& input, bool windows) {
  const std::string given = input_path(input);
  auto cls = classify(input, windows);
  if (const auto* denied = std::get_if<rp::Denied>(&cls))
    return {std::string(rp::denial_text(denied->reason)), {}, error_data("refused", given)};
  if (const auto* approval = std::get_if<rp::NeedsApproval>(&cls)) {
    // The mark counts only as a string equal to the path resolved now. If the given path has come
    // to lead elsewhere since the plan was made, the two differ and nothing is read.
    auto mark = input.is_object() ? input.find("__approved_read") : input.end();
    bool approved = input.is_object() && mark != input.end() && mark->is_string() &&
                    mark->get<std::string>() == approval->path;
    if (!approved)
      return {"Not read: this file needs the user's approval first.",
              {},
              error_data("needs_approval", given)};
    return read_resolved(approval->path, given);
  }
  // Denied and NeedsApproval have returned by now. Another alternative in the variant would need
  // its own branch above, since std::get throws when Free is not held.
  return read_resolved(std::get<rp::Free>(cls).path, given);
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) -> char16_t {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  const std::size_t units = bytes.size() / 2;
  for (std::size_t k = 0; k < units; ++k) {
    char16_t u = unit(2 * k);
    // A high surrogate joins the unit after it only if that is a low one: D83D DE00 gives 0x10000
    // + (0x3D << 10) + 0x200 = U+1F600. Otherwise the next unit is decoded on its own.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      char16_t low = unit(2 * (k + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  return out;
}

std::string file_name(std::string_view resolved) {
  std::string_view name = resolved;
  std::size_t end = resolved.size();
  // Steps back over trailing separators until a piece is not empty: in "C:\Logs\a.txt\" the first
  // cut leaves nothing, the second yields "a.txt". A path made only of separators is kept whole.
  while (end > 0) {
    std::size_t cut = resolved.find_last_of("/\\", end - 1);
    std::size_t start = cut == std::string_view::npos ? 0 : cut + 1;
    if (start < end) {
      name = resolved.substr(start, end - start);
      break;
    }
    if (cut == std::string_view::npos) break;
    end = cut;
  }
  std::string out;
  std::size_t chars = 0;
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < name.size();) {
    auto [c, n] = tools::text_norm::next_char(name, i);
    // Offsets refer to out, not name, because a two-byte control character shrinks to a one-byte
    // space.
    starts.push_back(out.size());
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
      out += ' ';
    else
      out.append(name.substr(i, n));
    ++chars;
    i += n;
  }
  // Cutting at the start of the 78th character keeps 77 whole ones, so no UTF-8 sequence is split,
  // and the dots bring the total to 80.
  if (chars > 80) {
    out.resize(starts[77]);
    out += "...";
  }
  return out;
}

}  // namespace zarn::read_file
