/*
 * Runs the file-read functions against real files in a temporary home folder, so the policy, the
 * system's errors and the decoding are exercised together. The fixture points HOME at that folder,
 * and its two helpers write a file and read it without an approval mark. Tests of approval build
 * the input themselves and add the mark, often from the plan that prepare_approval returned. The
 * last tests cover the pure text helpers and the macOS wrapper, and need no fixture.
 */
#include "app/tools/read_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/mac_tools/mac_read_file.hpp"
#include "zarn-tools/policy/read/read_policy.hpp"
#include "zarn-tools/testing/plain_user.hpp"
#include "zarn-tools/testing/temp_home.hpp"

namespace zarn::read_file {
namespace {

namespace fs = std::filesystem;
using tools::testing::EnvGuard;
using tools::testing::TempDir;

// A home folder whose Library/Logs is read at once; anything else in it
// needs approval.
class ReadFileTool : public ::testing::Test {
 protected:
  // home_ has to be declared before home_env_: members are initialised in declaration order, and
  // the guard takes its value from the folder's path.
  ReadFileTool() : home_env_("HOME", home_.path().c_str()) { fs::create_directories(logs()); }
  fs::path logs() const { return home_.path() / "Library" / "Logs"; }
  std::string write(const fs::path& path, std::string_view bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed back for reading.
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
  tools::ToolResult read(const std::string& path) { return execute({{"path", path}}, false); }

  TempDir home_;
  EnvGuard home_env_;
};

TEST_F(ReadFileTool, CutsAtTheByteCapAndAtFiveHundredLines) {
  // The sizes below are worked out for the default cap, so the test stops here if the environment
  // has set another.
  ASSERT_EQ(cap(), 262144u);
  std::string long_lines;
  while (long_lines.size() < 1024 * 1024) long_lines += std::string(999, 'a') + "\n";
  // The loop overshoots to 1049 lines of 1000 bytes, so the text is trimmed to exactly 1 MB. The
  // cap then holds 262 whole lines and part of another, well under 500, and only the byte cut is
  // announced.
  long_lines.resize(1024 * 1024);
  auto big = read(write(logs() / "big.log", long_lines));
  EXPECT_TRUE(big.output.starts_with("(Showing the first 256 KB of this 1 MB file)\n"));
  EXPECT_EQ(big.data["size_bytes"], 1024 * 1024);

  // With 5 bytes a line, the capped part still holds over 52,000 lines, so both limits apply and
  // the header names both.
  std::string short_lines;
  while (short_lines.size() < 1024 * 1024) short_lines += "line\n";
  auto many = read(write(logs() / "many.log", short_lines));
  EXPECT_TRUE(
      many.output.starts_with("(Showing the first 256 KB of this 1 MB file, first 500 lines)\n"));
  EXPECT_EQ(many.data["lines"], 500);

  std::string six_hundred;
  for (int i = 0; i < 600; ++i) six_hundred += "line " + std::to_string(i) + "\n";
  auto lines = read(write(logs() / "lines.log", six_hundred));
  EXPECT_TRUE(lines.output.starts_with("(Showing the first 500 lines)\nline 0\n"));
  EXPECT_TRUE(lines.output.ends_with("line 499"));
  EXPECT_EQ(lines.data["lines"], 500);

  auto exact = read(write(logs() / "exact.log", std::string(262144, 'b')));
  EXPECT_EQ(exact.output, std::string(262144, 'b'));  // no header: one more byte tells
  EXPECT_TRUE(exact.changes.empty());
}

TEST_F(ReadFileTool, DecodesTextAndDescribesBinaries) {
  // No bytes is text, not binary: the share of bad characters is 0 and the line loop does not run.
  auto empty = read(write(logs() / "empty.log", ""));
  EXPECT_EQ(empty.output, "");
  EXPECT_EQ(empty.data,
            (json::Value{{"path", logs() / "empty.log"}, {"lines", 0}, {"size_bytes", 0}}));

  EXPECT_EQ(read(write(logs() / "crlf.log", "a\r\nb\r\n")).output, "a\nb");
  // The length is passed because the literal holds zero bytes, at which a plain C string would
  // end. The same zero bytes would make the file binary if its byte-order mark were not looked at
  // first.
  EXPECT_EQ(read(write(logs() / "utf16.log", std::string("\xFF\xFEh\0i\0\n\0", 8))).output, "hi");
  EXPECT_EQ(read(write(logs() / "utf16be.log", std::string("\xFE\xFF\0o\0k", 6))).output, "ok");

  // The zero bytes after the signature decide this one, before decoding is tried.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  auto image = read(write(logs() / "image.png", png));
  EXPECT_EQ(image.output,
            "That is a binary file (16 bytes), not text, so its contents are not shown.");
  EXPECT_EQ(image.data["binary"], true);

  // One bad character in 604 gives 100 > 604, which is false, so the text is shown with U+FFFD in
  // place of the stray byte.
  std::string latin1 = std::string(300, 'x') + "caf\xE9" + std::string(300, 'y');
  auto accented = read(write(logs() / "latin1.log", latin1));
  EXPECT_NE(accented.output.find("caf\uFFFD"), std::string::npos);
  // In about 52 characters a single bad one is already too many, as 100 > 52.
  auto garbage = read(write(logs() / "garbage.log", std::string(50, 'x') + "\xE9\xE9"));
  EXPECT_EQ(garbage.data["binary"], true);

  auto secret = read(write(logs() / "app.log", "connecting with password=hunter2secret\n"));
  EXPECT_NE(secret.output.find("[REDACTED"), std::string::npos);
  EXPECT_EQ(secret.output.find("hunter2secret"), std::string::npos);
}

TEST_F(ReadFileTool, AsksBeforeReadingOtherFiles) {
  const std::string notes = write(home_.path() / "notes.txt", "private notes\n");
  const json::Value input{{"path", notes}};
  EXPECT_EQ(safety_tier(input, false), tools::SafetyTier::NeedsApproval);
  auto plan = prepare_approval(input, false);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->remember_key.value_or(""), "read_file:" + notes);
  EXPECT_EQ(plan->file->name, "notes.txt");
  // The 14 bytes include the final newline, which the approved output below leaves out.
  EXPECT_EQ(plan->file->size_bytes, 14u);
  EXPECT_EQ(plan->input_additions, (json::Value{{"__approved_read", notes}}));
  EXPECT_FALSE(plan->skip_prompt);

