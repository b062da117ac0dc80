#include "app/knowledge/write_secret.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/knowledge/testing/fake_copies.hpp"
#include "zarn-tools/testing/fixtures.hpp"

namespace zarn::ui_tools {
namespace {
namespace fs = std::filesystem;
using json::Value;

constexpr const char* kSecret = "sk-TOPSECRET-123";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct SecretFixture : ::testing::Test {
  fixtures::TempDir temp;
  fs::path knowledge = temp.path() / "knowledge";
  WriteSecretTool tool{knowledge, knowledge::testing::fake_copies(temp.path() / "quarantine")};

  SecretFixture() { fs::create_directories(knowledge / "devices"); }

  Value input(const std::string& path, const std::string& format, bool with_secret = true) {
    Value in{{"secret_name", "api_key"},
             {"file_path", path},
             {"format", format},
             {"reason", "Save the key"}};
    if (with_secret) in["__secret_value__"] = kSecret;
    return in;
  }

  static void expect_no_secret(const tools::ToolResult& r) {
    EXPECT_EQ(r.output.find(kSecret), std::string::npos);
    EXPECT_EQ(json::dump(r.data).find(kSecret), std::string::npos);
    for (const auto& c : r.changes) {
      EXPECT_EQ(c.description.find(kSecret), std::string::npos);
      EXPECT_EQ(json::dump(c.before).find(kSecret), std::string::npos);
      EXPECT_EQ(json::dump(c.after).find(kSecret), std::string::npos);
      EXPECT_EQ(c.recovery.to_json_text().find(kSecret), std::string::npos);
    }
  }
};

TEST_F(SecretFixture, CreatesANewOwnerOnlyFile) {
  const std::string path = temp.file("app/.env");
  fs::create_directories(temp.path() / "app");
  auto r = tool.execute(input(path, "API_KEY={{value}}"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(slurp(path), std::string("API_KEY=") + kSecret + "\n");
  EXPECT_EQ(r->output, "Secret written to " + path + " (value redacted)");
  EXPECT_EQ(json::dump(r->data), R"({"written_to":")" + path + R"("})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(r->changes.size(), 1u);
  const auto& c = r->changes[0];
  EXPECT_EQ(c.description, "Appended a secret line to " + path + " (value not logged)");
  EXPECT_EQ(c.target, (tools::ChangeTarget{tools::ChangeTarget::File{path}}));
  EXPECT_EQ(c.action, tools::ChangeAction::Written);
  EXPECT_EQ(json::dump(c.before), R"({"existed":false,"size":0})");
  EXPECT_EQ(json::dump(c.after), R"({"appended_line_format":"API_KEY={{value}}"})");
  EXPECT_EQ(c.recovery.kind(), "auto");
  EXPECT_EQ(std::get<tools::Recovery::Auto>(c.recovery.value).plan.kind(), "remove_created");
  expect_no_secret(*r);
}

TEST_F(SecretFixture, AppendsToAnExistingFileKeepingItsContent) {
  const std::string body(119, 'x');
  auto path = temp.write("cfg/settings.env", body + "\n").string();
  ::chmod(path.c_str(), 0644);
  auto r = tool.execute(input(path, "A={{value}} B={{value}}"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(slurp(path), body + "\nA=" + kSecret + " B=" + kSecret + "\n");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(json::dump(r->changes[0].before), R"({"existed":true,"size":120})");
  EXPECT_EQ(std::get<tools::Recovery::Auto>(r->changes[0].recovery.value).plan.kind(),
            "restore_file");
  expect_no_secret(*r);

  auto plain = tool.execute(input(path, "NO_PLACEHOLDER"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(slurp(path).ends_with("\nNO_PLACEHOLDER\n"));
}

TEST_F(SecretFixture, RefusalsComeBackAsResultsAndTouchNothing) {
  fixtures::EnvGuard home("HOME", temp.path().c_str());
  fs::create_directories(temp.path() / "Library/Logs");
  const std::string existing = temp.write("keep.env", "KEEP\n").string();
  struct Case {
    const char* name;
    std::string path;
    std::string format;
    std::string want;
  };
  const Case cases[] = {
      {"startup_file", temp.file(".zshrc"), "X={{value}}",
       "Blocked: `" + temp.file(".zshrc") +
           "` is a shell startup or scheduler file. write_secret never writes there."},
      {"multi_line_format", existing, "A={{value}}\nB=1",
       "Blocked: write_secret `format` must be a single line (no newlines)."},
      {"relative", "config/.env", "X={{value}}",
       "Blocked: `config/.env` is not a full path. write_secret needs the full path of the file "
       "(starting with /); nothing was written."},
      {"tilde", "~/.env", "X={{value}}",
       "Blocked: `~/.env` is not a full path. write_secret needs the full path of the file "
       "(starting with /); nothing was written."},
      {"knowledge_folder", (knowledge / "devices/keys.md").string(), "X={{value}}",
       "Blocked: `" + (knowledge / "devices/keys.md").string() +
           "` is in Zarn's knowledge folder, which is read back to the assistant. write_secret "
           "never writes there."},
      {"user_logs", temp.file("Library/Logs/app.log"), "X={{value}}",
       "Blocked: `" + temp.file("Library/Logs/app.log") +
           "` is in a log folder that Zarn reads without asking. write_secret never writes "
           "there."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tool.execute(input(c.path, c.format));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->output, c.want);
    EXPECT_EQ(r->data, (Value{{"blocked", c.want}}));
    EXPECT_TRUE(r->changes.empty());
  }
  EXPECT_EQ(slurp(existing), "KEEP\n");
  EXPECT_FALSE(fs::exists(temp.path() / ".zshrc"));
  EXPECT_FALSE(fs::exists(knowledge / "devices/keys.md"));
  EXPECT_FALSE(fs::exists(temp.path() / "Library/Logs/app.log"));
}

TEST_F(SecretFixture, ErrorsOfTheCall) {
  const std::string ok = temp.file("a.env");
  auto no_secret = tool.execute(input(ok, "X={{value}}", false));
  ASSERT_FALSE(no_secret.has_value());
  EXPECT_EQ(no_secret.error().text(), "Secret not found. Was it collected via secure_input?");
  Value no_format = input(ok, "X");
  no_format.erase("format");
  EXPECT_EQ(tool.execute(no_format).error().text(), "missing format");
  Value no_path = input(ok, "X");
  no_path.erase("file_path");
  EXPECT_EQ(tool.execute(no_path).error().text(), "missing file_path");

  const std::string missing_dir = temp.file("nowhere/.env");
  auto r = tool.execute(input(missing_dir, "X={{value}}"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Failed to open " + missing_dir + ": No such file or directory");
  EXPECT_FALSE(fs::exists(temp.path() / "nowhere"));
  fs::create_directories(temp.path() / "folder.env");
  auto folder = tool.execute(input(temp.file("folder.env"), "X={{value}}"));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(),
            "Failed to open " + temp.file("folder.env") + ": Is a directory");
  EXPECT_EQ(folder.error().text().find(kSecret), std::string::npos);
}

TEST_F(SecretFixture, NoSavedCopyMeansNoWrite) {
  WriteSecretTool refusing{knowledge, knowledge::testing::failing_copies("disk full")};
  const std::string path = temp.write("b.env", "OLD\n").string();
  auto r = refusing.execute(input(path, "X={{value}}"));
  ASSERT_TRUE(r.has_value());
  const std::string want = "Not written: could not save a copy of " + path + " first (disk full).";
  EXPECT_EQ(r->output, want);
  EXPECT_EQ(r->data, (Value{{"error", want}}));
  EXPECT_TRUE(r->changes.empty());
  EXPECT_EQ(slurp(path), "OLD\n");
}

TEST_F(SecretFixture, TierAndRecoveryKindIgnoreTheInput) {
  for (const Value& in : {Value::object(), input("relative", "x"), Value("junk")}) {
    EXPECT_EQ(tool.safety_tier_for_input(in), tools::SafetyTier::NeedsApproval);
    EXPECT_EQ(tool.recovery_kind_for_input(in), tools::RecoveryKind::Auto);
    EXPECT_FALSE(tool.prepare_approval(in).has_value());
  }
  auto schema = tool.input_schema();
  EXPECT_EQ(schema["required"], (Value{"secret_name", "file_path", "format", "reason"}));
  EXPECT_EQ(schema["additionalProperties"], false);
}

}  // namespace
}  // namespace zarn::ui_tools
