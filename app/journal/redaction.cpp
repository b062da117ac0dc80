#include "app/journal/redaction.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "zarn-tools/base/json.hpp"
#include "zarn-tools/base/uuid.hpp"
#include "zarn-tools/masking/redact.hpp"

namespace zarn::safety::journal::redaction {

namespace {

using Json = nlohmann::json;

// Builds the document like the standard reader, except that an integer too
// large for 64 bits (which the reader would turn into a rounded double) is
// kept as its exact digits, in a string that starts with a marker no input
// can contain (a control character and a fresh random id).
class ExactReader {
 public:
  explicit ExactReader(Json& out) : dom_(out, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const std::string& text) {
    if (text.find_first_of(".eE") != std::string::npos) return dom_.number_float(value, text);
    if (marker_.empty()) marker_ = "\x01zarn-number-" + uuid::new_v4() + ":";
    std::string kept = marker_ + text;
    return dom_.string(kept);
  }
  bool string(std::string& value) { return dom_.string(value); }
  bool binary(Json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) { return dom_.start_object(size); }
  bool key(std::string& value) { return dom_.key(value); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t size) { return dom_.start_array(size); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error) {
    failed_ = true;
    return dom_.parse_error(position, token, error);
  }

  bool failed() const { return failed_; }
  const std::string& marker() const { return marker_; }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::string marker_;  // empty until a large integer is met
  bool failed_ = false;
};

// Masks every string value in place; keys and kept integers are never
// masked. An explicit stack instead of recursion: nesting depth is not
// bounded by the reader.
void walk(Json& root, const std::string& marker, bool& changed) {
  std::vector<Json*> pending{&root};
  while (!pending.empty()) {
    Json& value = *pending.back();
    pending.pop_back();
    if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      if (!marker.empty() && text.starts_with(marker)) continue;
      if (auto masked = tools::redact::redact_if_needed(text); masked && *masked != text) {
        value = std::move(*masked);
        changed = true;
      }
    } else if (value.is_array() || value.is_object()) {
      for (auto& element : value) pending.push_back(&element);
    }
  }
}

// Puts the kept integers back as bare numbers in the written text.
std::string restore_integers(std::string text, const std::string& marker) {
  const std::string written = json::dump(Json(marker));               // "\u0001zarn-number-...:"
  const std::string opening = written.substr(0, written.size() - 1);  // without its closing quote
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(opening, from)) != std::string::npos;) {
    const std::size_t digits = at + opening.size();
    const std::size_t close = text.find('"', digits);
    out.append(text, from, at - from);
    out.append(text, digits, close - digits);
    from = close + 1;
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace

std::string redact_model_state(std::string_view state) {
  Json document;
  ExactReader reader(document);
  const bool read = Json::sax_parse(state, &reader, nlohmann::detail::input_format_t::json,
                                    /*strict=*/true);
  if (!read || reader.failed() || document.is_discarded()) {
    return tools::redact::redact_secrets(state);
  }
  bool changed = false;
  walk(document, reader.marker(), changed);
  if (!changed) return std::string(state);
  std::string written = json::dump(document);
  if (reader.marker().empty()) return written;
  return restore_integers(std::move(written), reader.marker());
}

}  // namespace zarn::safety::journal::redaction
