/*
 * Turns change records into JSON and reads them back strictly. Each tagged record writes "kind"
 * first, taken from the position of the variant's active alternative, and then that alternative's
 * own fields. Reading goes the other way: the text is parsed with repeated keys refused, the tag
 * is checked against a fixed list, and the fields of that kind are read one by one until the first
 * error, which is returned. Recovery nests a RecoveryPlan, which may nest a FileFingerprint, and
 * errors from a nested record are wrapped with the name of the field that holds it. The word
 * tables, the variant declarations and the tag lists must stay in step.
 */
#include "zarn-tools/contract/types.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zarn::tools {
namespace {

// Same order as the ChangeAction enumerators, because the position is the enumerator's number in
// both directions: "cleared" is at 3, and ChangeAction::Cleared is 3.
constexpr std::array<std::string_view, 10> kActionWords = {
    "moved", "copied",    "deleted", "cleared",   "written",
    "set",   "restarted", "killed",  "cancelled", "ran",
};

struct NoneReason {
  std::string_view code;
  std::string_view reason;
};

// Recovery::none copies the sentence into the record, and reading takes it from the JSON, not from
// here. Rewording an entry therefore changes new records only; those already stored keep their old
// text.
constexpr NoneReason kNoneReasons[] = {
    {"dns_cache_rebuilt", "The computer rebuilds this cache by itself."},
    {"print_jobs_cancelled",
     "Cancelled print jobs cannot be brought back. Print the documents again if you still need "
     "them."},
    {"restored_earlier", "This put back an earlier change."},
    {"original_unchanged", "The original file was not changed."},
    {"cache_rebuilt", "The app rebuilds its cache by itself."},
    {"shell_command", "Zarn ran a command it cannot undo automatically."},
    {"recycle_bin_emptied",
     "An emptied Recycle Bin cannot be brought back: those items were deleted for good."},
    {"update_files_removed", "Windows downloads these update files again if it needs them."},
};

// The object and its validated tag. Duplicate keys cannot survive parsing into
// a Value, so the text readers refuse them before they get here.
Result<std::string> read_kind(const json::Value& value,
                              std::initializer_list<std::string_view> tags) {
  // Checked before the key lookup, so that text such as "none" in quotes is reported as a wrong
  // type and not as a missing "kind".
  if (!value.is_object())
    return fail(fmt::format("invalid type: expected an object, found {}", json::type_name(value)));
  auto kind = json::required_string(value, "kind");
  if (!kind) return std::unexpected(kind.error());
  for (auto tag : tags)
    if (*kind == tag) return *kind;
  // Joins the allowed tags for the message, as in `auto`, `guided`, `unknown`, `none`.
  std::string expected;
  for (auto tag : tags) {
    if (!expected.empty()) expected += ", ";
    expected += fmt::format("`{}`", tag);
  }
  return fail(fmt::format("unknown variant `{}`, expected one of {}", *kind, expected));
}

// Reads the number at 64 bits and then checks the range, so 4294967295 passes and 4294967296 is an
// error instead of wrapping to 0 in the cast.
Result<std::uint32_t> required_u32(const json::Value& object, std::string_view key) {
  auto n = json::required_u64(object, key);
  if (!n) return std::unexpected(n.error());
  if (*n > UINT32_MAX)
    return fail(fmt::format("invalid value for `{}`: {} does not fit 32 bits", key, *n));
  return static_cast<std::uint32_t>(*n);
}

// The error is wrapped with the outer key, so a bad "size" inside "expected" names both fields.
Result<FileFingerprint> required_fingerprint(const json::Value& object, std::string_view key) {
  auto v = json::required(object, key);
  if (!v) return std::unexpected(v.error());
  auto fp = FileFingerprint::from_json(**v);
  if (!fp) return std::unexpected(wrap(fp.error(), fmt::format("field `{}`", key)));
  return fp;
}

// The text entry point shared by the record types. T needs a static from_json that takes a parsed
// value and returns Result<T>.
template <class T>
Result<T> from_text(std::string_view text) {
  auto parsed = json::parse(text, json::Duplicates::Refuse);
  if (!parsed) return std::unexpected(parsed.error());
  return T::from_json(*parsed);
}

// Shorthand for the early returns of the readers below.
#define ZARN_TRY(var, expr) \
  auto var = (expr);        \
  if (!var) return std::unexpected(std::move(var).error())

}  // namespace

