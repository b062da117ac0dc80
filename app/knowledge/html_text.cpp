#include "app/knowledge/html_text.hpp"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <gumbo.h>

namespace zarn::web_fetch {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Characters, not bytes: continuation bytes of UTF-8 do not count.
std::size_t columns(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Lines of text with indentation prefixes, filled word by word.
class Writer {
 public:
  explicit Writer(std::size_t width) : width_(std::max<std::size_t>(width, 1)) {}

  void push_prefix(std::string prefix) {
    // Past half the width the indentation stops growing, so deep nesting
    // never leaves a line without room for text.
    if (columns(prefix_) + columns(prefix) > width_ / 2) prefix = "";
    prefixes_.push_back(prefix);
    prefix_ += prefix;
  }
  void pop_prefix() {
    if (prefixes_.empty()) return;
    prefix_.resize(prefix_.size() - prefixes_.back().size());
    prefixes_.pop_back();
    marker_.clear();  // an item without text leaves no marker behind
  }
  // The first line of a list item carries the marker in place of its indent.
  void set_marker(std::string marker) { marker_ = std::move(marker); }

  void text(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      if (is_space(s[i])) {
        pending_space_ = true;
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < s.size() && !is_space(s[j])) ++j;
      word(s.substr(i, j - i));
      i = j;
    }
  }

  void pre_text(std::string_view s) {
    for (char c : s) {
      if (c == '\r') continue;
      if (c == '\n') {
        end_line();
        continue;
      }
      start_line_if_needed();
      line_ += c;
    }
  }

  void line_break() {
    if (!line_open_) {
      if (!lines_.empty()) lines_.push_back("");  // an explicit <br> on an empty line
      return;
    }
    end_line();
  }
  // Ends the current line; with `blank`, one empty line separates what follows.
  void block(bool blank) {
    if (line_open_) end_line();
    pending_space_ = false;
    if (blank) want_blank_ = true;
  }
  std::string finish() {
    if (line_open_) end_line();
    std::string out;
    bool last_blank = true;  // no blank lines at the start
    for (const auto& l : lines_) {
      std::string_view v = l;
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      const bool blank = v.empty();
      if (blank && last_blank) continue;
      out.append(v);
      out += '\n';
      last_blank = blank;
    }
    while (!out.empty() && (out.back() == '\n')) out.pop_back();
    return out;
  }

 private:
  void word(std::string_view w) {
    if (line_open_ && pending_space_) {
      if (line_cols_ + 1 + columns(w) > width_) {
        end_line();
      } else {
        line_ += ' ';
        ++line_cols_;
      }
    }
    pending_space_ = false;
    start_line_if_needed();
    line_ += w;
    line_cols_ += columns(w);
  }
  void start_line_if_needed() {
    if (line_open_) return;
    if (want_blank_ && !lines_.empty()) lines_.push_back("");
    want_blank_ = false;
    line_open_ = true;
    if (!marker_.empty() && !prefixes_.empty() && prefix_.size() >= prefixes_.back().size()) {
      // The marker replaces the item's own indent on its first line.
      line_ = prefix_.substr(0, prefix_.size() - prefixes_.back().size()) + marker_;
      marker_.clear();
    } else {
      line_ = prefix_;
    }
    line_cols_ = columns(line_);
  }
  void end_line() {
    lines_.push_back(std::move(line_));
    line_.clear();
    line_open_ = false;
    line_cols_ = 0;
    pending_space_ = false;
  }

  std::size_t width_;
  std::vector<std::string> lines_;
  std::string line_;
  std::size_t line_cols_ = 0;
  bool line_open_ = false;
  bool pending_space_ = false;
  bool want_blank_ = false;
  std::string prefix_;
  std::vector<std::string> prefixes_;
  std::string marker_;
};

bool skipped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_BUTTON:
      return true;
    default:
      return false;
  }
}

// Blocks end the line before and after; `blank` ones also keep an empty line
// around them.
enum class Layout { Inline, Block, Blank };

Layout layout(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_FIGURE:
      return Layout::Blank;
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_HTML:
      return Layout::Block;
    default:
      return Layout::Inline;
  }
}

int heading_level(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1:
      return 1;
    case GUMBO_TAG_H2:
      return 2;
    case GUMBO_TAG_H3:
      return 3;
    case GUMBO_TAG_H4:
      return 4;
    case GUMBO_TAG_H5:
      return 5;
    case GUMBO_TAG_H6:
      return 6;
    default:
      return 0;
  }
}

std::string_view attribute(const GumboElement& el, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&el.attributes, name);
  return a != nullptr && a->value != nullptr ? std::string_view(a->value) : std::string_view();
}

bool absolute_web_link(std::string_view href) {
  return href.starts_with("http://") || href.starts_with("https://");
}

