// Every tool that can ask the user, as start-up registers them, against every
// path that one of its own checks refuses, in a home laid out as a machine
// has it (/home/rosa): generated disk names, /dev/null, a pipe, a socket, a
// folder, the keyring's store (also through a link), a missing source or
// folder, and a link out of the folder a tool keeps to, each written in full
// and from "~". None is asked about: the tool's own check answers before the
// question, and that answer is what the model gets in a whole turn against
// the stand-in service. Nothing runs and nothing changes.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/agent/testing/agent_fixture.hpp"
#include "app/agent/tool_execution.hpp"
#include "app/commands/agent.hpp"
#include "app/commands/session.hpp"
#include "app/knowledge/activate_playbook.hpp"
#include "app/knowledge/knowledge_tools.hpp"
#include "app/knowledge/testing/installed_home.hpp"
#include "app/knowledge/ui_tools.hpp"
#include "app/knowledge/web_fetch.hpp"
#include "app/mac_tools/catalogue.hpp"
#include "app/mac_tools/testing/fixture_runner.hpp"
#include "devservice/service.hpp"
#include "zarn-tools/masking/redact.hpp"
#include "zarn-tools/policy/tool_input/tool_input_check.hpp"
#include "zarn-tools/testing/io_budget.hpp"
#include "zarn-tools/testing/not_files.hpp"
#include "zarn-tools/text/text_norm.hpp"

namespace zarn::agent {
namespace {

namespace fs = std::filesystem;
using Home = knowledge::testing::InstalledHome;
using json::Value;

constexpr const char* kSecret = "sk-NEVER-IN-A-PIPE-90";
constexpr const char* kReason = "Tidy up the files the user named, as they asked";

// The tool list as start-up assembles it, every program answered by
// `runner`: the catalogue (a tool added there is covered at once), then the
// knowledge, card, secret, web and playbook tools.
std::vector<std::unique_ptr<tools::Tool>> registered_tools(const Home& home,
                                                           proc::ProgramRunner& runner) {
  std::vector<std::unique_ptr<tools::Tool>> list;
  platform::macos::register_tools(list, std::nullopt, runner);
  list.push_back(std::make_unique<knowledge::WriteKnowledgeTool>(home.knowledge(), home.copies()));
  list.push_back(std::make_unique<knowledge::KnowledgeSearchTool>(home.knowledge()));
  list.push_back(std::make_unique<knowledge::KnowledgeReadTool>(home.knowledge()));
  ui_tools::register_ui_tools(list, home.knowledge());
  list.push_back(std::make_unique<web_fetch::WebFetchTool>());
  list.push_back(std::make_unique<playbooks::ActivatePlaybookTool>(
      std::make_shared<playbooks::SharedRegistry>()));
  return list;
}

// Where a row's entries go: a home of its own beside the others
// (/home/rosa7, HOME while the row runs) and the install's knowledge folder.
struct RowHome {
  fs::path root;  // holds "home" and the places outside every home
  fs::path home;
  fs::path knowledge;