// The action must be one of the declared enumerators, since its number is used as the index
// without a check.
std::string_view to_string(ChangeAction action) {
  return kActionWords[static_cast<std::size_t>(action)];
}

// The match is exact and case matters: "moved" gives Moved, while "Moved" is refused.
Result<ChangeAction> parse_change_action(std::string_view word) {
  for (std::size_t i = 0; i < kActionWords.size(); ++i)
    if (kActionWords[i] == word) return static_cast<ChangeAction>(i);
  return fail(fmt::format("unknown change action `{}`", word));
}

Result<ChangeAction> change_action_from_json(const json::Value& value) {
  // Must come before get_ref below, which may only be asked for a string when the value holds one.
  if (!value.is_string())
    return fail(fmt::format("invalid type: expected a string, found {}", json::type_name(value)));
  return parse_change_action(value.get_ref<const std::string&>());
}

// Repeats the steps of from_text because an enum has no from_json member for the template to call.
Result<ChangeAction> change_action_from_json_text(std::string_view text) {
  auto parsed = json::parse(text, json::Duplicates::Refuse);
  if (!parsed) return std::unexpected(parsed.error());
  return change_action_from_json(*parsed);
}

json::Ordered to_json(ChangeAction action) { return std::string(to_string(action)); }

// ---- ChangeTarget ----

std::string_view ChangeTarget::kind() const {
  // Indexed by the variant's position, so the order must be that of the alternatives in Variant:
  // Setting is alternative 4 and kinds[4] is "setting". The same words stand in the tag list of
  // from_json; a word changed in one place only would write records that can't be read back.
  constexpr std::array<std::string_view, 7> kinds = {"file",    "dir",     "service",    "process",
                                                     "setting", "command", "print_queue"};
  return kinds[value.index()];
}

json::Ordered ChangeTarget::to_json() const {
  json::Ordered out = json::Ordered::object();
  // Ordered keeps keys in the order they are added, so the order of these assignments is the order
  // in the text.
  out["kind"] = std::string(kind());
  // The branch is picked at compile time for each alternative. The last one takes whatever the
  // others leave, which is PrintQueue, so a new alternative needs its own branch above it.
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, File> || std::is_same_v<T, Dir>) {
          out["path"] = v.path;
        } else if constexpr (std::is_same_v<T, Service>) {
          out["name"] = v.name;
        } else if constexpr (std::is_same_v<T, Process>) {
          out["name"] = v.name;
          out["pid"] = v.pid;
        } else if constexpr (std::is_same_v<T, Setting>) {
          out["domain"] = v.domain;
          out["key"] = v.key;
        } else if constexpr (std::is_same_v<T, Command>) {
          out["command"] = v.command;
        } else {
          out["printer"] = v.printer;
        }
      },
      value);
  return out;
}

std::string ChangeTarget::to_json_text() const { return json::dump(to_json()); }

Result<ChangeTarget> ChangeTarget::from_json(const json::Value& v) {
  // ZARN_TRY declares the named variable as a Result in the current scope, which is why the value
  // is then read as *kind. It expands to two statements, so it can't be the body of an if without
  // braces.
  ZARN_TRY(kind, read_kind(v, {"file", "dir", "service", "process", "setting", "command",
                               "print_queue"}));
  // Both kinds have the same single field, so it is read once and the tag then decides the type.
  if (*kind == "file" || *kind == "dir") {
    ZARN_TRY(path, json::required_string(v, "path"));
    if (*kind == "file") return ChangeTarget{File{*path}};
    return ChangeTarget{Dir{*path}};
  }
  if (*kind == "service") {
    ZARN_TRY(name, json::required_string(v, "name"));
    return ChangeTarget{Service{*name}};
  }
  if (*kind == "process") {
    ZARN_TRY(name, json::required_string(v, "name"));
    ZARN_TRY(pid, required_u32(v, "pid"));
    return ChangeTarget{Process{*name, *pid}};
  }
  if (*kind == "setting") {
    ZARN_TRY(domain, json::required_string(v, "domain"));
    ZARN_TRY(key, json::required_string(v, "key"));
    return ChangeTarget{Setting{*domain, *key}};
  }
  if (*kind == "command") {
    ZARN_TRY(command, json::required_string(v, "command"));
    return ChangeTarget{Command{*command}};
  }
  // read_kind has refused every word outside its list, so only "print_queue" gets here. A tag
  // added to the list without a branch above would be read as a print queue.
  ZARN_TRY(printer, json::required_string(v, "printer"));
  return ChangeTarget{PrintQueue{*printer}};
}