// One open element of the walk: what to undo when its children are done.
struct Frame {
  const GumboNode* node;
  std::size_t next_child = 0;
  std::size_t depth = 0;
  bool pushed_prefix = false;
  bool entered_pre = false;
  int list_counter = 0;  // for <ol>: the next item's number; -1 for <ul>
  int cells = 0;         // for <tr>: cells met so far
  std::string link;      // printed after the element's text
};

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lower_name(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements that never hold content, and elements a repeat of which closes
// the one before: neither can deepen the tree on its own.
bool shallow(std::string_view name) {
  return one_of(name,
                {"area", "base", "br",    "col",    "embed", "hr",     "img",      "input",
                 "link", "meta", "param", "source", "track", "wbr",    "p",        "li",
                 "dt",   "dd",   "tr",    "td",     "th",    "option", "optgroup", "rb",
                 "rt",   "rtc",  "rp",    "thead",  "tbody", "tfoot",  "colgroup", "caption"});
}

// Elements whose content the parser reads as text up to their own end tag,
// in HTML content (inside svg and math they hold markup).
bool raw_text(std::string_view name) {
  return one_of(name,
                {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Where the tag whose name ends at `from` ends, read as the parser reads it:
// quotes delimit only attribute values (after "="); the end of the text
// when the tag never closes.
std::size_t tag_end(std::string_view html, std::size_t from, bool* self_closing) {
  *self_closing = false;
  std::size_t i = from;
  const std::size_t n = html.size();
  while (i < n) {
    while (i < n && space(html[i])) ++i;
    if (i >= n) break;
    if (html[i] == '>') return i + 1;
    if (html[i] == '/') {
      ++i;
      if (i < n && html[i] == '>') {
        *self_closing = true;
        return i + 1;
      }
      continue;
    }
    // An attribute name: a first "=" belongs to it, as does any quote.
    ++i;
    while (i < n && !space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') ++i;
    std::size_t j = i;
    while (j < n && space(html[j])) ++j;
    if (j >= n || html[j] != '=') continue;
    i = j + 1;
    while (i < n && space(html[i])) ++i;
    if (i < n && (html[i] == '"' || html[i] == '\'')) {
      const std::size_t close = html.find(html[i], i + 1);
      i = close == std::string_view::npos ? n : close + 1;
    } else {
      while (i < n && !space(html[i]) && html[i] != '>') ++i;
    }
  }
  return n;
}

std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < needle.size() && same; ++j) {
      char c = hay[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == needle[j];
    }
    if (same) return i;
  }
  return std::string_view::npos;
}

// The page with every start tag that would open an element deeper than
// `max_depth` left out, with its end tag. The parser's time grows with the
// square of the nesting depth (a page of nothing but "<b>" takes minutes),
// so the depth is bounded before it parses; text is never dropped. Where
// this reading and the parser's could differ, it errs towards counting:
// text it takes for markup is at worst thinned, markup it took for text
// would reach the parser unbounded.
std::string limit_nesting(std::string_view html, std::size_t max_depth) {
  std::string out;
  out.reserve(html.size());
  std::size_t depth = 0;
  std::size_t svg = 0;                         // open svg elements
  std::size_t math = 0;                        // open math elements
  std::map<std::string, std::size_t> dropped;  // start tags left out, by name
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    i = lt;
    if (html.substr(i).starts_with("<!--")) {
      const std::size_t close = html.find("-->", i + 4);
      i = close == std::string_view::npos ? html.size() : close + 3;  // comments carry no text
      continue;
    }
    const bool end_tag = i + 1 < html.size() && html[i + 1] == '/';
    const std::size_t name_start = i + (end_tag ? 2 : 1);
    if (name_start >= html.size() || !ascii_alpha(html[name_start])) {
      out += '<';
      ++i;
      continue;
    }
    std::size_t name_end = name_start;
    while (name_end < html.size() && html[name_end] != '>' && html[name_end] != '/' &&
           !space(html[name_end]))
      ++name_end;
    const std::string name = lower_name(html.substr(name_start, name_end - name_start));
    bool self_closing = false;
    const std::size_t after = tag_end(html, name_end, &self_closing);
    const std::string_view tag = html.substr(i, after - i);
    i = after;
    const bool foreign = svg > 0 || math > 0;
    const bool raw = raw_text(name) && !foreign;
    if (end_tag) {
      if (auto it = dropped.find(name); it != dropped.end() && it->second > 0) {
        --it->second;
        continue;
      }
      if (name == "svg" && svg > 0) --svg;
      if (name == "math" && math > 0) --math;
      if (!shallow(name) && !raw && depth > 0) --depth;
      out.append(tag);
      continue;
    }
    if (name == "plaintext" && !foreign) {
      out.append(tag);
      out.append(html.substr(i));
      break;
    }
    // Outside svg and math a "/>" closes nothing: "<div/>" opens a div.
    const bool counts = !shallow(name) && !raw && !(self_closing && foreign);
    if (counts && depth >= max_depth) {
      ++dropped[name];
      continue;
    }
    if (counts) ++depth;
    if (!self_closing && name == "svg") ++svg;
    if (!self_closing && name == "math") ++math;
    out.append(tag);
    if (raw && !self_closing) {
      const std::size_t close = find_ci(html, "</" + name, i);
      const std::size_t stop = close == std::string_view::npos ? html.size() : close;
      out.append(html.substr(i, stop - i));
      i = stop;
    }
  }
  return out;
}

struct GumboDeleter {
  void operator()(GumboOutput* out) const { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};

}  // namespace

Result<std::string> html_to_text(std::string_view html, std::size_t width) {
  const std::string bounded = limit_nesting(html, kMaxHtmlDepth);
  std::unique_ptr<GumboOutput, GumboDeleter> doc(
      gumbo_parse_with_options(&kGumboDefaultOptions, bounded.data(), bounded.size()));
  if (!doc || doc->root == nullptr) return fail("the page could not be parsed as HTML");

  Writer out(width);
  int pre_depth = 0;
  std::vector<Frame> stack;
  stack.push_back(Frame{doc->root});

  auto enter = [&](Frame& f, Frame* parent) {
    const GumboElement& el = f.node->v.element;
    const GumboTag tag = el.tag;
    const Layout lay = layout(tag);
    if (lay != Layout::Inline) out.block(lay == Layout::Blank);
    if (int level = heading_level(tag))
      out.text(std::string(static_cast<std::size_t>(level), '#') + " ");
    switch (tag) {
      case GUMBO_TAG_BR:
        out.line_break();
        break;
      case GUMBO_TAG_HR:
        out.block(false);
        out.text(std::string(std::min<std::size_t>(width, 40), '-'));
        out.block(false);
        break;
      case GUMBO_TAG_IMG:
        if (auto alt = attribute(el, "alt"); !alt.empty()) out.text(fmt::format("[{}]", alt));
        break;
      case GUMBO_TAG_PRE:
        ++pre_depth;
        f.entered_pre = true;
        break;
      case GUMBO_TAG_BLOCKQUOTE:
        out.push_prefix("> ");
        f.pushed_prefix = true;
        break;
      case GUMBO_TAG_UL:
        f.list_counter = -1;
        break;
      case GUMBO_TAG_OL:
        f.list_counter = 1;
        break;
      case GUMBO_TAG_LI: {
        std::string marker = "* ";
        if (parent != nullptr && parent->list_counter > 0)
          marker = fmt::format("{}. ", parent->list_counter++);
        out.push_prefix(std::string(marker.size(), ' '));
        out.set_marker(std::move(marker));
        f.pushed_prefix = true;
        break;
      }
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        if (parent != nullptr && parent->cells++ > 0) out.text(" | ");
        break;
      case GUMBO_TAG_DD:
        out.push_prefix("  ");
        f.pushed_prefix = true;
        break;
      case GUMBO_TAG_A:
        if (auto href = attribute(el, "href"); absolute_web_link(href)) f.link = href;
        break;
      default:
        break;
    }
  };
  auto leave = [&](Frame& f) {
    const GumboTag tag = f.node->v.element.tag;
    if (!f.link.empty()) out.text(fmt::format(" <{}>", f.link));
    if (f.pushed_prefix) out.pop_prefix();
    if (f.entered_pre) --pre_depth;
    const Layout lay = layout(tag);
    if (lay != Layout::Inline) out.block(lay == Layout::Blank);
  };

  // The document node and each element are frames; text is written when met.
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector* children = top.node->type == GUMBO_NODE_DOCUMENT
                                      ? &top.node->v.document.children
                                      : &top.node->v.element.children;
    if (top.next_child >= children->length) {
      if (top.node->type == GUMBO_NODE_ELEMENT) leave(top);
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children->data[top.next_child++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        if (pre_depth > 0) {
          out.pre_text(child->v.text.text);
        } else {
          out.text(child->v.text.text);
        }
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        if (child->type == GUMBO_NODE_TEMPLATE || skipped(child->v.element.tag)) break;
        const std::size_t depth = top.depth + 1;
        // The tree is already bounded (limit_nesting); this only guards
        // against the parser's own implied elements adding up.
        if (depth > 4 * kMaxHtmlDepth) break;
        Frame frame{child};
        frame.depth = depth;
        Frame* parent = &stack.back();
        enter(frame, parent);
        stack.push_back(std::move(frame));
        break;
      }
      default:
        break;
    }
  }
  return out.finish();
}

}  // namespace zarn::web_fetch
