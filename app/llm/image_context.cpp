/*
 * Turns stored attachment references into the images of one request, in two stages. select_groups
 * picks the image messages that fit the limits, dropping older ones first, and returns their
 * positions. hydrate later takes those positions from an ImageTurn and replaces every local
 * reference with inline data or a short text, so none is left in its result. Both stages must
 * count positions in the same session list; messages put before that list are passed to hydrate as
 * prefix.
 */
#include "app/llm/image_context.hpp"

#include <algorithm>
#include <limits>

namespace zarn::agent::image_context {
namespace {

using namespace llm_client;

// One message with images: position is its index in the session's list, and bytes stops at the
// largest 64-bit value instead of wrapping.
struct Group {
  std::uint64_t position;
  std::uint64_t images;
  std::uint64_t bytes;
};

}  // namespace

MessageContent user_content(std::string_view text, const std::vector<std::string>& ids) {
  // Without attachments the content stays a plain string, not a list with one block.
  if (ids.empty()) return std::string(text);
  Blocks blocks;
  // An empty text gets no block, so a message with only images holds nothing but image references.
  if (!text.empty()) blocks.push_back(TextBlock{std::string(text)});
  for (const auto& id : ids) blocks.push_back(LocalImageBlock{id});
  return blocks;
}

std::vector<std::string> local_ids(const Blocks& blocks) {
  std::vector<std::string> ids;
  for (const auto& b : blocks)
    if (const auto* l = std::get_if<LocalImageBlock>(&b)) ids.push_back(l->attachment_id);
  return ids;
}

std::expected<std::set<std::uint64_t>, std::string> select_groups(
    const std::vector<Message>& messages, std::uint64_t current, std::uint64_t max_groups,
    std::uint64_t max_per_message, std::uint64_t max_per_request, std::uint64_t max_total_bytes,
    const Lookup& lookup) {
  std::vector<Group> groups;
  // The test comes before the decrement, so the unsigned index ends at 0 without wrapping.
  for (std::size_t i = messages.size(); i-- > 0;) {
    const auto* blocks = std::get_if<Blocks>(&messages[i].content);
    if (!blocks) continue;
    auto ids = local_ids(*blocks);
    if (ids.empty()) continue;
    // Checked only after the message is known to have images, so text messages do not use up
    // max_groups, and attachments of older messages are never looked up.
    if (groups.size() >= max_groups) break;
    std::uint64_t bytes = 0;
    for (const auto& id : ids) {
      // An attachment without a stored size adds no bytes but still counts in ids.size(), because
      // hydrate puts a text in its place.
      if (auto size = lookup(id)) {
        // Saturates, since a wrapped sum could look small and pass the byte limit.
        bytes = *size > std::numeric_limits<std::uint64_t>::max() - bytes
                    ? std::numeric_limits<std::uint64_t>::max()
                    : bytes + *size;
      }
    }
    groups.push_back(Group{i, ids.size(), bytes});
  }
  // Oldest first from here on, so groups.begin() is the group to give up first.
  std::reverse(groups.begin(), groups.end());

  // Drops one group per pass and checks again. With two groups of 4 images and max_per_request 6,
  // the sum 8 drops the older one and the remaining 4 fit.
  for (;;) {
    auto offending = groups.end();
    for (auto it = groups.begin(); it != groups.end(); ++it)
      if (it->images > max_per_message) {
        offending = it;
        break;
      }
    if (offending == groups.end() && !groups.empty()) {
      std::uint64_t images = 0, bytes = 0;
      for (const auto& g : groups) {
        images += g.images;
        bytes = g.bytes > std::numeric_limits<std::uint64_t>::max() - bytes
                    ? std::numeric_limits<std::uint64_t>::max()
                    : bytes + g.bytes;
      }
      if (images > max_per_request || bytes > max_total_bytes) offending = groups.begin();
    }
    if (offending == groups.end()) break;
    // The current turn's images are never dropped silently. When current is the newest message,
    // the sums can only reach it once it is the last group left.
    if (offending->position == current) return std::unexpected("image_policy_limit_exceeded");
    groups.erase(offending);
  }
  std::set<std::uint64_t> out;
  for (const auto& g : groups) out.insert(g.position);
  return out;
}

std::vector<Message> hydrate(std::vector<Message> messages, std::uint64_t prefix,
                             const ImageTurn& turn) {
  for (std::uint64_t i = 0; i < messages.size(); ++i) {
    auto* blocks = std::get_if<Blocks>(&messages[i].content);
    if (!blocks) continue;
    // The comparison with prefix comes first because i - prefix would wrap for the messages in
    // front. With prefix 1, index 3 is session position 2.
    const bool selected = i >= prefix && turn.selected.count(i - prefix) > 0;
    for (auto& block : *blocks) {
      const auto* local = std::get_if<LocalImageBlock>(&block);
      if (!local) continue;
      if (!selected) {
        // Assigning to block destroys the reference that local points to, so local must not be
        // read after this.
        block = TextBlock{std::string(kOlderImageText)};
      } else if (auto it = turn.images.find(local->attachment_id); it != turn.images.end()) {
        block = ImageBlock{ImageSource{"base64", it->second.media_type, it->second.data}};
      } else {
        block = TextBlock{std::string(kUnavailableImageText)};
      }
    }
  }
  return messages;
}

}  // namespace zarn::agent::image_context
