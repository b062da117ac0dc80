/*
 * Drives the update service end to end against a local HTTPS service: a test publishes a signed
 * package and its manifest, asks for a check, then passes the returned check id to an install and
 * looks at the files on disk. The fixture keeps one certificate authority and two signing keys for
 * the whole suite, while the service and the installed copy are made anew for every test. An
 * install depends on the latest check, whose update it uses up whether it succeeds or fails
 * verification. Separate tests without the fixture cover the draft parsing, the source resolution
 * and the package URL rules.
 */
#include "app/updates/updater.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/change_safety/testing/trash_home.hpp"
#include "devservice/service.hpp"
#include "devservice/test_ca.hpp"
#include "shell/testing/package.hpp"
#include "shell/testing/signing_key.hpp"
#include "zarn-tools/testing/fixtures.hpp"

// POSIX leaves this declaration to the program; the restart test hands it to posix_spawn so that
// the child gets the same environment.
extern char** environ;

namespace zarn::updater {
namespace {
namespace fs = std::filesystem;
using shell::testing::bundle_package;
using shell::testing::SigningKey;

// The stand-in service over HTTPS with a throw-away CA, a release key, and
// an installed copy "Zarn.app" of version 2.5.42 in a home with its own Trash.
class UpdateFlow : public ::testing::Test {
 protected:
  // Runs once for the suite. If the authority cannot be generated, the assertion returns early and
  // the keys stay null, which the deletes in the teardown accept.
  static void SetUpTestSuite() {
    auto ca = devservice::TestCa::generate();
    ASSERT_TRUE(ca.has_value()) << ca.error().text();
    ca_ = ca->release();
    key_ = new SigningKey();
    other_key_ = new SigningKey();
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete key_;
    delete other_key_;
  }

  // A new service per test means that manifests, scripted replies and request counts do not carry
  // over from one test to the next.
  void SetUp() override {
    devservice::Options options;
    options.tls = devservice::TlsFiles{ca_->cert_file(), ca_->key_file()};
    service_ = std::make_unique<devservice::DevService>(options);
    ASSERT_TRUE(service_->start().has_value());
    // The folder bears the test's name, so tests do not touch each other's copy, and it is emptied
    // first in case an earlier run left something.
    apps_ = trash_tool::testing::trash_home() / "apps" /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(apps_);
    fs::create_directories(apps_ / "Zarn.app/resources");
    std::ofstream(apps_ / "Zarn.app/zarn") << "#!/bin/sh\n";
    fs::permissions(apps_ / "Zarn.app/zarn", fs::perms::owner_all);
    std::ofstream(apps_ / "Zarn.app/resources/VERSION") << "2.5.42";
  }

  std::unique_ptr<UpdateService> make_service(std::string endpoint = {},
                                              shell::updater::TrashFn trash = native_trash(),
                                              ServiceOptions options = {}) {
    // An empty endpoint stands for the manifest of this test's own service; its port is only known
    // once SetUp has started it.
    if (endpoint.empty()) endpoint = service_->base_url() + "/downloads/latest.json";
    auto component = std::make_shared<shell::updater::Updater>(
        shell::updater::Config{{endpoint}, key_->public_key()}, "2.5.42",
        shell::updater::InstallTarget{apps_ / "Zarn.app", "zarn"}, std::move(trash));
    // Without this anchor the client would have no reason to accept a certificate issued by the
    // suite's own authority.
    options.ca_file = ca_->ca_file();
    // The lambda reads the fixture's path when called, so the service must not outlive the
    // fixture. It names the same copy as the install target above.
    options.executable = [this] { return std::optional(apps_ / "Zarn.app/zarn"); };
    return std::make_unique<UpdateService>(nullptr, component, options);
  }

