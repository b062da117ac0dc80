/*
 * Answers from the process itself unless the thread's override pointer is set. Each Scoped points
 * it at its own member and puts back the pointer it found, so overrides must end in reverse order,
 * on the thread that opened them.
 */
#include "zarn-tools/policy/places/fs_lookup.hpp"

#include <filesystem>
#include <system_error>

#include "zarn-tools/text/text.hpp"

namespace zarn::tools::fs_lookup {
namespace {

const Lookups& process_lookups() {
  static const Lookups kProcess{
      []() -> std::optional<std::string> {
        std::error_code ec;
        auto path = std::filesystem::current_path(ec);
        if (ec) return std::nullopt;
        return text::from_utf8_lossy(path.native());
      },
      [](const std::string& path) {
        // With an error code passed, a failed check comes back as false instead of throwing.
        std::error_code ec;
        return std::filesystem::is_regular_file(path, ec);
      },
  };
  return kProcess;
}

thread_local const Lookups* t_override = nullptr;

}  // namespace

const Lookups& current() { return t_override != nullptr ? *t_override : process_lookups(); }

Scoped::Scoped(Lookups lookups) : lookups_(std::move(lookups)), previous_(t_override) {
  t_override = &lookups_;
}

Scoped::~Scoped() { t_override = previous_; }

}  // namespace zarn::tools::fs_lookup
