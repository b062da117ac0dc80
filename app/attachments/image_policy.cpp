/*
 * Turns the service's image policy reply into checked values and, from them, picks and loads the
 * images that go inline in one agent turn. A reply passes through accept_policy, which refuses it
 * whole or gives a typed record, and turn_limits narrows that record to our own caps. prepare_turn
 * joins these with the stored attachments: it selects messages under the limits, then reads,
 * checks and base64-encodes their files. The account scope is taken before the request and
 * verified after it, so a reply is used only while that account still holds.
 */
#include "app/attachments/image_policy.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include "app/attachments/account_link.hpp"
#include "zarn-tools/base/digest.hpp"

namespace zarn::commands::attachments {
namespace fs = std::filesystem;
namespace ic = agent::image_context;

namespace {

constexpr std::string_view kUnreadable = "invalid_service_response";
constexpr std::string_view kLimit = "image_policy_limit_exceeded";

// The range test comes before the cast, which would otherwise wrap: 4294967296 read as a 32-bit
// value would become 0.
template <class T>
std::optional<T> whole(const json::Value& v) {
  auto n = json::as_u64(v);
  if (!n || *n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*n);
}

// The values of a record in key order, from an object (every key required)
// or an array with at least as many values.
std::optional<std::vector<const json::Value*>> fields(const json::Value& v,
                                                      std::initializer_list<const char*> keys) {
  // The pointers lead into `v`, so the result must not outlive it.
  std::vector<const json::Value*> out;
  if (v.is_array()) {
    if (v.size() < keys.size()) return std::nullopt;
    for (std::size_t i = 0; i < keys.size(); ++i) out.push_back(&v[i]);
    return out;
  }
  if (!v.is_object()) return std::nullopt;
  for (const char* key : keys) {
    auto it = v.find(key);
    if (it == v.end()) return std::nullopt;
    out.push_back(&*it);
  }
  return out;
}

std::optional<ImagePolicy> read_policy(const json::Value& v) {
  // The order of this list fixes both the array form of the reply and the indexes x[0] to x[10]
  // below; change them together.
  auto f =
      fields(v, {"enabled", "transport", "mediaTypes", "maxPerMessage", "maxPerRequest", "maxBytes",
                 "maxTotalBytes", "maxRequestBytes", "maxEdge", "maxPixels", "recentMessages"});
  if (!f) return std::nullopt;
  const auto& x = *f;
  ImagePolicy p;
  if (!x[0]->is_boolean() || !x[1]->is_string() || !x[2]->is_array()) return std::nullopt;
  p.enabled = x[0]->get<bool>();
  p.transport = x[1]->get<std::string>();
  for (const auto& t : *x[2]) {
    if (!t.is_string()) return std::nullopt;
    p.media_types.push_back(t.get<std::string>());
  }
  auto per_message = whole<std::uint32_t>(*x[3]);
  auto per_request = whole<std::uint32_t>(*x[4]);
  auto bytes = whole<std::uint64_t>(*x[5]);
  auto total = whole<std::uint64_t>(*x[6]);
  auto request = whole<std::uint64_t>(*x[7]);
  auto edge = whole<std::uint32_t>(*x[8]);
  auto pixels = whole<std::uint64_t>(*x[9]);
  auto recent = whole<std::uint32_t>(*x[10]);
  // One bad number refuses the whole policy, so no limit is left silently at its default 0.
  if (!per_message || !per_request || !bytes || !total || !request || !edge || !pixels || !recent)
    return std::nullopt;
  p.max_per_message = *per_message;
  p.max_per_request = *per_request;
  p.max_bytes = *bytes;
  p.max_total_bytes = *total;
  p.max_request_bytes = *request;
  p.max_edge = *edge;
  p.max_pixels = *pixels;
  p.recent_messages = *recent;
  return p;
}

std::vector<std::string> ids_of(const agent::llm_client::Message& message) {
  if (const auto* blocks = std::get_if<agent::llm_client::Blocks>(&message.content))
    return ic::local_ids(*blocks);
  return {};
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// The limits are inclusive. The product is formed in 64 bits, as 70000 x 70000 = 4900000000 does
// not fit in 32. The media type must match exactly, letter case included.
bool within_one_image(const Record& r, const ImagePolicy& policy, const TurnLimits& limits) {
  return r.byte_size <= limits.one_bytes && std::max(r.width, r.height) <= limits.one_edge &&
         static_cast<std::uint64_t>(r.width) * r.height <= limits.one_pixels &&
         std::find(policy.media_types.begin(), policy.media_types.end(), r.mime) !=
             policy.media_types.end();
}

}  // namespace

// Gives the policy as the service published it, not as turn_limits narrows it.
json::Ordered ModelCapabilities::to_json() const {
  json::Ordered i = json::Ordered::object();
  i["enabled"] = images.enabled;
  i["transport"] = images.transport;
  i["mediaTypes"] = images.media_types;
  i["maxPerMessage"] = images.max_per_message;
  i["maxPerRequest"] = images.max_per_request;
  i["maxBytes"] = images.max_bytes;
  i["maxTotalBytes"] = images.max_total_bytes;
  i["maxRequestBytes"] = images.max_request_bytes;
  i["maxEdge"] = images.max_edge;
  i["maxPixels"] = images.max_pixels;
  i["recentMessages"] = images.recent_messages;
  json::Ordered o = json::Ordered::object();
  o["policyVersion"] = policy_version;
  o["images"] = std::move(i);
  return o;
}

Coded<ModelCapabilities> accept_policy(const json::Value& reply) {
  auto f = fields(reply, {"policyVersion", "images"});
  if (!f || !(*f)[0]->is_string()) return std::unexpected(std::string(kUnreadable));
  auto images = read_policy(*(*f)[1]);
  if (!images) return std::unexpected(std::string(kUnreadable));
  ModelCapabilities caps{(*f)[0]->get<std::string>(), std::move(*images)};
  // The record is read in full first, so a reply of another version whose fields do not parse gets
  // kUnreadable instead of this code.
  if (caps.policy_version != kPolicyVersion || caps.images.transport != "inline")
    return std::unexpected("image_policy_unsupported");
  return caps;
}

TurnLimits turn_limits(const ImagePolicy& p) {
  // The test keeps the unsigned subtraction from wrapping when the service allows fewer than
  // 262144 bytes.
  std::uint64_t request = p.max_request_bytes > 262144 ? p.max_request_bytes - 262144 : 0;
  // Base64 writes 4 characters for 3 bytes, so three quarters of the room is left for raw bytes.
  // Dividing first cannot overflow and rounds down: 401 / 4 * 3 = 300.
  std::uint64_t from_request = request / 4 * 3;
  // Filled by position, and the fields share one type, so a swapped pair would still compile.
  return TurnLimits{
      std::min<std::uint64_t>(p.recent_messages, 2),
      std::min<std::uint64_t>(p.max_per_message, 3),
      std::min<std::uint64_t>(p.max_per_request, 6),
      std::min({p.max_total_bytes, from_request, std::uint64_t{6291456}}),
      std::min<std::uint64_t>(p.max_bytes, kMaxPreparedBytes),
      std::min<std::uint64_t>(p.max_edge, kMaxPreparedEdge),
      std::min<std::uint64_t>(p.max_pixels, kMaxPreparedPixels),
  };
}

Coded<json::Value> capabilities(const AccountScope& scope) {
  return account_link()->account_request("GET", kCapabilitiesPath, scope.account_id);
}

Coded<ModelCapabilities> image_model_capabilities(const fs::path& data_root) {
  auto scope = AccountScope::current(data_root);
  if (!scope) return std::unexpected(scope.error());
  auto reply = capabilities(*scope);
  if (!reply) return std::unexpected(reply.error());
  // Checked before the reply is read, since the account may have changed while the request ran.
  if (auto v = scope->verify(); !v) return std::unexpected(v.error());
  return accept_policy(*reply);
}

std::optional<Record> lookup_prepared(const fs::path& root, std::string_view id) {
  auto record = load(root, id);
  if (!record) return std::nullopt;
  auto dir = attachment_dir(root, id);
  std::error_code ec;
  // With `ec` given, a file system error counts as a missing file and does not throw.
  if (!dir || !fs::is_regular_file(*dir / "prepared", ec)) return std::nullopt;
  return std::move(*record);
}

Coded<PreparedTurn> prepare_turn(const std::vector<agent::llm_client::Message>& conversation,
                                 const fs::path& data_root) {
  std::vector<std::vector<std::string>> ids(conversation.size());
  std::set<std::string> all;
  for (std::size_t i = 0; i < conversation.size(); ++i) {
    ids[i] = ids_of(conversation[i]);
    all.insert(ids[i].begin(), ids[i].end());
  }
  // Leaves before the lock, the account and the request. It also covers an empty conversation, for
  // which size() - 1 below would wrap.
  if (all.empty()) return PreparedTurn{};

  std::lock_guard held(gate());
  auto scope = AccountScope::current(data_root);
  if (!scope) return std::unexpected(scope.error());
  if (auto r = sweep_expired(scope->root, retention_ms(), unix_now_ms()); !r)
    return std::unexpected(r.error());
  if (auto r = check_referenced_quota(scope->root, all); !r) return std::unexpected(r.error());
  auto reply = capabilities(*scope);
  if (!reply) return std::unexpected(reply.error());
  if (auto v = scope->verify(); !v) return std::unexpected(v.error());
  auto caps = accept_policy(*reply);
  if (!caps) return std::unexpected(caps.error());
  const ImagePolicy& policy = caps->images;
  if (!policy.enabled) return std::unexpected("images_unavailable");

  const std::size_t last = conversation.size() - 1;
  // Only the new message's images must exist; a missing older one does not end the turn here.
  for (const auto& id : ids[last])
    if (!lookup_prepared(scope->root, id)) return std::unexpected(std::string(kNotFound));

  TurnLimits limits = turn_limits(policy);
  // With no recent message allowed, the user's new images could only be
  // dropped without a word; the turn fails instead, as when they do not fit.
  if (limits.recent == 0 && !ids[last].empty()) return std::unexpected(std::string(kLimit));
  // Gives the selection the recorded size without opening the file.
  auto lookup = [&](std::string_view id) -> std::optional<std::uint64_t> {
    auto r = lookup_prepared(scope->root, id);
    if (!r) return std::nullopt;
    return r->byte_size;
  };
  auto chosen = ic::select_groups(conversation, last, limits.recent, limits.per_message,
                                  limits.per_request, limits.byte_budget, lookup);
  if (!chosen) return std::unexpected(chosen.error());

  PreparedTurn out;
  out.turn.selected = *chosen;
  for (std::uint64_t index : *chosen) {
    for (const auto& id : ids[index]) {
      // An id used in two messages is read once. An older image that fails the limits is not
      // entered here, so the same id in the last message is tested again and ends the turn.
      if (out.turn.images.contains(id)) continue;
      auto record = lookup_prepared(scope->root, id);
      if (!record) continue;
      if (!within_one_image(*record, policy, limits)) {
        if (index == last) return std::unexpected(std::string(kLimit));
        continue;
      }
      auto dir = attachment_dir(scope->root, id);
      if (!dir) return std::unexpected(dir.error());
      auto bytes = read_whole(*dir / "prepared");
      if (!bytes) return io_error();
      // The digest catches content changed at the same length, which the size test lets through.
      if (bytes->size() != record->byte_size || sha256_hex(*bytes) != record->sha256)
        return io_error();
      out.turn.images[id] = ic::InlineImage{record->mime, digest::base64_encode(*bytes)};
    }
  }
  // Repeated after the file reads, so the scope handed to the caller was still current once the
  // images were loaded.
  if (auto v = scope->verify(); !v) return std::unexpected(v.error());
  out.scope = std::move(*scope);
  return out;
}

}  // namespace zarn::commands::attachments
