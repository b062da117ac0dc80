/*
 * Binds nine image and screen-capture commands to short handlers. A handler reads its arguments
 * from the Call, runs one domain function and turns the outcome into an Answer, with a failure's
 * code passed on as the rejection text. The names must match rows of the command table, because
 * the result of add is discarded here.
 */
#include "app/commands/attachments.hpp"

#include "app/attachments/image_policy.hpp"
#include "app/attachments/import.hpp"
#include "app/attachments/screenshot.hpp"
#include "app/attachments/screenshot_picker.hpp"

namespace zarn::commands::attachments {
namespace {

// Shared by import, get, capture and pick, which all yield an ImageAttachment, so the page
// receives one JSON shape from the four of them.
Answer descriptor_answer(const Coded<ImageAttachment>& got) {
  if (!got) return Answer::error(got.error());
  return Answer::value(got->to_json());
}

}  // namespace

void register_attachment_commands(Dispatcher& d) {
  (void)d.add("import_image_attachment", [](Call& c) {
    return descriptor_answer(import_image_attachment(
        c.state(), c.text("sessionId"), c.text("dataBase64"), c.optional_text("filename")));
  });
  (void)d.add("get_image_attachment", [](Call& c) {
    return descriptor_answer(get_image_attachment(c.state(), c.text("id")));
  });
  (void)d.add("preview_image_attachment", [](Call& c) {
    auto got = preview_image_attachment(c.state(), c.text("id"));
    if (!got) return Answer::error(got.error());
    return Answer::value(json::Ordered(*got));
  });
  (void)d.add("discard_image_attachment", [](Call& c) {
    auto got = discard_image_attachment(c.state(), c.text("id"));
    if (!got) return Answer::error(got.error());
    // Discarding has nothing to report, so success is a JSON null.
    return Answer::null();
  });
  (void)d.add("image_model_capabilities", [](Call& c) {
    auto got = image_model_capabilities(c.state().data_root);
    if (!got) return Answer::error(got.error());
    return Answer::value(got->to_json());
  });
  (void)d.add("capture_screen_attachment", [](Call& c) {
    return descriptor_answer(
        screenshot::capture_screen_attachment(c.state(), c.app(), c.text("sessionId")));
  });
  (void)d.add("request_screen_permission", [](Call&) {
    // The table gives this command no state parameter, so c.state() would dereference a null
    // pointer in this handler.
    auto got = screenshot::request_screen_permission();
    if (!got) return Answer::error(got.error());
    return Answer::null();
  });
  (void)d.add("screenshot_mode", [](Call&) {
    return Answer::value(json::Ordered(screenshot_picker::screenshot_mode()));
  });
  (void)d.add("pick_screen_attachment", [](Call& c) {
    return descriptor_answer(
        screenshot_picker::pick_screen_attachment(c.state(), c.text("sessionId")));
  });
}

}  // namespace zarn::commands::attachments