  // Publishes `package` as release `version`, signed by `signer`.
  void publish(const std::string& version, const std::string& package, const SigningKey& signer,
               std::string_view pub_date = "2025-01-02T03:04:05+02:00") {
    const std::string name = "Zarn-" + version + ".app.tar.gz";
    service_->put_package(name, package);
    // The signature covers the package bytes given here, so replacing the stored package later
    // leaves a signature that no longer fits. The version is written with a leading "v", which the
    // check result drops: "v2.6.0" is reported as "2.6.0".
    service_->set_update_manifest(fmt::format(
        R"({{"version":"v{}","notes":"Fixes","pub_date":"{}","platforms":{{"{}":{{"url":"{}/downloads/{}","signature":"{}"}}}}}})",
        version, pub_date, shell::updater::platform_keys().front(), service_->base_url(), name,
        signer.sign(package)));
  }

  std::string installed_version() const {
    return fixtures::read_file(apps_ / "Zarn.app/resources/VERSION");
  }

  static devservice::TestCa* ca_;
  // The components in these tests are configured with the public half of key_; other_key_ only
  // signs, so its packages must be refused.
  static SigningKey* key_;
  static SigningKey* other_key_;
  std::unique_ptr<devservice::DevService> service_;
  fs::path apps_;
};
devservice::TestCa* UpdateFlow::ca_ = nullptr;
SigningKey* UpdateFlow::key_ = nullptr;
SigningKey* UpdateFlow::other_key_ = nullptr;

TEST_F(UpdateFlow, FindsDownloadsVerifiesAndInstallsOverHttps) {
  const std::string package = bundle_package("2.6.0");
  publish("2.6.0", package, *key_);
  auto service = make_service();

  auto found = service->check();
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ((*found)["status"], "available");
  EXPECT_EQ((*found)["version"], "2.6.0");
  EXPECT_EQ((*found)["notes"], "Fixes");
  // The date is normalised to UTC: 03:04:05 at +02:00 becomes 01:04:05 at +00:00.
  EXPECT_EQ((*found)["date"], "2025-01-02T01:04:05+00:00");
  EXPECT_EQ((*found)["sourceRevision"], 0);
  const std::string check_id = (*found)["checkId"];
  // As long as a hyphenated UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(check_id.size(), 36u);

  std::vector<json::Ordered> progress;
  auto installed =
      service->install(check_id, 0, [&](const json::Ordered& m) { progress.push_back(m); });
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(installed_version(), "2.6.0");

  // The least a complete install can report: the opening message at zero, one message with
  // received bytes, and the closing "installing".
  ASSERT_GE(progress.size(), 3u);
  // The opening message carries no total; the later download messages do.
  EXPECT_EQ(json::dump(progress.front()), R"({"event":"downloading","downloaded":0})");
  EXPECT_EQ(json::dump(progress.back()), R"({"event":"installing"})");
  std::uint64_t last = 0;
  // Skips the first and last messages, which have other shapes. Between them the byte count must
  // strictly grow, so a repeated count fails too.
  for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
    EXPECT_EQ(progress[i]["event"], "downloading");
    EXPECT_GT(progress[i]["downloaded"].get<std::uint64_t>(), last);
    last = progress[i]["downloaded"];
    EXPECT_EQ(progress[i]["total"], package.size());
  }
  EXPECT_EQ(last, package.size());

  // The old copy went to the Trash; nothing else is left beside the new one.
  std::vector<std::string> beside;
  // A download or unpacking folder left next to the application would show up here as a second
  // name.
  for (const auto& e : fs::directory_iterator(apps_)) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"Zarn.app"});
  bool old_in_trash = false;
  for (const auto& e : fs::directory_iterator(trash_tool::testing::trash_files())) {
    // The old copy is recognised by its version file and not by its name, as the Trash may rename
    // an entry when the name is taken.
    if (fixtures::read_file(e.path() / "resources/VERSION") == "2.5.42") old_in_trash = true;
  }
  EXPECT_TRUE(old_in_trash);

  // The update was consumed: the same check id cannot install again.
  EXPECT_EQ(service->install(check_id, 0, nullptr).error(), "stale_check");
}

