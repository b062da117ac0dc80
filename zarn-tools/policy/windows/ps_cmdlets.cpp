#include "zarn-tools/policy/windows/ps_cmdlets.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace zarn::tools::ps_parse {
namespace {

Cmdlet make(std::string_view name, std::vector<Param> params, std::vector<K> positional) {
  Cmdlet c;
  c.name = name;
  c.params = std::move(params);
  c.positional = std::move(positional);
  return c;
}

Cmdlet first(Cmdlet c) {
  c.first_stage = true;
  return c;
}

Cmdlet with(Cmdlet c, FileStage stage) {
  c.file_stage = stage;
  return c;
}

Cmdlet with(Cmdlet c, FileItems items) {
  c.file_items = items;
  return c;
}

Cmdlet class_checked(Cmdlet c) {
  c.class_check = true;
  return c;
}

Cmdlet own(std::string_view name, FileItems items) {
  Cmdlet c;
  c.name = name;
  c.own_grammar = true;
  c.file_items = items;
  return c;
}

std::vector<Cmdlet> build() {
  using enum K;
  std::vector<Cmdlet> list = {
      first(make("convert-path", {{"path", Paths}, {"literalpath", Paths}}, {Paths})),
      own("foreach-object", FileItems::Off),
      make("format-list", {{"property", Items}}, {Items}),
      make("format-table",
           {{"property", Items},
            {"autosize", Switch},
            {"wrap", Switch},
            {"hidetableheaders", Switch},
            {"groupby", Value}},
           {Items}),
      make("format-wide", {{"property", Value}, {"column", Value}, {"autosize", Switch}}, {Value}),
      with(first(make("get-childitem",
                      {{"path", Paths},
                       {"literalpath", Paths},
                       {"filter", Value},
                       {"include", Values},
                       {"exclude", Values},
                       {"recurse", Switch},
                       {"depth", Value},
                       {"force", Switch},
                       {"name", Switch},
                       {"directory", Switch},
                       {"file", Switch},
                       {"hidden", Switch},
                       {"readonly", Switch},
                       {"system", Switch},
                       {"followsymlink", Switch}},
                      {Paths})),
           FileItems::Leaves),
      class_checked(make("get-ciminstance", {{"classname", Value}, {"property", Values}}, {Value})),
      make("get-computerinfo", {{"property", Values}}, {Values}),
      with(first(make("get-content",
                      {{"path", Paths},
                       {"literalpath", Paths},
                       {"totalcount", Value},
                       {"head", Value},
                       {"first", Value},
                       {"tail", Value},
                       {"last", Value},
                       {"raw", Switch},
                       {"encoding", Value},
                       {"readcount", Value}},
                      {Paths})),
           FileStage::ContentTested),
      make("get-date", {{"format", Value}, {"uformat", Value}, {"date", Value}}, {}),
      make("get-disk", {{"number", Value}}, {}),
      make("get-dnsclientserveraddress", {{"interfacealias", Values}, {"addressfamily", Value}},
           {}),
      make("get-hotfix", {{"id", Values}, {"description", Value}}, {}),
      with(first(make("get-item",
                      {{"path", Paths},
                       {"literalpath", Paths},
                       {"filter", Value},
                       {"include", Values},
                       {"exclude", Values},
                       {"force", Switch}},
                      {Paths})),
           FileItems::Leaves),
      with(first(make("get-itemproperty",
                      {{"path", Paths},
                       {"literalpath", Paths},
                       {"name", Values},
                       {"filter", Value},
                       {"include", Values},
                       {"exclude", Values}},
                      {Paths, Values})),
           FileStage::Plain),
      make("get-location", {}, {}),
      make("get-netadapter", {{"name", Values}, {"physical", Switch}}, {Values}),
      make("get-netipaddress", {{"interfacealias", Values}, {"addressfamily", Value}}, {}),
      make("get-netipconfiguration", {{"detailed", Switch}, {"interfacealias", Values}}, {}),
      make("get-partition", {{"disknumber", Value}, {"driveletter", Value}}, {}),
      make("get-physicaldisk", {}, {}),
      make("get-printer", {{"name", Values}}, {Values}),
      make("get-printjob", {{"printername", Value}}, {Value}),
      make("get-process", {{"name", Values}, {"id", Values}, {"includeusername", Switch}},
           {Values}),
      make("get-psdrive", {{"name", Values}, {"psprovider", Values}}, {Values}),
      make("get-service", {{"name", Values}, {"displayname", Values}}, {Values}),
      make("get-timezone", {}, {}),
      make("get-volume", {{"driveletter", Values}, {"filesystemlabel", Value}}, {}),
      class_checked(make("get-wmiobject", {{"class", Value}, {"property", Values}}, {Value})),
      make("group-object", {{"property", Items}, {"noelement", Switch}}, {Items}),
      first(make("join-path",
                 {{"path", Paths},
                  {"childpath", Path},
                  {"additionalchildpath", Paths},
                  {"resolve", Switch}},
                 {Paths, Path})),
      make("measure-object",
           {{"property", Values},
            {"sum", Switch},
            {"average", Switch},
            {"maximum", Switch},
            {"minimum", Switch},
            {"line", Switch},
            {"word", Switch},
            {"character", Switch}},
           {Values}),
      make("out-string", {{"width", Value}, {"stream", Switch}}, {}),
      first(make("resolve-path", {{"path", Paths}, {"literalpath", Paths}, {"relative", Switch}},
                 {Paths})),
      with(make("select-object",
                {{"property", Items},
                 {"expandproperty", Value},
                 {"first", Value},
                 {"last", Value},
                 {"skip", Value},
                 {"unique", Switch},
                 {"index", Values}},
                {Items}),
           FileItems::SelectObject),
      with(first(make("select-string",
                      {{"pattern", Values},
                       {"path", Paths},
                       {"literalpath", Paths},
                       {"simplematch", Switch},
                       {"casesensitive", Switch},
                       {"list", Switch},
                       {"notmatch", Switch},
                       {"context", Value}},
                      {Values, Paths})),
           FileStage::ContentTested),
      with(make("sort-object",
                {{"property", Items},
                 {"descending", Switch},
                 {"unique", Switch},
                 {"casesensitive", Switch}},
                {Items}),
           FileItems::PassesOn),
      first(make("split-path",
                 {{"path", Paths},
                  {"literalpath", Paths},
                  {"parent", Switch},
                  {"leaf", Switch},
                  {"qualifier", Switch},
                  {"noqualifier", Switch},
                  {"extension", Switch},
                  {"isabsolute", Switch},
                  {"resolve", Switch}},
                 {Paths})),
      first(make("test-path",
                 {{"path", Paths},
                  {"literalpath", Paths},
                  {"pathtype", Value},
                  {"isvalid", Switch},
                  {"filter", Value},
                  {"include", Values},
                  {"exclude", Values}},
                 {Paths})),
      own("where-object", FileItems::PassesOn),
      make("write-host", {{"object", Exprs}, {"nonewline", Switch}, {"separator", Value}}, {Exprs}),
      make("write-output", {{"inputobject", Exprs}}, {Exprs}),
  };
  return list;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kAliases = {{
    {"ls", "get-childitem"},     {"dir", "get-childitem"},      {"gci", "get-childitem"},
    {"gi", "get-item"},          {"gc", "get-content"},         {"cat", "get-content"},
    {"type", "get-content"},     {"gp", "get-itemproperty"},    {"gl", "get-location"},
    {"pwd", "get-location"},     {"ps", "get-process"},         {"gps", "get-process"},
    {"gdr", "get-psdrive"},      {"gsv", "get-service"},        {"sls", "select-string"},
    {"gwmi", "get-wmiobject"},   {"ft", "format-table"},        {"fl", "format-list"},
    {"fw", "format-wide"},       {"echo", "write-output"},      {"sort", "sort-object"},
    {"select", "select-object"}, {"group", "group-object"},     {"measure", "measure-object"},
    {"where", "where-object"},   {"foreach", "foreach-object"},
}};

constexpr std::array<std::string_view, 14> kClasses = {"win32_bios",
                                                       "win32_printer",
                                                       "win32_battery",
                                                       "win32_timezone",
                                                       "win32_processor",
                                                       "win32_diskdrive",
                                                       "win32_logicaldisk",
                                                       "win32_computersystem",
                                                       "win32_physicalmemory",
                                                       "win32_networkadapter",
                                                       "win32_operatingsystem",
                                                       "win32_videocontroller",
                                                       "win32_quickfixengineering",
                                                       "win32_networkadapterconfiguration"};

}  // namespace

const std::vector<Cmdlet>& all_cmdlets() {
  static const std::vector<Cmdlet> kList = build();
  return kList;
}

std::string_view resolve_alias(std::string_view lower_word) {
  for (const auto& [alias, name] : kAliases)
    if (alias == lower_word) return name;
  return lower_word;
}

const Cmdlet* find_cmdlet(std::string_view canonical) {
  const auto& list = all_cmdlets();
  auto it =
      std::find_if(list.begin(), list.end(), [&](const Cmdlet& c) { return c.name == canonical; });
  return it == list.end() ? nullptr : &*it;
}

const Param* common_param(std::string_view name) {
  static const Param kCommon[] = {{"erroraction", K::ErrorAction}, {"ea", K::ErrorAction}};
  for (const auto& p : kCommon)
    if (p.name == name) return &p;
  return nullptr;
}

bool cim_class_listed(std::string_view lower_text) {
  return std::find(kClasses.begin(), kClasses.end(), lower_text) != kClasses.end();
}

}  // namespace zarn::tools::ps_parse
