#include "app/commands/updater.hpp"

#include "app/updates/updater.hpp"

namespace zarn::commands::updater {
namespace up = zarn::updater;

namespace {

template <class T>
Answer to_answer(const std::expected<T, up::Code>& outcome) {
  if (!outcome) return Answer::error(outcome.error());
  if constexpr (std::is_void_v<T>) {
    return Answer::null();
  } else {
    return Answer::value(*outcome);
  }
}

// The settings argument is read the way the IPC layer reads a record: a
// refusal names the argument and never reaches the updater.
std::expected<up::UpdateDraft, Answer> draft_of(Call& c) {
  auto draft = up::parse_draft(c.args().at("settings"));
  if (!draft)
    return std::unexpected(Answer::error(invalid_args(c.name(), "settings", draft.error())));
  return *draft;
}

}  // namespace

void register_updater_commands(Dispatcher& d) {
  (void)d.add("get_update_settings",
              [](Call& c) { return Answer::value(c.updater().service->get()); });
  (void)d.add("save_update_settings", [](Call& c) {
    auto draft = draft_of(c);
    if (!draft) return draft.error();
    return to_answer(c.updater().service->save(*draft));
  });
  (void)d.add("check_app_update", [](Call& c) { return to_answer(c.updater().service->check()); });
  (void)d.add("test_update_source", [](Call& c) {
    auto draft = draft_of(c);
    if (!draft) return draft.error();
    return to_answer(c.updater().service->test_source(*draft));
  });
  (void)d.add("install_app_update", [](Call& c) {
    const shell::Channel channel = c.channel("onEvent");
    // A message the page can no longer receive is dropped; the install goes on.
    auto progress = [&channel](const json::Ordered& message) {
      channel.send(json::sorted(message));
    };
    return to_answer(
        c.updater().service->install(c.text("checkId"), c.number("sourceRevision"), progress));
  });
}

}  // namespace zarn::commands::updater