TEST_F(UpdateFlow, RefusesTamperedOrForeignPackagesAndReplacesNothing) {
  struct Case {
    std::string name;
    std::function<void()> publish;
  };
  const std::string package = bundle_package("2.6.0");
  std::string tampered = package;
  // Flipping one bit keeps the length the same, so a size comparison could not catch the change;
  // only the signature can.
  tampered[tampered.size() / 2] ^= 0x01;
  const std::vector<Case> cases = {
      {"tampered_package",
       [&] {
         publish("2.6.0", package, *key_);
         // Publishing comes first: it stores and signs the good package, and this line then swaps
         // the bytes under the same name while the manifest keeps the old signature.
         service_->put_package("Zarn-2.6.0.app.tar.gz", tampered);
       }},
      {"wrong_key", [&] { publish("2.6.0", package, *other_key_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    auto service = make_service();
    auto found = service->check();
    ASSERT_TRUE(found.has_value()) << found.error();
    std::vector<std::string> events;
    auto r = service->install((*found)["checkId"].get<std::string>(), 0,
                              [&](const json::Ordered& m) { events.push_back(m["event"]); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "signature_invalid");
    // Shows the order inside the install: the signature is judged before "installing" is announced
    // and before the old copy is touched.
    EXPECT_EQ(std::count(events.begin(), events.end(), "installing"), 0);
    EXPECT_EQ(installed_version(), "2.5.42");
    // The failed install consumed the update.
    EXPECT_EQ(service->install((*found)["checkId"].get<std::string>(), 0, nullptr).error(),
              "stale_check");
  }
}

TEST_F(UpdateFlow, CheckFaultsAnswerTheirCodes) {
  // A manifest reached over plain http is never read.
  devservice::DevService plain{devservice::Options{}};
  // Default options carry no TLS files, so this second service speaks plain http.
  ASSERT_TRUE(plain.start().has_value());
  plain.set_update_manifest(R"({"version":"9.0.0","url":"x","signature":"y"})");
  auto over_http = make_service(plain.base_url() + "/downloads/latest.json");
  EXPECT_EQ(over_http->check().error(), "check_failed");
  // A count of zero shows that the refusal came before a request was sent, not after reading the
  // answer.
  EXPECT_EQ(plain.request_count("/downloads/latest.json"), 0u);

  auto service = make_service();
  // A downgrade is no update, and nothing can be installed after it.
  publish("2.5.9", bundle_package("2.5.9"), *key_);
  // Versions compare by number: 9 is below 42, so 2.5.9 is older than the installed 2.5.42,
  // although a text comparison would call it newer.
  auto older = service->check();
  ASSERT_TRUE(older.has_value()) << older.error();
  EXPECT_EQ(
      json::dump(*older),
      R"({"status":"upToDate","sourceRevision":0,"checkId":null,"version":null,"notes":null,"date":null})");
  EXPECT_EQ(service->install("00000000-0000-4000-8000-000000000000", 0, nullptr).error(),
            "stale_check");

  // No manifest at all (204).
  service_->set_update_manifest(std::nullopt);
  EXPECT_EQ((*service->check())["status"], "upToDate");

  // A package on another host, a body that is not JSON, a server error.
  service_->set_update_manifest(fmt::format(
      R"({{"version":"3.0.0","url":"https://example.com/downloads/Zarn.app.tar.gz","signature":"x"}})"));
  EXPECT_EQ(service->check().error(), "manifest_incompatible");
  service_->set_update_manifest("<html>");
  EXPECT_EQ(service->check().error(), "manifest_incompatible");
  // The manifest is still the HTML text from above, so the different code proves that the server's
  // status is judged before the body.
  service_->script().push("/downloads/latest.json", devservice::ScriptedReply{500});
  EXPECT_EQ(service->check().error(), "check_failed");

  // A package that is gone by the time it is fetched.
  publish("2.6.0", bundle_package("2.6.0"), *key_);
  auto found = service->check();
  ASSERT_TRUE(found.has_value());
  // The check has already succeeded, so the fault lies in the install's own download and must get
  // a download code, not a check code.
  service_->put_package("Zarn-2.6.0.app.tar.gz", "");
  service_->script().push("/downloads/([^/]+)", devservice::ScriptedReply{404});
  EXPECT_EQ(service->install((*found)["checkId"].get<std::string>(), 0, nullptr).error(),
            "download_failed");
  EXPECT_EQ(installed_version(), "2.5.42");

  // The source test reports even an older release and takes no lock.
  publish("1.0.0", bundle_package("1.0.0"), *key_);
  // An ordinary check would call 1.0.0 "upToDate" and return null fields. The test names the
  // release it saw, and says "notVerified" for its signature.
  auto tested = service->test_source(UpdateDraft{});
  ASSERT_TRUE(tested.has_value()) << tested.error();
  EXPECT_EQ(json::dump(*tested),
            fmt::format(R"({{"version":"1.0.0","target":"{}","signatureStatus":"notVerified"}})",
                        shell::updater::platform_keys().front()));
  // Filling in an endpoint and a key does not help: the custom mode itself is refused.
  EXPECT_EQ(service->test_source(UpdateDraft{UpdateMode::Custom, "https://x", "k"}).error(),
            "custom_source_disabled");
}

TEST_F(UpdateFlow, OneCheckOrInstallAtATime) {
  publish("2.6.0", bundle_package("2.6.0"), *key_);
  auto service = make_service();
  // The delay holds the first check open long enough for the calls below to meet it in progress.
  service_->script().push(
      "/downloads/latest.json",
      devservice::ScriptedReply{.status = 204, .delay = std::chrono::milliseconds(400)});
  auto first = std::async(std::launch::async, [&] { return service->check(); });
  while (service_->request_count("/downloads/latest.json") == 0) std::this_thread::yield();
  // The loop above has seen the request arrive, so the first check is surely running here; without
  // that wait this call could win the race.
  EXPECT_EQ(service->check().error(), "busy");
  // The id "x" belongs to no check, yet the answer is "busy" and not "stale_check", so the running
  // check is tested for first.
  EXPECT_EQ(service->install("x", 0, nullptr).error(), "busy");
  // A settings save does not wait for the check nor make it stale.
  EXPECT_TRUE(service->save(UpdateDraft{}).has_value());
  // Waits for the first check to end; the two checks below would otherwise be answered "busy".
  EXPECT_TRUE(first.get().has_value());

  // A second check empties the first one's update.
  auto a = service->check();
  auto b = service->check();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(service->install((*a)["checkId"].get<std::string>(), 0, nullptr).error(),
            "stale_check");
  // The id is the current one but the check reported revision 0, so revision 1 does not match.
  // Both values must agree.
  EXPECT_EQ(service->install((*b)["checkId"].get<std::string>(), 1, nullptr).error(),
            "stale_check");
}

// The installed copy runs as a real process. It restarts the way the shell
// does after its event loop, once the update is in place: what starts must
// be the new copy at the installed path, not the old one in the Trash.
TEST_F(UpdateFlow, ARestartAfterTheInstallRunsTheNewVersion) {
  publish("2.6.0", bundle_package("2.6.0"), *key_);
  // The probe replaces the shell script of the fixture, so that the old copy is a program which
  // can wait and restart.
  fs::copy_file(ZARN_RESTART_PROBE, apps_ / "Zarn.app/zarn", fs::copy_options::overwrite_existing);

  int to_app[2], from_app[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the write
  // end of its own input, closing it here would never give it end of file.
  ASSERT_EQ(::pipe2(to_app, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_app, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on descriptors 0 and 1 do not inherit close-on-exec, so they are what the child
  // keeps.
  posix_spawn_file_actions_adddup2(&actions, to_app[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_app[1], 1);
  std::string exe = (apps_ / "Zarn.app/zarn").string();
  char* argv[] = {exe.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_app[0]);
  ::close(from_app[1]);
  FILE* out = ::fdopen(from_app[0], "r");
  char line[256] = {0};
  // Blocks until the child has reported, which guarantees that the old copy is running before its
  // folder is replaced.
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  EXPECT_STREQ(line, "ready\n");

  auto service = make_service();
  auto found = service->check();
  ASSERT_TRUE(found.has_value()) << found.error();
  auto installed = service->install((*found)["checkId"].get<std::string>(), 0, nullptr);
  ASSERT_TRUE(installed.has_value()) << installed.error();

  ::close(to_app[1]);  // the app restarts now
  // Reading ends only when the last holder of the pipe's write end has closed it, so this also
  // collects what the restarted copy prints.
  std::string rest;
  while (std::fgets(line, sizeof line, out) != nullptr) rest += line;
  std::fclose(out);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(rest, "2.6.0\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// An install that throws half way (here the Trash step) must not leave the
// updater answering "busy" until the app restarts.
TEST_F(UpdateFlow, AnInstallThatThrowsLeavesTheUpdaterFree) {
  publish("2.6.0", bundle_package("2.6.0"), *key_);
  // The function throws instead of returning an error, so the install is left by unwinding and not
  // by its ordinary failure path.
  auto service = make_service({}, [](const fs::path&) -> std::expected<void, std::string> {
    throw std::runtime_error("the Trash broke");
  });
  auto found = service->check();
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_THROW((void)service->install((*found)["checkId"].get<std::string>(), 0, nullptr),
               std::runtime_error);
  auto again = service->check();
  EXPECT_TRUE(again.has_value()) << again.error();
}

// A package is held in memory until its signature is checked, so the
// download stops at the size cap, whether the length is announced or not.
TEST_F(UpdateFlow, APackageAboveTheSizeCapIsNotDownloaded) {
  std::string big;
  // A fixed seed makes the bytes the same on every run, and unsigned overflow simply wraps. The
  // top byte is used because the low bits of such a generator repeat quickly: x = 1 gives 0, the
  // next x = 1103527590 gives 65.
  for (std::uint32_t x = 1; big.size() < 256 * 1024; x = x * 1103515245u + 12345u)
    big.push_back(static_cast<char>(x >> 24));  // does not compress
  const std::string package = shell::testing::make_package({{"Zarn.app/zarn", "#!/bin/sh\n", 0755},
                                                            {"Zarn.app/resources/VERSION", "2.6.0"},
                                                            {"Zarn.app/resources/blob", big}});
  // Guards the test itself: if the package shrank below the cap of 65,536 bytes, the download
  // would be allowed and nothing would be proved.
  ASSERT_GT(package.size(), 200u * 1024);
  publish("2.6.0", package, *key_);
  ServiceOptions capped;
  capped.max_package_bytes = 64 * 1024;
  auto service = make_service({}, native_trash(), capped);
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced);
    if (!announced) {
      // A chunked reply has no content length, so the cap can only be applied to the bytes as they
      // arrive.
      devservice::ScriptedReply chunked;
      chunked.status = 200;
      chunked.body = package;
      chunked.chunked = true;
      service_->script().push("/downloads/([^/]+)", chunked);
    }
    auto found = service->check();
    ASSERT_TRUE(found.has_value()) << found.error();
    std::uint64_t received = 0;
    auto r =
        service->install((*found)["checkId"].get<std::string>(), 0, [&](const json::Ordered& m) {
          // Messages without a byte count are passed over, since indexing a const object by a
          // missing key is not allowed.
          if (m.contains("downloaded")) received = m["downloaded"];
        });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "download_failed");
    EXPECT_LE(received, 64u * 1024);
    EXPECT_EQ(installed_version(), "2.5.42");
  }
}

TEST_F(UpdateFlow, ATranslocatedCopyIsNotReplaced) {
  // No install target is given, unlike in make_service.
  auto component = std::make_shared<shell::updater::Updater>(
      shell::updater::Config{{service_->base_url() + "/downloads/latest.json"}, key_->public_key()},
      "2.5.42", std::nullopt, native_trash());
  ServiceOptions options;
  options.executable = [] {
    return std::optional<fs::path>("/private/var/folders/AppTranslocation/X/d/Zarn.app/zarn");
  };
  UpdateService service(nullptr, component, options);
  // No check has run, yet the answer is not "stale_check": the location is judged before the check
  // id.
  EXPECT_EQ(service.install("no-check", 0, nullptr).error(), "install_location");
}

TEST(UpdateSettings, AlwaysTheBuiltInSource) {
  const ResolvedSource built_in{std::string(kDefaultEndpoint), std::string(kDefaultPublicKey)};
  // Catches a character lost from the split literal; padded base64 comes in groups of four, here
  // 38 of them.
  EXPECT_EQ(kDefaultPublicKey.size(), 152u);
  EXPECT_EQ(json::dump(response(built_in, built_in)),
            fmt::format(R"({{"mode":"default","endpoint":"{0}","publicKey":"{1}","revision":0,)"
                        R"("defaultEndpoint":"{0}","defaultPublicKey":"{1}"}})",
                        kDefaultEndpoint, kDefaultPublicKey));
  // The foreign endpoint parses without error but is ignored: in the default mode the resolved
  // source is the built-in one.
  auto other = parse_draft(json::Value{{"mode", "default"}, {"endpoint", "https://evil"}});
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(resolve_draft(*other, built_in)->endpoint, kDefaultEndpoint);
  auto custom = parse_draft(json::Value{{"mode", {{"custom", nullptr}}}});
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(resolve_draft(*custom, built_in).error(), "custom_source_disabled");
  EXPECT_EQ(parse_draft(json::Value::object()).error(), "missing field `mode`");
  EXPECT_FALSE(parse_draft(json::Value{{"mode", "other"}}).has_value());
  // A field of the wrong type fails the parse even in the default mode, where its value would not
  // be used.
  EXPECT_FALSE(parse_draft(json::Value{{"mode", "default"}, {"endpoint", 5}}).has_value());
  // The draft may also come as an array in field order: mode, endpoint, public key, with null for
  // an absent value.
  EXPECT_TRUE(parse_draft(json::Value::array({"default", nullptr, nullptr})).has_value());
}

TEST(ValidateArtifactUrl, OnlyPackagesOnTheServiceHost) {
  const std::string_view endpoint = kDefaultEndpoint;
  // Port 443 equals the https default, the host ignores case, and the file name may consist of the
  // required ending alone.
  for (std::string_view good : {"https://api.zarn.app/downloads/Zarn-2.6.0.app.tar.gz",
                                "https://api.zarn.app:443/downloads/Zarn.app.tar.gz",
                                "https://API.zarn.app/downloads/.app.tar.gz"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(validate_artifact_url(good, endpoint).has_value());
  }
  // Nearly every entry breaks a single rule. A bare "?" already counts as a query, and the path is
  // case-sensitive although the host is not.
  for (std::string_view bad : {"https://api.zarn.app:8443/downloads/Zarn.app.tar.gz",
                               "https://api.zarn.app/downloads/Zarn.app.tar.gz?x=1",
                               "https://api.zarn.app/downloads/Zarn.app.tar.gz?",
                               "https://api.zarn.app/downloads/Zarn.app.tar.gz#f",
                               "https://me@api.zarn.app/downloads/Zarn.app.tar.gz",
                               "http://api.zarn.app/downloads/Zarn.app.tar.gz",
                               "https://other.zarn.app/downloads/Zarn.app.tar.gz",
                               "https://api.zarn.app/Downloads/Zarn.app.tar.gz",
                               "https://api.zarn.app/downloads/Zarn.app.tar.gz.exe",
                               "api.zarn.app/downloads/Zarn.app.tar.gz"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(validate_artifact_url(bad, endpoint).error(), "manifest_incompatible");
  }
}

}  // namespace
}  // namespace zarn::updater
