// The stand-in service's sign-in and account endpoints: e-mailed codes
// (written to the console instead), verification, refresh with rotation,
// logout, the account, its context window and its deletion, in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace zarn::devservice {

class DevService;

struct AccountOptions {
  std::uint32_t code_length = 6;
  std::uint64_t code_expires_seconds = 600;
  std::uint64_t resend_after_seconds = 30;
  std::uint32_t max_attempts = 5;
  std::uint64_t access_ttl_seconds = 900;  // lifetime of an access token
  bool print_codes = false;                // "sign-in code for {email}: {code}" on stderr
};

// Thread-safe; every handler takes the one mutex.
class Accounts {
 public:
  explicit Accounts(AccountOptions options) : options_(options) {}
  void install(DevService& service);

  AccountOptions& options() { return options_; }
  // The last code sent to the address (tests read it here, people on the console).
  std::optional<std::string> code_for(const std::string& email) const;
  // The account id of the address, once it has signed in.
  std::optional<std::string> user_id(const std::string& email) const;
  // Whether the access token is one this service issued and has not revoked.
  bool access_valid(const std::string& token) const;
  // Ends every session of the address as if it signed in elsewhere: its
  // tokens answer "session_replaced" from now on.
  void replace_sessions(const std::string& email);
  std::size_t refresh_count() const;

 private:
  struct Challenge {
    std::string email;
    std::string code;
    std::chrono::steady_clock::time_point expires;
    std::uint32_t attempts_left;
  };
  struct Token {
    std::string user_id;
    std::chrono::steady_clock::time_point expires;
  };
  struct Account {
    std::string user_id;
    std::string email;
    std::uint64_t total_limit_tokens = 131072;
  };
  enum class RefreshState { Live, Used, Replaced };

  void request_code(const httplib::Request& req, httplib::Response& res);
  void verify(const httplib::Request& req, httplib::Response& res);
  void refresh(const httplib::Request& req, httplib::Response& res);
  void logout(const httplib::Request& req, httplib::Response& res);
  void account(const httplib::Request& req, httplib::Response& res);
  void context_window(const httplib::Request& req, httplib::Response& res);
  void delete_account(const httplib::Request& req, httplib::Response& res);
  // The account of the request's bearer token, or an error answer sent.
  Account* authorize(const httplib::Request& req, httplib::Response& res);
  std::string issue_tokens(const std::string& user_id);  // the token answer's JSON

  AccountOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, Challenge> challenges_;                          // by challenge id
  std::map<std::string, std::string> last_code_;                         // by e-mail
  std::map<std::string, Account> accounts_;                              // by user id
  std::map<std::string, std::string> deleted_;                           // user id -> e-mail
  std::map<std::string, Token> access_;                                  // by access token
  std::map<std::string, std::pair<std::string, RefreshState>> refresh_;  // token -> user
  std::size_t refreshes_ = 0;
};

}  // namespace zarn::devservice
