// The work one judgement of a command line may spend, counted in units of
// work (bytes read, words copied, expansions tried), never in time, so a
// line gets the same answer on every machine. Once the budget is spent the
// line is refused as too involved to read, whatever its shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "zarn-tools/base/work_units.hpp"

namespace zarn::tools::work_budget {

// Units one judgement may spend (1.5 Mi). A unit is about the work of
// copying one word of a command, or of reading a few bytes of the line: an
// ordinary support line spends a few thousand, a script of 120 KB of
// ordinary commands under half of it. Sized so that a question about the
// worst line of 128 KB holds under 64 MB; the questions after the one that
// ran it out refuse the line at once (Judgement).
inline constexpr std::uint64_t kLineUnits = std::uint64_t{3} << 19;

// The longest line any question reads; a longer one is refused before any work.
inline constexpr std::size_t kMaxLineBytes = 128 * 1024;

// The refusal of a line that would spend more than the budget.
std::string refusal();

// The refusal of a line longer than kMaxLineBytes; nothing for a shorter one.
std::optional<std::string> too_long(std::string_view line);

// The budget of one judgement, a full one unless told otherwise.
class Budget : public WorkUnits {
 public:
  explicit Budget(std::uint64_t units = kLineUnits) : WorkUnits(units) {}
};

// One judgement on the calling thread: the first Judgement opened on a
// thread starts a fresh budget, and those opened while it is alive (a
// question that asks another, a walk inside a check) share it. Each entry
// point of the policy opens one, so every question about a line spends
// from one budget with all the questions it asks in turn.
class Judgement {
 public:
  Judgement();
  // The judgement of `line` by one question. The questions the app asks
  // about a line in turn share its budget's end: once one of them has run
  // it out, the line's next judgement on this thread starts spent, so each
  // later question refuses it at once instead of reading it all again.
  explicit Judgement(std::string_view line);
  ~Judgement();
  Judgement(const Judgement&) = delete;
  Judgement& operator=(const Judgement&) = delete;

 private:
  Budget own_;
  std::map<std::type_index, std::shared_ptr<void>> kept_;
  Budget* outer_;
  std::optional<std::string_view> line_;
};

// The budget of the judgement open on this thread. Outside any judgement,
// a budget of its own that is never spent (no entry point left open).
Budget& current();

// What the outermost judgement open on this thread keeps for the questions
// asked inside it, one store per kind of answer (the walks of the texts read
// so far, so each text is read once however many questions ask about it),
// made empty on first use and dropped when the judgement closes. Outside
// any judgement, a new empty store at every call, which keeps nothing.
std::shared_ptr<void>* kept_slot(std::type_index kind);

template <typename T>
std::shared_ptr<T> kept() {
  std::shared_ptr<void>* slot = kept_slot(std::type_index(typeid(T)));
  if (slot == nullptr) return std::make_shared<T>();
  if (!*slot) *slot = std::make_shared<T>();
  return std::static_pointer_cast<T>(*slot);
}

// Shorthands for the open judgement's budget.
inline bool spend(std::uint64_t units) { return current().spend(units); }
inline bool spent() { return current().spent(); }

}  // namespace zarn::tools::work_budget
