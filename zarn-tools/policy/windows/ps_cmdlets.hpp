// The closed list of PowerShell cmdlets that a read-only script may call:
// their parameters and positional slots, aliases and the class check.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zarn::tools::ps_parse {

// What one parameter or positional slot takes.
enum class K : std::uint8_t {
  Switch,       // nothing
  Value,        // one argument value
  Values,       // argument values separated by ","
  Items,        // script blocks, hashtable literals or argument values, by ","
  ErrorAction,  // stop, ignore, continue or silentlycontinue
  Path,         // one path value
  Paths,        // path values separated by ","
  Exprs,        // expressions separated by ","
};

// Cmdlets that read file contents or item properties are held to stricter
// rules: no variables, no registry text, wildcards only in a search pattern.
enum class FileStage : std::uint8_t { No, Plain, ContentTested };

// What a stage leaves for the next one in its pipeline.
enum class FileItems : std::uint8_t {
  Off,           // nothing
  Leaves,        // file-system items (get-item, get-childitem)
  PassesOn,      // what it received (sort-object)
  SelectObject,  // what it received, unless it picks properties
};

struct Param {
  std::string_view name;  // lower case, without "-"
  K kind;
};

struct Cmdlet {
  std::string_view name;  // canonical, lower case
  std::vector<Param> params;
  std::vector<K> positional;
  bool first_stage = false;  // refused after a pipe
  FileStage file_stage = FileStage::No;
  bool class_check = false;  // -class, -classname and slot 0 name a listed class
  FileItems file_items = FileItems::Off;
  bool own_grammar = false;  // where-object and foreach-object
};

// The canonical name for a lower-case command word (an alias replaced), or
// the word itself.
std::string_view resolve_alias(std::string_view lower_word);

// The cmdlet of a canonical lower-case name, or null. Parameter names are
// never abbreviated.
const Cmdlet* find_cmdlet(std::string_view canonical);

// The common parameters every table-driven cmdlet accepts: erroraction, ea.
const Param* common_param(std::string_view name);

// One of the 14 management classes that describe hardware and settings.
bool cim_class_listed(std::string_view lower_text);

// All cmdlets, for tests.
const std::vector<Cmdlet>& all_cmdlets();

}  // namespace zarn::tools::ps_parse