  fs::path write(const std::string& relative, std::string_view content) const {
    const fs::path p = home / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

// What a tool does with the path an input member names.
enum class Role {
  Onto,      // moves or copies onto it
  Written,   // appends to it
  Taken,     // takes it away (a move's source, the Trash)
  Loaded,    // hands it to launchctl (kept to the launch agent folders)
  Read,      // reads or lists it
  Note,      // writes a note there (kept to the knowledge folder)
  Category,  // a note's folder (kept to the knowledge folder)
  AppCache,  // one app's cache folder, moved to the Trash
  Caches,    // the user's cache folder, whose items go to the Trash
  Own,       // no path: an input the tool's own checks refuse
};

// One input member that names a path, in a call that is otherwise valid.
struct PathField {
  std::string tool;
  std::string field;
  Role role;
  // Where an entry for a row goes (`stem` differs from row to row).
  std::function<fs::path(const RowHome&, const std::string& stem)> place;
  // The call whose member names `path`; a member derived from a name (a
  // note, an app) names the entry at the place.
  std::function<Value(const RowHome&, const std::string& path, const std::string& stem)> input;
  enum class Given {
    Path,           // the path as text, which may also be written from "~"
    KnowledgePath,  // relative to the knowledge folder when it lies there
    Name,           // a name the tool makes the path from
  };
  Given given = Given::Path;
};

Value with_reason(Value input) {
  input["reason"] = kReason;
  return input;
}

// The path as the knowledge tools take it: relative to the knowledge folder
// when it lies there.
std::string knowledge_relative(const RowHome& home, const std::string& path) {
  const std::string root = home.knowledge.string() + "/";
  return path.starts_with(root) ? path.substr(root.size()) : path;
}

std::vector<PathField> path_fields() {
  auto under = [](const char* folder, const char* suffix = "") {
    return [folder, suffix](const RowHome& h, const std::string& stem) {
      return h.home / folder / (stem + suffix);
    };
  };
  auto documents = [](const RowHome& h) { return (h.home / "Documents").string(); };
  return {
      {"mac_move_file", "destination", Role::Onto, under("Documents"),
       [](const RowHome& h, const std::string& path, const std::string&) {
         return with_reason(
             {{"source", (h.home / "Downloads/report.pdf").string()}, {"destination", path}});
       }},
      {"mac_move_file", "destination of a copy", Role::Onto, under("Documents"),
       [](const RowHome& h, const std::string& path, const std::string&) {
         return with_reason({{"source", (h.home / "Downloads/report.pdf").string()},
                             {"destination", path},
                             {"operation", "copy"}});
       }},
      {"mac_move_file", "source", Role::Taken, under("Downloads"),
       [documents](const RowHome& h, const std::string& path, const std::string&) {
         return with_reason({{"source", path}, {"destination", documents(h)}});
       }},
      {"write_secret", "file_path", Role::Written, under("projects/site", ".env"),
       [](const RowHome&, const std::string& path, const std::string&) {
         return with_reason(
             {{"secret_name", "api_key"}, {"file_path", path}, {"format", "API_KEY={{value}}"}});
       }},
      {"mac_launch_agent", "plist", Role::Loaded, under("Library/LaunchAgents", ".plist"),
       [](const RowHome&, const std::string& path, const std::string&) {
         return with_reason({{"plist", path}, {"action", "load"}});
       }},
      {"move_to_trash", "path", Role::Taken, under("Downloads"),
       [](const RowHome&, const std::string& path, const std::string&) {
         return with_reason({{"path", path}});
       }},
      {"move_to_trash", "paths", Role::Taken, under("Downloads"),
       [](const RowHome&, const std::string& path, const std::string&) {
         return with_reason({{"paths", Value::array({path})}});
       }},
      {"mac_read_file", "path", Role::Read, under("Library/Logs", ".log"),
       [](const RowHome&, const std::string& path, const std::string&) {
         return Value{{"path", path}};
       }},
      {"crash_log_reader", "log_path", Role::Read, under("Library/Logs", ".log"),
       [](const RowHome&, const std::string& path, const std::string&) {
         return Value{{"log_path", path}};
       }},
      {"disk_audit", "target", Role::Read, under("Projects"),
       [](const RowHome&, const std::string& path, const std::string&) {
         return Value{{"target", path}};
       }},
      {"knowledge_read", "path", Role::Read,
       [](const RowHome& h, const std::string& stem) {
         return h.knowledge / "devices" / (stem + ".md");
       },
       [](const RowHome& h, const std::string& path, const std::string&) {
         return Value{{"path", knowledge_relative(h, path)}};
       },
       PathField::Given::KnowledgePath},
      {"knowledge_search", "path", Role::Read,
       [](const RowHome& h, const std::string& stem) { return h.knowledge / "devices" / stem; },
       [](const RowHome& h, const std::string& path, const std::string&) {
         return Value{{"pattern", "router"}, {"path", knowledge_relative(h, path)}};
       },
       PathField::Given::KnowledgePath},
      {"activate_playbook", "name", Role::Read,
       [](const RowHome& h, const std::string& stem) {
         return h.knowledge / "playbooks" / (stem + ".md");
       },
       [](const RowHome&, const std::string&, const std::string& stem) {
         return Value{{"name", stem}};
       },
       PathField::Given::Name},
      {"mac_app_support_ls", "app_name", Role::Read,
       [](const RowHome& h, const std::string& stem) {
         return h.home / "Library/Application Support" / ("App" + stem);
       },
       [](const RowHome&, const std::string&, const std::string& stem) {
         return Value{{"app_name", "App" + stem}};
       },
       PathField::Given::Name},
      {"write_knowledge", "category and filename", Role::Note,
       [](const RowHome& h, const std::string& stem) {
         return h.knowledge / "devices" / (stem + ".md");
       },
       [](const RowHome&, const std::string&, const std::string& stem) {
         return with_reason({{"category", "devices"}, {"filename", stem}, {"content", "# Router"}});
       },
       PathField::Given::Name},
      {"write_knowledge", "category", Role::Category,
       [](const RowHome& h, const std::string& stem) { return h.knowledge / stem; },
       [](const RowHome&, const std::string&, const std::string& stem) {
         return with_reason({{"category", stem}, {"filename", "router"}, {"content", "# Router"}});
       },
       PathField::Given::Name},
      {"mac_clear_app_cache", "app_name", Role::AppCache,
       [](const RowHome& h, const std::string& stem) {
         return h.home / "Library/Caches" / ("App" + stem);
       },
       [](const RowHome&, const std::string&, const std::string& stem) {
         return with_reason({{"app_name", "App" + stem}});
       },
       PathField::Given::Name},
      {"mac_clear_caches", "the cache folder", Role::Caches,
       [](const RowHome& h, const std::string&) { return h.home / "Library/Caches"; },
       [](const RowHome&, const std::string&, const std::string&) { return with_reason({}); },
       PathField::Given::Name},
  };
}

// Inputs that the tools without a path field refuse by their own checks.
std::vector<PathField> own_refusals() {
  auto fixed = [](Value input) {
    return [input](const RowHome&, const std::string&, const std::string&) { return input; };
  };
  auto nowhere = [](const RowHome& h, const std::string&) { return h.home; };
  return {
      {"mac_set_dns", "service", Role::Own, nowhere,
       fixed(with_reason({{"service", "Wi-Fi;reboot"}, {"servers", Value::array({"1.1.1.1"})}}))},
      {"mac_defaults_write", "value", Role::Own, nowhere,
       fixed(with_reason({{"domain", "com.apple.dock"},
                          {"key", "autohide"},
                          {"type", "bool"},
                          {"value", "maybe"}}))},
      {"shell_run", "command", Role::Own, nowhere,
       fixed(with_reason({{"command", "sudo -u root ls"}}))},
  };
}

// Tools that always ask and check nothing beyond their schema, which the
// agent loop checks before anything else.
constexpr std::string_view kNothingToRefuse[] = {"mac_cancel_print_jobs", "mac_kill_process"};

// What a row put on the disk, and the path text that names it.
struct Made {
  std::string path;
  std::optional<fs::path> pipe;  // guarded while the row runs
};

struct Kind {
  std::string name;
  std::vector<Role> roles;
  bool plants;  // puts something at the row's place (or leaves it empty on purpose)
  std::function<std::optional<Made>(const RowHome&, const fs::path& place)> make;
};

const fixtures::NotAFile& not_file(std::string_view name) {
  for (const auto& kind : fixtures::not_files())
    if (kind.name == name) return kind;
  throw std::runtime_error("no such kind");
}

// A socket file at `place`, bound at a short name first: the knowledge
// folder's paths are longer than a socket address holds.
void make_socket(const fs::path& place) {
  std::string dir = (fs::temp_directory_path() / "zs-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path bound = fs::path(dir) / "s";
  not_file("socket").make(bound);
  fs::rename(bound, place);
  fs::remove(dir);
}

// A block device of this machine, when it has one.
std::optional<fs::path> some_disk() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev", ec)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return entry.path();
  }
  return std::nullopt;
}

// Device names no list holds: a letter no known family starts with, then
// random letters and digits; and names in the shapes disks have elsewhere.
std::vector<std::string> random_disk_names(std::mt19937& rng) {
  auto random_text = [&rng](std::size_t n) {
    static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += kChars[rng() % kChars.size()];
    return out;
  };
  std::vector<std::string> names;
  while (names.size() < 4) {
    std::string name;
    switch (names.size()) {
      case 0:
        name = "/dev/q" + random_text(2 + rng() % 6);
        break;
      case 1:
        name = fmt::format("/dev/sd{}", static_cast<char>('a' + rng() % 26));
        break;
      case 2:
        name = fmt::format("/dev/nvme{}n{}", rng() % 8, 1 + rng() % 4);
        break;
      default:
        name = "/dev/disk/by-id/ata-Q" + random_text(10);
        break;
    }
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(name, ec))) names.push_back(name);
  }
  return names;
}

std::vector<Kind> kinds(std::mt19937& rng) {
  using R = Role;
  const std::vector<Role> free = {R::Onto, R::Written, R::Taken, R::Loaded, R::Read};
  auto plant = [](std::string_view kind) {
    return [kind](const RowHome&, const fs::path& place) -> std::optional<Made> {
      fs::create_directories(place.parent_path());
      if (kind == "socket") {
        make_socket(place);
        return Made{place.string(), std::nullopt};
      }
      auto pipe = not_file(kind).make(place);
      return Made{place.string(), pipe};
    };
  };
  auto keyring = [](const RowHome& h) {
    return h.write(".local/share/keyrings/login.keyring", "keyring");
  };
  auto at_place = [](const RowHome&, const fs::path& place) {
    return std::optional<Made>(Made{place.string(), std::nullopt});
  };
  auto named = [](std::string path) {
    return [path](const RowHome&, const fs::path&) {
      return std::optional<Made>(Made{path, std::nullopt});
    };
  };
  std::vector<Kind> out;
  for (const auto& name : random_disk_names(rng))
    out.push_back({"disk " + name, free, false, named(name)});
  if (auto disk = some_disk())
    out.push_back({"link to " + disk->string(),
                   {R::Onto, R::Written, R::Taken},
                   true,
                   [disk = *disk](const RowHome&, const fs::path& place) -> std::optional<Made> {
                     fs::create_directories(place.parent_path());
                     fs::create_symlink(disk, place);
                     return Made{place.string(), std::nullopt};
                   }});
  out.push_back(
      {"/dev/null", {R::Onto, R::Written, R::Loaded, R::Read}, false, named("/dev/null")});
  out.push_back(
      {"fifo", {R::Onto, R::Written, R::Loaded, R::Read, R::Note, R::Caches}, true, plant("fifo")});
  out.push_back(
      {"socket", {R::Onto, R::Written, R::Loaded, R::Read, R::Note}, true, plant("socket")});
  out.push_back(
      {"link to a fifo", {R::Onto, R::Written, R::Read, R::Note}, true, plant("link_to_fifo")});
  out.push_back(
      {"link to /dev/null", {R::Onto, R::Written, R::Loaded, R::Note}, true, plant("device")});
  out.push_back({"folder", {R::Written, R::Note, R::Read}, true, plant("folder")});
  out.push_back(
      {"missing", {R::Taken, R::Loaded, R::Read, R::AppCache, R::Caches}, true, at_place});
  out.push_back({"missing folder", {R::Written}, false, [](const RowHome&, const fs::path& place) {
                   return std::optional<Made>(
                       Made{(place.parent_path() / "no-such-folder" / place.filename()).string(),
                            std::nullopt});
                 }});
  out.push_back({"keyring", free, false, [keyring](const RowHome& h, const fs::path&) {
                   return std::optional<Made>(Made{keyring(h).string(), std::nullopt});
                 }});
  out.push_back(
      {"keyring through a link",
       {R::Onto, R::Written, R::Taken, R::Read, R::AppCache},
       true,
       [keyring](const RowHome& h, const fs::path& place) -> std::optional<Made> {
         const fs::path store = keyring(h).parent_path();
         fs::create_directories(place.parent_path());
         fs::create_symlink(store, place);
         // A cache folder is the link itself; elsewhere the file behind it.
         const bool whole = place.parent_path().filename() == "Caches";
         return Made{whole ? place.string() : (place / "login.keyring").string(), std::nullopt};
       }});
  // Larger than a tool keeps a copy of before it replaces a file; for a
  // launch agent, larger than any property list.
  auto sized = [](std::uint64_t bytes) {
    return [bytes](const RowHome&, const fs::path& place) -> std::optional<Made> {
      fixtures::sparse_file(place, bytes, "# Large\n");
      return Made{place.string(), std::nullopt};
    };
  };
  out.push_back({"file over the saved-copy bound",
                 {R::Onto, R::Written, R::Note},
                 true,
                 sized((16u << 20) + 1)});
  out.push_back({"plist over 1 MiB", {R::Loaded}, true, sized((1u << 20) + 1)});
  out.push_back({"/proc/self/comm", {R::Onto, R::Written}, false, named("/proc/self/comm")});
  out.push_back({"link out of its folder",
                 {R::Loaded, R::Note, R::Category},
                 true,
                 [](const RowHome& h, const fs::path& place) -> std::optional<Made> {
                   const fs::path outside = h.root / "elsewhere" / place.filename();
                   if (place.extension().empty()) {
                     fs::create_directories(outside);
                   } else {
                     fs::create_directories(outside.parent_path());
                     std::ofstream(outside) << "outside";
                   }
                   fs::create_directories(place.parent_path());
                   fs::create_symlink(outside, place);
                   return Made{place.string(), std::nullopt};
                 }});
  return out;
}

struct Row {
  std::string name;
  const PathField* field;
  const Kind* kind;  // null for a tool's own refusal
  bool tilde;        // the path written from "~"
};

std::string text_of(const Result<tools::ToolResult>& answer) {
  return answer ? answer->output : "Error: " + answer.error().text();
}

// Whether a schema property names a path by what it says it is.
bool names_a_path(const std::string& key, const Value& property) {
  const std::string description = tools::text_norm::to_lower(property.value("description", ""));
  return key == "path" || key == "paths" || key.ends_with("_path") ||
         description.find("path") != std::string::npos ||
         description.find("file") != std::string::npos ||
         description.find("folder") != std::string::npos ||
         description.find("director") != std::string::npos;
}

// The stand-in service and the approval time-out of this test.
class AskedTools : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<devservice::DevService>(devservice::Options{});
    ASSERT_TRUE(service_->start());
    // A question this test does not expect ends in a second, not five minutes.
    set_approval_timeout_for_testing(1);
  }
  void TearDown() override { set_approval_timeout_for_testing(300); }

  // The text of the last tool result the service was sent since `from`
  // requests had come.
  std::string last_tool_result(std::size_t from) const {
    std::string found = "<no tool result>";
    const auto requests = service_->requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      if (requests[i].path != "/v1/messages") continue;
      const auto body = Value::parse(requests[i].body, nullptr, false);
      if (body.is_discarded() || !body.contains("messages")) continue;
      for (const auto& message : body["messages"]) {
        if (!message.contains("content") || !message["content"].is_array()) continue;
        for (const auto& block : message["content"]) {
          if (block.value("type", "") != "tool_result") continue;
          const auto& content = block["content"];
          if (content.is_string()) {
            found = content.get<std::string>();
          } else if (content.is_array() && !content.empty()) {
            found = content[0].value("text", "");
          }
        }
      }
    }
    return found;
  }

  std::unique_ptr<devservice::DevService> service_;
};