Result<ChangeTarget> ChangeTarget::from_json_text(std::string_view text) {
  return from_text<ChangeTarget>(text);
}

// ---- FileFingerprint ----

Result<FileFingerprint> FileFingerprint::of(const std::filesystem::path& path) {
  struct stat st {};
  // stat looks at the target of a link, where lstat would describe the link itself.
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because the calls that build the message may change errno.
    const int err = errno;
    return fail(fmt::format("stat {}: {} (os error {})", path.string(), std::strerror(err), err));
  }
  FileFingerprint fp;
  fp.size = static_cast<std::uint64_t>(st.st_size);
  // Keeps whole seconds and turns anything before 1970 into 0: a time of -86400 is stored as 0.
  fp.mtime_unix = st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
  fp.is_dir = S_ISDIR(st.st_mode);
  return fp;
}

json::Ordered FileFingerprint::to_json() const {
  json::Ordered out = json::Ordered::object();
  out["size"] = size;
  out["mtime_unix"] = mtime_unix;
  out["is_dir"] = is_dir;
  return out;
}

std::string FileFingerprint::to_json_text() const { return json::dump(to_json()); }

Result<FileFingerprint> FileFingerprint::from_json_text(std::string_view text) {
  return from_text<FileFingerprint>(text);
}

// Reading doesn't clamp as of() does: an "mtime_unix" of -1 is accepted and kept, so a record
// reads back exactly as it was written. A negative "size" is an error.
Result<FileFingerprint> FileFingerprint::from_json(const json::Value& v) {
  if (!v.is_object())
    return fail(fmt::format("invalid type: expected an object, found {}", json::type_name(v)));
  ZARN_TRY(size, json::required_u64(v, "size"));
  ZARN_TRY(mtime, json::required_i64(v, "mtime_unix"));
  ZARN_TRY(is_dir, json::required_bool(v, "is_dir"));
  return FileFingerprint{*size, *mtime, *is_dir};
}

// ---- RecoveryPlan ----

bool RecoveryPlan::SetValue::operator==(const SetValue& other) const {
  // The two free-form values go through json::equal and not Value's own operator, so this can't be
  // defaulted like the other plans. The defaulted RecoveryPlan comparison reaches it through the
  // variant.
  return domain == other.domain && key == other.key && json::equal(previous, other.previous) &&
         json::equal(expected, other.expected);
}

std::string_view RecoveryPlan::kind() const {
  // In the order of the alternatives in Variant, as for ChangeTarget: RestoreFile is alternative 2
  // and kinds[2] is "restore_file".
  constexpr std::array<std::string_view, 5> kinds = {"move_back", "restore_quarantined",
                                                     "restore_file", "remove_created", "set_value"};
  return kinds[value.index()];
}

json::Ordered RecoveryPlan::to_json() const {
  json::Ordered out = json::Ordered::object();
  out["kind"] = std::string(kind());
  // The last branch is for SetValue, the only alternative not named above it.
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, MoveBack>) {
          out["current_path"] = v.current_path;
          out["original_path"] = v.original_path;
          out["expected"] = v.expected.to_json();
        } else if constexpr (std::is_same_v<T, RestoreQuarantined>) {
          out["quarantine_id"] = v.quarantine_id;
          out["original_path"] = v.original_path;
        } else if constexpr (std::is_same_v<T, RestoreFile>) {
          out["quarantine_id"] = v.quarantine_id;
          out["original_path"] = v.original_path;
          out["expected"] = v.expected.to_json();
        } else if constexpr (std::is_same_v<T, RemoveCreated>) {
          out["path"] = v.path;
          out["expected"] = v.expected.to_json();
        } else {
          out["domain"] = v.domain;
          out["key"] = v.key;
          // Free-form values keep their keys in byte order.
          out["previous"] = json::Ordered(v.previous);
          out["expected"] = json::Ordered(v.expected);
        }
      },
      value);
  return out;
}

std::string RecoveryPlan::to_json_text() const { return json::dump(to_json()); }

