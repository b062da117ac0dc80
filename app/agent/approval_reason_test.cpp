/*
 * Pins the exact wording and the limits of the approval reason functions with tables of inputs and
 * expected results. Each test loops over its cases and names the current one in a trace, so a
 * failure points to its row. The expected sentences are compared whole, so any change to a text in
 * the implementation needs the same change here.
 */
#include "app/agent/approval_reason.hpp"

#include <gtest/gtest.h>

namespace zarn::agent::approval_reason {
namespace {

// Unwraps the parse result directly, so every input in the table must be valid JSON.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(ApprovalReason, LanguageTags) {
  struct Case {
    std::optional<std::string_view> tag;
    Language want;
  };
  // Covers both separators, an upper-case tag, a longer tag that merely begins with "zh", an empty
  // tag and no tag at all.
  const Case cases[] = {{"zh", Language::Chinese},    {"zh-CN", Language::Chinese},
                        {"zh_TW", Language::Chinese}, {"es", Language::Spanish},
                        {"es-MX", Language::Spanish}, {"ZH", Language::English},
                        {"zho", Language::English},   {"en-US", Language::English},
                        {"", Language::English},      {std::nullopt, Language::English}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag.value_or("<none>"));
    EXPECT_EQ(language_of(c.tag), c.want);
  }
}

// All five fields have the same type, so a row with two of them swapped still compiles. The order
// is case name, tool, JSON input, language tag, expected text.
struct FallbackCase {
  std::string_view name, tool, input, tag, want;
};

// Inputs are raw strings, so the \n in the first row reaches the JSON parser as an escape and
// becomes a line break there; shorten then turns it into the space seen in the expected text. The
// rows also fix less obvious results, such as "1 items" for a list of one and the sorted order of
// details for an unlisted tool.
const FallbackCase kFallbacks[] = {
    {"shell_en", "shell_run", R"({"command":"ls\n-la"})", "en", "Run this command: ls -la"},
    {"shell_none", "shell_run", R"({})", "zh", "运行这条命令：(none)"},
    {"secret_es", "write_secret", R"({})", "es",
     "Guardar el valor que escribiste en un archivo de ajustes."},
    {"trash_list_one", "move_to_trash", R"({"paths":["/a"]})", "en",
     "Move 1 items to the Trash. You can put them back."},
    {"trash_list_empty_zh", "move_to_trash", R"({"paths":[]})", "zh",
     "把 0 个项目移到废纸篓。之后可以放回去。"},
    {"trash_path_es", "move_to_trash", R"({"paths":"x","path":"/Users/me/very-long-name.txt"})",
     "es", "Mover 'very-long-name.txt' a la Papelera. Se puede devolver a su sitio."},
    {"trash_none", "move_to_trash", R"({"path":""})", "en",
     "Move one item to the Trash. You can put it back."},
    {"read_folder", "mac_read_file", R"({"path":"/var/log/"})", "en",
     "Read the file 'log'. Nothing will be changed."},
    {"read_default_zh", "mac_read_file", R"({})", "zh", "读取文件“a file”。不会改动任何东西。"},
    {"read_default_es", "mac_read_file", R"({})", "es",
     "Leer el archivo 'a file'. No se cambiará nada."},
    {"move_capital_copy", "mac_move_file", R"({"operation":"Copy","destination":"/b"})", "en",
     "Move '?' to '/b'."},
    {"copy_zh", "mac_move_file", R"({"operation":"copy","source":"/a","destination":"/b"})", "zh",
     "把“/a”复制到“/b”。"},
    {"copy_es", "mac_move_file", R"({"operation":"copy","source":"/a","destination":"/b"})", "es",
     "Copiar '/a' a '/b'."},
    {"knowledge", "write_knowledge", R"({"filename":"wifi.md"})", "en",
     "Save a note named 'wifi.md'."},
    {"caches_zh", "mac_clear_caches", R"({})", "zh",
     "把最大的缓存项（最多 50 个，每个至少 1 MB）移到废纸篓。每一项都可以放回去。"},
    {"kill_number", "mac_kill_process", R"({"pid":42})", "en",
     "Stop the program with process number 42."},
    {"kill_string", "mac_kill_process", R"({"pid":"42"})", "en",
     "Stop the program with process number \"42\"."},
    {"kill_missing_es", "mac_kill_process", R"({})", "es",
     "Detener el programa con número de proceso ?."},
    {"app_cache_en", "mac_clear_app_cache", R"({"app_name":"Slack"})", "en",
     "Move the cache for 'Slack' to the Trash. You can put it back."},
    {"app_cache_zh", "mac_clear_app_cache", R"({})", "zh",
     "把“this app”的缓存移到废纸篓。之后可以放回去。"},
    {"app_cache_es", "mac_clear_app_cache", R"({"app_name":"Slack"})", "es",
     "Mover la caché de 'Slack' a la Papelera. Se puede devolver a su sitio."},
    {"print", "mac_cancel_print_jobs", R"({})", "es",
     "Cancelar los trabajos de impresión en espera."},
    {"other_sorted", "mac_set_dns", R"({"b":1,"a":"x","c":[1,2],"reason":"r","__approved":true})",
     "en", "Run the action 'mac_set_dns' (a: x, b: 1, c: [1,2])."},
    {"other_four", "t", R"({"f":6,"e":5,"d":4,"c":3,"b":2,"a":1})", "es",
     "Ejecutar la acción 't' (a: 1, b: 2, c: 3, d: 4)."},
    {"other_only_reason_zh", "t", R"({"reason":"x"})", "zh", "执行操作“t”。"},
    {"other_not_object", "t", R"([1])", "en", "Run the action 't'."},
};

