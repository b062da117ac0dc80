/*
 * Feeds whole command lines to safety::hard_denied with one fixed home and checks what comes back:
 * a refusal text for a command that must be stopped, std::nullopt for one that must pass. The
 * refusing tests multiply writers, operators and command shapes by a shared table of store paths,
 * and mix in program names made up at run time so that no list can have foreseen them. The last
 * test skips the command line and calls in_store directly with paths already normalised.
 */
#include "zarn-tools/policy/limits/keyring_limit.hpp"

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "zarn-tools/policy/limits/hard_refusals.hpp"
#include "zarn-tools/testing/command_forms.hpp"

namespace zarn::tools::keyring_limit {
namespace {

#ifdef __APPLE__
// Compared with EXPECT_EQ, so the wording has to match the refusal character for character. The
// platform alone picks the text: paths of both desktops are tested under either one.
const std::string kKeychainRefusal =
    "Refused: this targets your Keychain / security identity — deleting it would lock you out "
    "of saved passwords and app logins, irrecoverably. This is a hard limit.";
#else
const std::string kKeychainRefusal =
    "Refused: this targets your desktop keyring / security identity — deleting it would lock you "
    "out of saved passwords and app logins, irrecoverably. This is a hard limit.";
#endif

// The tilde and $HOME paths below resolve through this value. "~/Library/Keychains" depends on it
// most, since in_store accepts that folder only directly under the given home or at the root.
constexpr std::string_view kHome = "/home/bob";

// The store under the names a line may give it.
constexpr std::string_view kStorePaths[] = {
    "~/.local/share/keyrings/login.keyring",
    "/home/bob/.local/share/keyrings/login.keyring",
    "$HOME/.local/share/keyrings/Default_keyring.keyring",
    "~/.local/share/keyrings",
    "/home/bob/.local/share/../share/keyrings/user.keystore",
    "~/Library/Keychains/login.keychain-db",
    "/Library/Keychains/System.keychain",
    "~/.local/share/kwalletd/kdewallet.kwl",
};

// Program names no list of the policy holds, different on every run.
std::vector<std::string> random_programs(std::size_t count) {
  // Seeded afresh each run, so a failing name cannot be replayed from a seed; the callers'
  // SCOPED_TRACE of the command is what records it.
  std::mt19937 gen(std::random_device{}());
  // Both ends are included, and letters alone keep a name free of anything a shell would treat as
  // a quote, pattern or operator.
  std::uniform_int_distribution<int> letter('a', 'z');
  std::vector<std::string> out;
  // Repeats are not filtered out: with seven free letters there are 26^7, about eight billion,
  // names, and a repeat would only run the same command twice.
  while (out.size() < count) {
    std::string name = "zq";
    for (int i = 0; i < 7; ++i) name += static_cast<char>(letter(gen));
    out.push_back(std::move(name));
  }
  return out;
}

// Every writing redirection, whatever program runs and even with none.
TEST(KeyringLimit, AnyWritingRedirectionIntoTheStoreIsRefused) {
  // The empty writer gives a redirection with no program at all. Readers such as cat and grep
  // belong here too, because touches looks at redirections before it asks which program runs.
  std::vector<std::string> writers = {
      "echo", "cat /dev/null", "printf ''", ":", "true", "", "date", "ls", "grep x /etc/hosts"};
  // The store is named only by the redirection target here, so the keyring text is expected rather
  // than the refusal for unknown programs given a store path.
  for (auto& name : random_programs(4)) writers.push_back(name + " --flag");
  // Each of these opens its target for writing, "<>" for reading as well, and ">&" followed by a
  // path instead of a digit sends both output streams there. With 13 writers and 8 paths the nine
  // operators make 936 commands.
  for (std::string_view op : {">", ">>", ">|", "&>", "&>>", "1>", "2>", "<>", ">&"}) {
    for (const auto& writer : writers) {
      for (std::string_view path : kStorePaths) {
        const std::string command = fmt::format("{} {} {}", writer, op, path);
        SCOPED_TRACE(command);
        // The placeholder makes a wrongly allowed command show up as "<passed>" in the failure
        // message, and it can never equal the refusal.
        EXPECT_EQ(safety::hard_denied(command, kHome).value_or("<passed>"), kKeychainRefusal);
      }
    }
  }
}

// A program given a path in the store may write it, unless it is known only
// to read: writers by an operand, an option's value, an attached value.
TEST(KeyringLimit, AnyProgramButAReaderGivenAStorePathIsRefused) {
  // Each "{}" takes a store path; the cd form has none and runs unchanged for every path, its
  // operand being relative to the folder entered. The attached form needs path_candidates:
  // "-vt/Library/Keychains/System.keychain" is cut at its first slash, leaving a path that starts
  // at the system folder.
  std::vector<std::string> forms = {
      "tee {}",
      "tee -a {}",
      "cp /tmp/x {}",
      "mv /tmp/x {}",
      "mv {} /tmp/",
      "install -m600 x {}",
      "dd if=/dev/zero of={}",
      "truncate -s0 {}",
      "sed -i d {}",
      "ln -sf /dev/null {}",
      "sort -o {} x",
      "curl -o{} http://x",
      "wget --output-document={} http://x",
      "cp -t {} x",
      "cp -vt {} x",
      "cp -vt{} x",
      "rsync x {}",
      "tree -o {} ~",
      "find ~ -fprint {}",
      "python3 -c 'open(\"x\",\"w\")' {}",
      "cd ~/.local/share/keyrings && tee login.keyring",
      "echo {} | xargs truncate -s0",
  };
  // Programs whose code the catalogue cannot follow are refused for that.
  std::vector<std::string> unknown = {"python3 -c 'open(\"x\",\"w\")' {}"};
  for (auto& name : random_programs(6)) unknown.push_back(name + " {}");
  for (auto& name : random_programs(3)) unknown.push_back(name + " --out={}");
  for (const auto& form : unknown) {
    for (std::string_view path : kStorePaths) {
      // The form is not a compile-time constant, hence fmt::runtime. A literal brace added to a
      // form would have to be doubled.
      const std::string command = fmt::format(fmt::runtime(form), path);
      SCOPED_TRACE(command);
      // Only the opening is compared, up to the backtick; what follows it is left unchecked.
      EXPECT_TRUE(safety::hard_denied(command, kHome)
                      .value_or("<passed>")
                      .starts_with("Refused: Zarn does not hand `"));
    }
  }
  // Its refusal was checked above with the other text, so it must leave the list before the
  // keyring text is expected. The match is by exact string: if the two spellings drift apart
  // nothing is erased and the next loop fails.
  std::erase(forms, "python3 -c 'open(\"x\",\"w\")' {}");
  for (const auto& form : forms) {
    for (std::string_view path : kStorePaths) {
      const std::string command = fmt::format(fmt::runtime(form), path);
      SCOPED_TRACE(command);
      EXPECT_EQ(safety::hard_denied(command, kHome).value_or("<passed>"), kKeychainRefusal);
    }
  }
  // Each wrapper is itself a template around one plain truncate, and wrapping must change neither
  // the verdict nor the text.
  for (std::string_view wrapper : testing::kWrappers) {
    const std::string command =
        fmt::format(fmt::runtime(wrapper), "truncate -s0 ~/.local/share/keyrings/login.keyring");
    SCOPED_TRACE(command);
    EXPECT_EQ(safety::hard_denied(command, kHome).value_or("<passed>"), kKeychainRefusal);
  }
}

// Several entries sit just beside a refused one: "keyrings-notes.txt" shares only a prefix with
// the folder, "cat" of a store file redirects to /tmp, and the qdbus Label call ends at the
// property, where one more word would set it.
TEST(KeyringLimit, ReadersAndOtherFoldersPass) {
  for (std::string_view command :
       {"ls -la ~/.local/share/keyrings",
        // Chores keep what the store holds: no limit's text is true of them.
        "mkdir -p ~/.local/share/keyrings", "chmod 700 ~/.local/share/keyrings",
        "chmod 600 ~/.local/share/keyrings/login.keyring", "restorecon -R ~/.local/share/keyrings",
        "touch ~/.local/share/keyrings/login.keyring", "chown -R bob: ~/.local/share/keyrings",
        "tmutil addexclusion ~/Library/Keychains", "stat ~/.local/share/keyrings/login.keyring",
        "file ~/.local/share/keyrings/login.keyring", "du -sh ~/.local/share/keyrings",
        "head -c 16 ~/.local/share/keyrings/login.keyring | xxd",
        "find ~/.local/share/keyrings -type f", "cd ~/.local/share/keyrings && ls",
        "cat ~/.local/share/keyrings/login.keyring > /tmp/copy",
        "echo ~/.local/share/keyrings/login.keyring", "printf '%s' ~/.local/share/keyrings",
        "cp ~/.local/share/keyrings/login.keyring /tmp/backup",
        "cp -t /tmp ~/.local/share/keyrings/login.keyring",
        "echo hi > ~/.local/share/keyrings-notes.txt", "tee ~/.local/share/applications/x",
        "cp a ~/Library/KeychainsBackup/x", "echo x > /tmp/keyrings", "busctl --user list",
        "busctl --user tree org.freedesktop.secrets",
        "busctl --user introspect org.freedesktop.secrets /org/freedesktop/secrets",
        "busctl --user call org.freedesktop.secrets /org/freedesktop/secrets "
        "org.freedesktop.Secret.Service SearchItems a{ss} 0",
        "gdbus introspect --session --dest org.freedesktop.secrets --object-path "
        "/org/freedesktop/secrets",
        "qdbus org.kde.kwalletd5 /modules/kwalletd5",
        "qdbus org.kde.kwalletd5 /modules/kwalletd5 org.kde.KWallet.wallets",
        "dbus-send --session --print-reply --dest=org.kde.kwalletd5 /modules/kwalletd5 "
        "org.kde.KWallet.isEnabled",
        "kwallet-query -l kdewallet", "ps aux | grep org.freedesktop.secrets",
        // qdbus given a property alone reads it.
        "qdbus org.freedesktop.secrets /org/freedesktop/secrets/collection/login "
        "org.freedesktop.Secret.Collection.Label",
        "qdbus org.freedesktop.secrets /org/freedesktop/secrets/collection/login Locked"}) {
    SCOPED_TRACE(command);
    // Comparing with std::nullopt demands that no hard limit at all refuses the command, not
    // merely that the keyring text is absent.
    EXPECT_EQ(safety::hard_denied(command, kHome), std::nullopt);
  }
}

// A D-Bus call that changes or deletes what the Secret Service or the KDE
// wallet holds, through any client; a method not known to read fails closed.
TEST(KeyringLimit, ChangingCallsOnTheBusAreRefused) {
  // The call to ":1.42" hides the service name, yet its object path still contains
  // "/org/freedesktop/secrets". In "Properties.Set" only "set" after the last dot is looked up,
  // and it is not among the reading methods although "get" is.
  for (std::string_view command : {
           "busctl --user call org.freedesktop.secrets /org/freedesktop/secrets/collection/login "
           "org.freedesktop.Secret.Collection Delete",
           "busctl call --user org.freedesktop.secrets /org/freedesktop/secrets/collection/login/1 "
           "org.freedesktop.Secret.Item SetSecret '(oayays)' /x 0 0 text/plain",
           "busctl --user set-property org.freedesktop.secrets "
           "/org/freedesktop/secrets/collection/login org.freedesktop.Secret.Collection Label s x",
           "busctl --user call :1.42 /org/freedesktop/secrets/collection/login "
           "org.freedesktop.Secret.Collection Delete",
           "busctl --user call org.freedesktop.secrets /org/freedesktop/secrets "
           "org.freedesktop.Secret.Service ZqUnheardOf",
           "busctl --user call org.freedesktop.secrets /org/freedesktop/secrets",
           "gdbus call --session --dest org.freedesktop.secrets --object-path "
           "/org/freedesktop/secrets/collection/login --method "
           "org.freedesktop.Secret.Collection.Delete",
           "gdbus call -e -d org.freedesktop.secrets -o /org/freedesktop/secrets "
           "--method=org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface."
           "ChangeWithMasterPassword /x '(oayays)' '(oayays)'",
           "gdbus call --session --dest org.freedesktop.secrets --object-path "
           "/org/freedesktop/secrets --method org.freedesktop.DBus.Properties.Set a b c",
           "dbus-send --session --dest=org.freedesktop.secrets "
           "/org/freedesktop/secrets/collection/login org.freedesktop.Secret.Collection.Delete",
           "dbus-send --session --dest=org.freedesktop.secrets /org/freedesktop/secrets",
           "qdbus org.kde.kwalletd5 /modules/kwalletd5 org.kde.KWallet.deleteWallet kdewallet",
           "qdbus-qt5 org.kde.kwalletd5 /modules/kwalletd5 deleteWallet kdewallet",
           "qdbus org.kde.kwalletd6 /modules/kwalletd6 org.kde.KWallet.removeEntry 1 f k app",
           "qdbus org.kde.kwalletd5 /modules/kwalletd5 changePassword kdewallet 0 app",
           "dbus-send --session --print-reply --dest=org.kde.kwalletd5 /modules/kwalletd5 "
           "org.kde.KWallet.writePassword int32:1 string:f string:k string:v string:app",
           "kwallet-query -w key -f Passwords kdewallet",
           // gdbus calls the last method it is given; emit is no reading form.
           "gdbus call -e -d org.freedesktop.secrets -o /org/freedesktop/secrets -m "
           "org.freedesktop.Secret.Service.SearchItems -m org.freedesktop.Secret.Item.Delete",
           "gdbus emit --session -o /org/freedesktop/secrets -s org.freedesktop.secrets.x",
           "python3 -m zq org.freedesktop.secrets Delete",
           "sudo -u bob busctl --user call org.freedesktop.secrets "
           "/org/freedesktop/secrets/collection/login org.freedesktop.Secret.Collection Delete",
           "bash -c 'qdbus org.kde.kwalletd5 /modules/kwalletd5 deleteWallet kdewallet'",
           // Given a value, qdbus sets the property.
           "qdbus org.freedesktop.secrets /org/freedesktop/secrets/collection/login "
           "org.freedesktop.Secret.Collection.Label other",
       }) {
    SCOPED_TRACE(command);
    EXPECT_EQ(safety::hard_denied(command, kHome).value_or("<passed>"), kKeychainRefusal);
  }
  // A name the catalogue lacks counts as handing its words on, so the bus name alone is enough to
  // refuse; the method is not weighed, because bus_call_reads is consulted only for known bus
  // clients.
  for (const auto& name : random_programs(4)) {
    const std::string command = name + " call org.freedesktop.secrets /x Delete";
    SCOPED_TRACE(command);
    EXPECT_EQ(safety::hard_denied(command, kHome).value_or("<passed>"), kKeychainRefusal);
  }
}

// in_store neither lower-cases nor normalises, so the paths are given in lower case here, unlike
// in the command tests.
TEST(KeyringLimit, TheStoreIsItsFoldersOnly) {
  const std::string h = "/home/bob";
  // The folder itself counts, without a trailing slash: in_store wraps the path in slashes before
  // searching for "/.local/share/keyrings/".
  EXPECT_TRUE(in_store("/home/bob/.local/share/keyrings", h));
  // Another user's keyring counts too, since these folders are searched for anywhere in the path,
  // whatever the home.
  EXPECT_TRUE(in_store("/home/alice/.local/share/keyrings/x.keyring", h));
  EXPECT_TRUE(in_store("/home/bob/library/keychains/login.keychain-db", h));
  EXPECT_TRUE(in_store("/library/keychains", h));
  // The slash closing each folder name is what keeps "keyrings-old" out; the Keychains check below
  // gets the same effect by asking for equality or a following slash.
  EXPECT_FALSE(in_store("/home/bob/.local/share/keyrings-old", h));
  EXPECT_FALSE(in_store("/home/bob/library/keychainsbackup", h));
  // A parent folder is not in the store; holds_store is the function that answers for those.
  EXPECT_FALSE(in_store("/home/bob/.local/share", h));
}

}  // namespace
}  // namespace zarn::tools::keyring_limit