Result<RecoveryPlan> RecoveryPlan::from_json(const json::Value& v) {
  ZARN_TRY(kind, read_kind(v, {"move_back", "restore_quarantined", "restore_file", "remove_created",
                               "set_value"}));
  if (*kind == "move_back") {
    ZARN_TRY(current, json::required_string(v, "current_path"));
    ZARN_TRY(original, json::required_string(v, "original_path"));
    ZARN_TRY(expected, required_fingerprint(v, "expected"));
    return RecoveryPlan{MoveBack{*current, *original, *expected}};
  }
  // Only restore_file carries a fingerprint, so the other kind returns before "expected" is read
  // and doesn't fail for lacking it.
  if (*kind == "restore_quarantined" || *kind == "restore_file") {
    ZARN_TRY(id, json::required_string(v, "quarantine_id"));
    ZARN_TRY(original, json::required_string(v, "original_path"));
    if (*kind == "restore_quarantined") return RecoveryPlan{RestoreQuarantined{*id, *original}};
    ZARN_TRY(expected, required_fingerprint(v, "expected"));
    return RecoveryPlan{RestoreFile{*id, *original, *expected}};
  }
  if (*kind == "remove_created") {
    ZARN_TRY(path, json::required_string(v, "path"));
    ZARN_TRY(expected, required_fingerprint(v, "expected"));
    return RecoveryPlan{RemoveCreated{*path, *expected}};
  }
  ZARN_TRY(domain, json::required_string(v, "domain"));
  ZARN_TRY(key, json::required_string(v, "key"));
  // The key must be present but its value may be null: "previous":null reads, while leaving
  // "previous" out is an error.
  ZARN_TRY(previous, json::required(v, "previous"));
  ZARN_TRY(expected, json::required(v, "expected"));
  // The first star opens the Result, the second reaches the parsed value, which is copied into the
  // plan.
  return RecoveryPlan{SetValue{*domain, *key, **previous, **expected}};
}

Result<RecoveryPlan> RecoveryPlan::from_json_text(std::string_view text) {
  return from_text<RecoveryPlan>(text);
}

// ---- Recovery ----

std::string none_reason_en(std::string_view code) {
  // The first entry with the code wins, so codes in the table must be unique.
  for (const auto& r : kNoneReasons)
    if (r.code == code) return std::string(r.reason);
  return std::string(code);
}

Recovery Recovery::none(std::string_view code) {
  return Recovery{None{none_reason_en(code), std::string(code)}};
}

std::string_view Recovery::kind() const {
  // In the order of the alternatives in Recovery::Variant.
  constexpr std::array<std::string_view, 4> kinds = {"auto", "guided", "unknown", "none"};
  return kinds[value.index()];
}

json::Ordered Recovery::to_json() const {
  json::Ordered out = json::Ordered::object();
  out["kind"] = std::string(kind());
  // Guided and Unknown hold no data, so they are written as the tag alone, as in
  // {"kind":"guided"}.
  if (const auto* a = std::get_if<Auto>(&value)) {
    out["plan"] = a->plan.to_json();
  } else if (const auto* n = std::get_if<None>(&value)) {
    out["reason"] = n->reason;
    // An absent code leaves the key out instead of writing null. Reading takes both forms as
    // absent, so a null code is gone once the record is written again.
    if (n->code) out["code"] = *n->code;
  }
  return out;
}

std::string Recovery::to_json_text() const { return json::dump(to_json()); }

Result<Recovery> Recovery::from_json(const json::Value& v) {
  ZARN_TRY(kind, read_kind(v, {"auto", "guided", "unknown", "none"}));
  if (*kind == "auto") {
    ZARN_TRY(plan_value, json::required(v, "plan"));
    // Not read through ZARN_TRY, because the error first has to be wrapped with the field it came
    // from.
    auto plan = RecoveryPlan::from_json(**plan_value);
    if (!plan) return std::unexpected(wrap(plan.error(), "field `plan`"));
    return Recovery{Auto{std::move(*plan)}};
  }
  if (*kind == "guided") return guided();
  if (*kind == "unknown") return unknown();
  // The stored sentence is taken as it is, even when the code is one the table knows.
  ZARN_TRY(reason, json::required_string(v, "reason"));
  ZARN_TRY(code, json::optional_string(v, "code"));
  return Recovery{None{*reason, *code}};
}

Result<Recovery> Recovery::from_json_text(std::string_view text) {
  return from_text<Recovery>(text);
}

#undef ZARN_TRY

}  // namespace zarn::tools