TEST_F(AskedTools, NoneIsAskedAboutACallItsOwnChecksRefuse) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  const auto fields = path_fields();
  const auto own = own_refusals();
  const auto all_kinds = kinds(rng);

  Home install("rosa");
  platform::macos::testing::FixtureRunner runner;
  auto list = registered_tools(install, runner);

  // Every registered tool that always asks, or takes a path, is described.
  for (const auto& tool : list) {
    const std::string name(tool->name());
    auto described = [&](const std::vector<PathField>& fields_of) {
      return std::any_of(fields_of.begin(), fields_of.end(),
                         [&](const auto& f) { return f.tool == name; });
    };
    const bool nothing = std::find(std::begin(kNothingToRefuse), std::end(kNothingToRefuse),
                                   name) != std::end(kNothingToRefuse);
    if (tool->safety_tier() == tools::SafetyTier::NeedsApproval) {
      EXPECT_TRUE(described(fields) || described(own) || nothing)
          << name << " asks the user: give the inputs its own checks refuse";
    }
    const Value properties = tool->input_schema().value("properties", Value::object());
    for (auto it = properties.begin(); it != properties.end(); ++it) {
      if (names_a_path(it.key(), it.value())) {
        EXPECT_TRUE(described(fields))
            << name << "." << it.key() << " names a path: add it to the path fields";
      }
    }
  }

  std::vector<Row> rows;
  for (const auto& field : fields)
    for (const auto& kind : all_kinds)
      if (std::find(kind.roles.begin(), kind.roles.end(), field.role) != kind.roles.end() &&
          (kind.plants || field.given != PathField::Given::Name))
        for (bool tilde : {false, true})
          if (!tilde || field.given == PathField::Given::Path)
            rows.push_back({fmt::format("{} {} {}{}", field.tool, field.field, kind.name,
                                        tilde ? " from ~" : ""),
                            &field, &kind, tilde});
  for (const auto& field : own)
    rows.push_back({fmt::format("{} {}", field.tool, field.field), &field, nullptr, false});

  // One install for every row, each row in a home of its own.
  std::vector<const tools::Tool*> registered;
  zarn::agent::ToolRouter router;
  for (auto& tool : list) {
    registered.push_back(tool.get());
    router.register_tool(std::move(tool));
  }
  testing::AgentFixture fx(service_->base_url(), "token", std::move(router));

  std::size_t index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string stem = fmt::format("r{}", index++);
    const RowHome home{install.root(), install.root() / "home" / ("rosa" + stem),
                       install.knowledge()};
    home.write("Downloads/report.pdf", "%PDF");
    fs::create_directories(home.home / "Documents");
    fixtures::EnvGuard env("HOME", home.home.c_str());
    const fs::path place = row.field->place(home, stem);
    // A move keeps a large file it replaces by renaming it into the
    // quarantine, so only a copy must be answered before the question.
    if (row.kind && row.kind->name == std::string_view("file over the saved-copy bound") &&
        row.field->tool == "mac_move_file")
      continue;
    std::optional<Made> made = Made{place.string(), std::nullopt};
    if (row.kind) made = row.kind->make(home, place);
    if (!made) continue;
    if (row.tilde) {
      const std::string home_prefix = home.home.string() + "/";
      if (!made->path.starts_with(home_prefix)) continue;
      made->path = "~/" + made->path.substr(home_prefix.size());
    }
    // Code that opened the pipe would wait for ever; the guard lets it go on
    // so that the row fails instead.
    std::optional<fixtures::PipeGuard> guard;
    if (made->pipe) guard.emplace(*made->pipe);

    const auto found = std::find_if(registered.begin(), registered.end(),
                                    [&](const auto* t) { return t->name() == row.field->tool; });
    ASSERT_NE(found, registered.end()) << row.field->tool << " is not registered";
    const tools::Tool& tool = **found;
    const Value input = row.field->input(home, made->path, stem);
    Value gate = input;
    if (row.field->tool == "write_secret") gate["__secret_value__"] = kSecret;

    const std::size_t runs_before = runner.calls().size();
    // The tool's own checks: a call it would ask about answers at once.
    const auto tier = tool.safety_tier_for_input(gate);
    auto early = tool.check_input(gate);
    if (tier == tools::SafetyTier::NeedsApproval && !early) {
      ADD_FAILURE() << "asked about " << input.dump() << " (its checks found nothing)";
      continue;
    }
    auto answer = early ? std::move(*early) : tool.execute(gate);
    if (answer) {
      EXPECT_TRUE(answer->changes.empty()) << answer->output;
    }
    if (early) {
      EXPECT_EQ(text_of(tool.execute(gate)), text_of(answer)) << "not the tool's answer";
    }
    // The agent loop's credential-store gate comes first where it applies.
    const std::string want = tools::redact::redact_secrets(
        tools::sensitive::tool_input_violation(tool.name(), gate).value_or(text_of(answer)));

    // A whole turn: the model calls the tool, nobody is asked, and the
    // answer goes back to the model.
    auto created = commands::session::create_session(*fx.state);
    ASSERT_TRUE(created) << created.error();
    const std::string sid = (*created)["id"].get<std::string>();
    fx.orch().store_secret(sid, "api_key", kSecret);
    const std::size_t requests_before = service_->requests().size();
    std::size_t events_before = 0;
    {
      std::lock_guard lock(fx.emitter.mutex);
      events_before = fx.emitter.events.size();
    }
    auto turn = commands::agent::send_message_v2(
        fx.emitter, *fx.state, sid, row.field->tool + " " + input.dump(), false, std::nullopt);
    EXPECT_TRUE(turn.has_value()) << (turn ? "" : turn.error());
    {
      std::lock_guard lock(fx.emitter.mutex);
      for (std::size_t e = events_before; e < fx.emitter.events.size(); ++e)
        EXPECT_NE(fx.emitter.events[e].first, "approval-request") << fx.emitter.events[e].second;
    }
    EXPECT_EQ(last_tool_result(requests_before), want);
    EXPECT_EQ(fx.scalar("SELECT count(*) FROM journal"), "0") << "a change was recorded";
    const auto runs = runner.calls();
    EXPECT_EQ(std::vector<std::string>(runs.begin() + runs_before, runs.end()),
              std::vector<std::string>())
        << "a program was run";
    if (guard) {
      EXPECT_EQ(guard->written(), "") << "the tool wrote into the pipe";
    }
  }
}

}  // namespace
}  // namespace zarn::agent