TEST(ApprovalReason, FallbackTexts) {
  for (const auto& c : kFallbacks) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fallback_reason(c.tool, parse(c.input), c.tag), c.want);
  }
}

TEST(ApprovalReason, FallbackShortensLongValues) {
  // 200 characters exceed the limit of 160, so 157 are kept and three dots follow.
  const std::string command(200, 'x');
  auto got = fallback_reason("shell_run", json::Value{{"command", command}}, std::nullopt);
  EXPECT_EQ(got, "Run this command: " + std::string(157, 'x') + "...");
  // Exactly at the limit, so the text must come back whole and without dots.
  const std::string exact(160, 'y');
  got = fallback_reason("shell_run", json::Value{{"command", exact}}, std::nullopt);
  EXPECT_EQ(got, "Run this command: " + exact);
  // Characters, not bytes: 70 ideographs in a 60-character detail.
  const std::string wide = [] {
    // Each ideograph takes three bytes, 210 in all. With a limit of 60 characters 57 must survive,
    // whereas a count in bytes would keep far fewer.
    std::string s;
    for (int i = 0; i < 70; ++i) s += "字";
    return s;
  }();
  got = fallback_reason("t", json::Value{{"k", wide}}, std::nullopt);
  std::string want_detail;
  for (int i = 0; i < 57; ++i) want_detail += "字";
  EXPECT_EQ(got, "Run the action 't' (k: " + want_detail + "...).");
  // A path without any segment is returned as it is, and backslashes separate segments just as
  // slashes do.
  EXPECT_EQ(base_name("/"), "/");
  EXPECT_EQ(base_name("C:\\Users\\me\\a.txt"), "a.txt");
}

TEST(ApprovalReason, UnusableReasons) {
  struct Case {
    std::string_view reason;
    bool unusable;
  };
  const Case cases[] = {
      {"", true},
      {"  N/A.  ", true},
      {"...", true},
      {"Approved!", true},
      {"同意。", true},
      {"check disk space", false},
      {"check disk", true},
      {"todo check the disk space", true},
      {"Lorem ipsum dolor", true},
      {"查看磁盘", true},
      {"查看磁盘空间使用情况", false},
      {"这是待定的理由，很长很长", true},
      {"/usr/local/bin", false},
      {"/usr/bin", true},
      {"We'll read your system log", false},
      {"Read the Wi‑Fi log file now", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(unusable_reason(c.reason), c.unusable);
  }
}

TEST(ApprovalReason, JoinReasonAndNote) {
  struct Case {
    std::string_view name, reason, note, want;
  };
  // The first four rows cover the added full stop and the spacing, the next three the overlap
  // between the two texts. "Check the disk usage" has 20 characters and gives way to the note that
  // contains it; "Check disk" has only 10 and stays. The last two rows show that an empty side
  // leaves the other one trimmed.
  const Case cases[] = {
      {"no_mark", "Read the log", "Nothing changes.", "Read the log. Nothing changes."},
      {"question", "Read the log?", "Nothing changes.", "Read the log? Nothing changes."},
      {"zh_zh", "读取日志", "不会改动。", "读取日志。不会改动。"},
      {"zh_en", "读取日志", "Nothing changes.", "读取日志。 Nothing changes."},
      {"note_inside", "Read the log file now.", "the LOG file!", "Read the log file now."},
      {"reason_inside", "Check the disk usage", "We will check the disk usage and report.",
       "We will check the disk usage and report."},
      {"short_reason_kept", "Check disk", "We will check disk usage.",
       "Check disk. We will check disk usage."},
      {"empty_note", "  Read it  ", "   ", "Read it"},
      {"empty_reason", "", " Note. ", "Note."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(join_reason_and_note(c.reason, c.note), c.want);
  }
}

}  // namespace
}  // namespace zarn::agent::approval_reason