  auto unapproved = execute(input, false);
  EXPECT_EQ(unapproved.output, "Not read: this file needs the user's approval first.");
  EXPECT_EQ(unapproved.data, (json::Value{{"error", "needs_approval"}, {"path", notes}}));
  // A mark for another path is worth no more than none at all.
  auto wrong = execute({{"path", notes}, {"__approved_read", "/elsewhere"}}, false);
  EXPECT_EQ(wrong.output, unapproved.output);
  auto approved = execute({{"path", notes}, {"__approved_read", notes}}, false);
  EXPECT_EQ(approved.output, "private notes");

  const std::string log = write(logs() / "x.log", "x");
  EXPECT_EQ(safety_tier({{"path", log}}, false), tools::SafetyTier::ReadOnly);
  EXPECT_FALSE(prepare_approval({{"path", log}}, false).has_value());
}

// A file that needs approval but that this user may not open would fail
// after a Yes: the tool answers it before the question, in the words of the
// failed read. What may be opened is still asked about.
TEST_F(ReadFileTool, AFileThatCannotBeOpenedIsAnsweredBeforeTheQuestion) {
  const std::string sealed = write(home_.path() / "sealed.txt", "not for you\n");
  // Write permission alone lets the policy see the file but makes opening it for reading fail.
  fs::permissions(sealed, fs::perms::owner_write);
  const std::string notes = write(home_.path() / "notes.txt", "notes\n");
  fixtures::PlainUserRights plain;
  const json::Value input{{"path", sealed}, {"reason", "Look at it"}};
  EXPECT_EQ(safety_tier(input, false), tools::SafetyTier::NeedsApproval);
  auto early = platform::macos::diagnostics::MacReadFile().check_input(input);
  // Both levels are checked: that the wrapper answered at all, and that the answer is a result and
  // not an error.
  ASSERT_TRUE(early.has_value() && early->has_value()) << "asked about it";
  EXPECT_EQ((*early)->output, "Could not read the file: Permission denied (os error 13)");
  EXPECT_EQ((*early)->data,
            (json::Value{{"error", "Permission denied (os error 13)"}, {"path", sealed}}));
  EXPECT_EQ(execute({{"path", sealed}, {"__approved_read", sealed}}, false).output,
            (*early)->output);
  // One file can be opened and the other needs no approval, so neither gets an early answer.
  EXPECT_FALSE(check_before_approval({{"path", notes}}, false).has_value());
  EXPECT_FALSE(check_before_approval({{"path", write(logs() / "a.log", "a")}}, false));
}

// A log the policy reads freely, hard-linked to a file elsewhere in the home
// (which a read under that name would need approval for): with two names
// it is asked about, and shown only once approved.
TEST_F(ReadFileTool, AFileWithAnotherNameIsAskedAbout) {
  const std::string secret = write(home_.path() / "bank.txt", "IBAN DE89\n");
  const fs::path linked = logs() / "app.log";
  fs::create_hard_link(secret, linked);
  const json::Value input{{"path", linked.string()}};
  EXPECT_EQ(safety_tier(input, false), tools::SafetyTier::NeedsApproval);
  EXPECT_EQ(read(linked.string()).output, "Not read: this file needs the user's approval first.");
  auto plan = prepare_approval(input, false);
  ASSERT_TRUE(plan.has_value());
  json::Value approved = input;
  // The mark comes from the plan, not from the input, because execute compares it with the
  // policy's resolved path, which may be spelled differently.
  approved["__approved_read"] = plan->input_additions["__approved_read"];
  EXPECT_EQ(execute(approved, false).output, "IBAN DE89");
  // Removing the other name leaves a single one, and the same input is read freely again: the
  // class is worked out on each call, not remembered.
  fs::remove(secret);
  EXPECT_EQ(safety_tier(input, false), tools::SafetyTier::ReadOnly);
}

TEST_F(ReadFileTool, RefusesWithThePolicyTexts) {
  // Without a "path" the policy is given an empty string, and the error data repeats that empty
  // string.
  auto missing = execute(json::Value::object(), false);
  EXPECT_EQ(missing.output,
            tools::read_policy::denial_text(tools::read_policy::ReadDenial::NotFullPath));
  EXPECT_EQ(missing.data, (json::Value{{"error", "refused"}, {"path", ""}}));
  fs::create_directories(home_.path() / ".ssh");
  const std::string key = write(home_.path() / ".ssh" / "id_rsa", "k");
  EXPECT_EQ(read(key).data["error"], "refused");
  // Refused outright, so the tier is ReadOnly and no question is put to the user.
  EXPECT_EQ(safety_tier({{"path", key}}, false), tools::SafetyTier::ReadOnly);

  // Root may open a file whatever its permission bits say, so the check would fail there.
  if (::geteuid() != 0) {
    const std::string locked = write(logs() / "locked.log", "x");
    fs::permissions(locked, fs::perms::none);
    auto denied = read("~/Library/Logs/locked.log");
    EXPECT_EQ(denied.output, "Could not read the file: Permission denied (os error 13)");
    // The tilde stays in the data although the file was opened under its expanded path.
    EXPECT_EQ(denied.data, (json::Value{{"error", "Permission denied (os error 13)"},
                                        {"path", "~/Library/Logs/locked.log"}}));
  }
  // A read error names the path as the call gave it, not the resolved one
  // (/proc/self is a link to the process's own folder).
  json::Value mem{{"path", "/proc/self/mem"}};
  // Where the policy does not ask about this path, as on a system without /proc, there is no plan
  // and the check is left out.
  if (auto plan = prepare_approval(mem, false)) {
    mem["__approved_read"] = plan->input_additions["__approved_read"];
    // This file opens, but reading at offset 0 fails because nothing is mapped there, which
    // reaches the error of the read itself and not of the opening.
    auto failed = execute(mem, false);
    EXPECT_EQ(failed.output, "Could not read the file: Input/output error (os error 5)");
    EXPECT_EQ(failed.data, (json::Value{{"error", "Input/output error (os error 5)"},
                                        {"path", "/proc/self/mem"}}));
  }
}

TEST(FileName, ShortensAndCleans) {
  EXPECT_EQ(file_name("/var/log/system.log"), "system.log");
  EXPECT_EQ(file_name("C:\\Logs\\a.txt\\"), "a.txt");
  EXPECT_EQ(file_name("/tmp/a\tb"), "a b");
  // 77 characters and three dots make the limit of 80.
  EXPECT_EQ(file_name(std::string(100, 'n')), std::string(77, 'n') + "...");
  EXPECT_EQ(file_name("/"), "/");
  // Seven bytes make three units: a surrogate pair, then a high surrogate with no unit after it,
  // which becomes U+FFFD. The odd "x" is ignored.
  EXPECT_EQ(decode_utf16(std::string("\x3D\xD8\x00\xDE\x00\xD8x", 7), false), "\U0001F600\uFFFD");
}

TEST(MacReadFile, IsAThinReadOnlyWrapper) {
  platform::macos::diagnostics::MacReadFile tool;
  EXPECT_EQ(tool.name(), "mac_read_file");
  EXPECT_EQ(tool.safety_tier(), tools::SafetyTier::ReadOnly);
  EXPECT_EQ(tool.recovery_kind_for_input({}), tools::RecoveryKind::ReadOnly);
  EXPECT_FALSE(tool.requires_admin({}));
  auto schema = tool.input_schema();
  EXPECT_EQ(json::dump(schema["required"]), R"(["path"])");
  EXPECT_EQ(schema["properties"]["path"]["type"], "string");
  // Position 0 means the dump starts with this text, so the order of the keys is checked too.
  EXPECT_EQ(json::dump(schema).find(R"({"properties":{"path":{"description")"), 0u);
  auto result = tool.execute({{"path", "relative.txt"}});
  // A refusal is an ordinary result for the wrapper as well, so the expected value is present and
  // the reason sits in its data.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->data["error"], "refused");
}

}  // namespace
}  // namespace zarn::read_file
