// The window's commands on image attachments and screen capture: import,
// show, preview and discard a picture, the image policy, and the captures.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace zarn::commands::attachments {

// Registers import_image_attachment, get_image_attachment,
// preview_image_attachment, discard_image_attachment,
// image_model_capabilities, capture_screen_attachment,
// request_screen_permission, screenshot_mode and pick_screen_attachment.
// Failures answer the bare code.
void register_attachment_commands(Dispatcher& dispatcher);

}  // namespace zarn::commands::attachments
