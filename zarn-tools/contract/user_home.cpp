#include "zarn-tools/contract/user_home.hpp"

#include <algorithm>
#include <cctype>

#include "zarn-tools/text/text.hpp"

namespace zarn::tools::user_home {
namespace {

namespace fs = std::filesystem;
using Components = std::vector<std::string>;

thread_local const fs::path* t_root = nullptr;

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The components of an absolute path, case kept; nothing for any other text.
std::optional<Components> lexical(std::string_view path) {
  if (!path.starts_with("/") || path.find('\0') != std::string_view::npos) return std::nullopt;
  Components out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view piece = path.substr(i, j - i);
    if (piece == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!piece.empty() && piece != ".") {
      out.emplace_back(piece);
    }
    i = j + 1;
  }
  // macOS names the same items under its data volume's prefix.
  std::size_t drop = 0;
  while (out.size() - drop >= 3 && ascii_iequal(out[drop], "system") &&
         ascii_iequal(out[drop + 1], "volumes") && ascii_iequal(out[drop + 2], "data"))
    drop += 3;
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(drop));
  return out;
}

}  // namespace

ScopedDiskRoot::ScopedDiskRoot(fs::path root) : root_(std::move(root)), previous_(t_root) {
  t_root = &root_;
}

ScopedDiskRoot::~ScopedDiskRoot() { t_root = previous_; }

fs::path on_disk(std::string_view path) {
  if (t_root == nullptr || !path.starts_with("/")) return fs::path(path);
  return *t_root / fs::path(path).relative_path();
}

std::optional<std::string> canonical(std::string_view path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(on_disk(path), ec);
  if (ec) return std::nullopt;
  if (t_root != nullptr) {
    // Written back as the machine under the root names it; a link that left
    // the layout keeps its real name.
    std::error_code root_ec;
    const fs::path root = fs::canonical(*t_root, root_ec);
    if (!root_ec) {
      const fs::path rest = resolved.lexically_relative(root);
      if (!rest.empty() && *rest.begin() != "..")
        resolved = rest == "." ? fs::path("/") : fs::path("/") / rest;
    }
  }
  return text::from_utf8_lossy(resolved.native());
}

Home::Home(std::string_view home) {
  auto add = [this](std::string_view text) {
    auto comps = lexical(text);
    if (!comps || comps->size() < 2) return;
    if (std::find(forms_.begin(), forms_.end(), *comps) == forms_.end())
      forms_.push_back(std::move(*comps));
  };
  add(home);
  if (!home.starts_with("/")) return;
  auto resolved = canonical(home);
  if (!resolved) return;
  add(*resolved);
  // The folders that hold homes may link to one another (/home to
  // /var/home on image-based desktops), so the home may be written under
  // the other one too; only the user's own name is looked up there.
  const auto own = lexical(*resolved);
  const auto written = lexical(home);
  if (!own || own->empty() || !written || written->empty()) return;
  for (std::string_view homes : {"/home", "/var/home", "/Users"}) {
    for (const auto& name : {own->back(), written->back()}) {
      const std::string candidate = std::string(homes) + "/" + name;
      if (auto c = canonical(candidate); c && lexical(*c) == own) add(candidate);
    }
  }
}

std::vector<std::string> Home::forms() const {
  std::vector<std::string> out;
  for (const auto& form : forms_) {
    std::string text;
    for (const auto& c : form) text += "/" + c;
    out.push_back(text);
  }
  return out;
}

std::optional<std::string> Home::below(std::string_view path) const {
  if (forms_.empty()) return std::nullopt;
  auto comps = lexical(path);
  if (!comps) return std::nullopt;
  for (const auto& form : forms_) {
    if (comps->size() < form.size() || !std::equal(form.begin(), form.end(), comps->begin()))
      continue;
    std::string rest;
    for (std::size_t i = form.size(); i < comps->size(); ++i)
      rest += (rest.empty() ? "" : "/") + (*comps)[i];
    return rest;
  }
  return std::nullopt;
}

}  // namespace zarn::tools::user_home
