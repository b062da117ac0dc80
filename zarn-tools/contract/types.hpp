// The records every tool uses to report a change and how to undo it, with
// their strict JSON form, as the journal stores them and the change log reads them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zarn-tools/base/error.hpp"
#include "zarn-tools/base/json.hpp"

namespace zarn::tools {

// Written as a bare word: the journal keeps it in its own column.
enum class ChangeAction : std::uint8_t {
  Moved,
  Copied,
  Deleted,
  Cleared,
  Written,
  Set,
  Restarted,
  Killed,
  Cancelled,
  Ran,
};

std::string_view to_string(ChangeAction action);
// Only the ten exact words; anything else names the word it refused.
Result<ChangeAction> parse_change_action(std::string_view word);
Result<ChangeAction> change_action_from_json(const json::Value& value);
// The JSON string form, as in "moved" with its quotes.
Result<ChangeAction> change_action_from_json_text(std::string_view text);
json::Ordered to_json(ChangeAction action);

// What a change touched. The JSON form is an object tagged by "kind".
struct ChangeTarget {
  struct File {
    std::string path;
    bool operator==(const File&) const = default;
  };
  struct Dir {
    std::string path;
    bool operator==(const Dir&) const = default;
  };
  struct Service {
    std::string name;
    bool operator==(const Service&) const = default;
  };
  struct Process {
    std::string name;
    std::uint32_t pid = 0;
    bool operator==(const Process&) const = default;
  };
  struct Setting {
    std::string domain;
    std::string key;
    bool operator==(const Setting&) const = default;
  };
  struct Command {
    std::string command;
    bool operator==(const Command&) const = default;
  };
  struct PrintQueue {
    std::string printer;
    bool operator==(const PrintQueue&) const = default;
  };
  using Variant = std::variant<File, Dir, Service, Process, Setting, Command, PrintQueue>;

  Variant value;

  std::string_view kind() const;
  json::Ordered to_json() const;
  std::string to_json_text() const;
  // Reading refuses a missing or unknown "kind", a missing field and a value
  // of the wrong type; keys the variant does not have are ignored.
  static Result<ChangeTarget> from_json(const json::Value& value);
  // As from_json, and a key repeated inside one object fails too.
  static Result<ChangeTarget> from_json_text(std::string_view text);

  bool operator==(const ChangeTarget&) const = default;
};

// Size, modification time and folder-ness of an item as a change left it, so
// an undo can first make sure nobody has touched the item since.
struct FileFingerprint {
  std::uint64_t size = 0;
  std::int64_t mtime_unix = 0;  // whole seconds; 0 when unknown or before 1970
  bool is_dir = false;

  // Follows symbolic links: a link is fingerprinted by what it points to, and
  // a dangling link is an error like a missing path.
  static Result<FileFingerprint> of(const std::filesystem::path& path);

  json::Ordered to_json() const;
  std::string to_json_text() const;
  static Result<FileFingerprint> from_json(const json::Value& value);
  // As from_json, and a key repeated inside the object fails too.
  static Result<FileFingerprint> from_json_text(std::string_view text);

  bool operator==(const FileFingerprint&) const = default;
};

// How to undo a change automatically. Tagged by "kind" in JSON.
struct RecoveryPlan {
  struct MoveBack {
    std::string current_path;
    std::string original_path;
    FileFingerprint expected;  // of current_path right after the move
    bool operator==(const MoveBack&) const = default;
  };
  struct RestoreQuarantined {
    std::string quarantine_id;
    std::string original_path;
    bool operator==(const RestoreQuarantined&) const = default;
  };
  struct RestoreFile {
    std::string quarantine_id;
    std::string original_path;
    FileFingerprint expected;  // of the file as it was written
    bool operator==(const RestoreFile&) const = default;
  };
  struct RemoveCreated {
    std::string path;
    FileFingerprint expected;  // of the created item
    bool operator==(const RemoveCreated&) const = default;
  };
  // `previous` and `expected` are any JSON values, null included.
  struct SetValue {
    std::string domain;
    std::string key;
    json::Value previous;
    json::Value expected;
    bool operator==(const SetValue& other) const;
  };
  using Variant = std::variant<MoveBack, RestoreQuarantined, RestoreFile, RemoveCreated, SetValue>;

  Variant value;

  std::string_view kind() const;
  json::Ordered to_json() const;
  std::string to_json_text() const;
  static Result<RecoveryPlan> from_json(const json::Value& value);
  static Result<RecoveryPlan> from_json_text(std::string_view text);

  bool operator==(const RecoveryPlan&) const = default;
};

// The undo state stored with every change. Tagged by "kind" in JSON.
struct Recovery {
  struct Auto {
    RecoveryPlan plan;
    bool operator==(const Auto&) const = default;
  };
  struct Guided {
    bool operator==(const Guided&) const = default;
  };
  struct Unknown {
    bool operator==(const Unknown&) const = default;
  };
  struct None {
    std::string reason;               // an English sentence for the user
    std::optional<std::string> code;  // a snake_case code for it, left out when absent
    bool operator==(const None&) const = default;
  };
  using Variant = std::variant<Auto, Guided, Unknown, None>;

  Variant value;

  // The "none" recovery of a known code; an unknown code becomes both the
  // reason and the code, so building one never fails.
  static Recovery none(std::string_view code);
  static Recovery automatic(RecoveryPlan plan) { return Recovery{Auto{std::move(plan)}}; }
  static Recovery guided() { return Recovery{Guided{}}; }
  static Recovery unknown() { return Recovery{Unknown{}}; }

  std::string_view kind() const;
  json::Ordered to_json() const;
  std::string to_json_text() const;
  static Result<Recovery> from_json(const json::Value& value);
  static Result<Recovery> from_json_text(std::string_view text);

  bool operator==(const Recovery&) const = default;
};

// The English reason of a "none" recovery code; the code itself for any other.
std::string none_reason_en(std::string_view code);

// One change a tool made. Never written as a whole: the journal stores each
// field in the column of the same name.
struct ChangeRecord {
  std::string description;
  ChangeTarget target;
  ChangeAction action = ChangeAction::Ran;
  json::Value before;  // free-form, in a shape the tool chooses
  json::Value after;
  Recovery recovery;
};

}  // namespace zarn::tools
