// The mark an approved step leaves in its chat while it runs, so that a chat
// whose step was cut off by the end of the application says so afterwards.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/journal/db.hpp"
#include "zarn-tools/base/error.hpp"

namespace zarn::safety::journal::step_marks {

// Callers hold the journal lock; the texts are masked before they are written.

// Stores a system message "Approved: {reason}" followed by a line naming what
// runs (`what`, for example the command), as the chat shows it should it be
// opened meanwhile. Returns the mark's message id.
Result<std::string> mark_running(Db& db, std::string_view session_id, std::string_view reason,
                                 std::string_view what);

// Removes the mark once the step has ended, whatever its outcome: the turn
// itself then says what came of it.
Result<void> clear(Db& db, std::string_view mark_id);

// Turns the mark of a step that was stopped while it ran (Stop, a new chat)
// into a plain system message that says so, where it stood in the chat, so
// the chat shows afterwards which approved step was stopped.
Result<void> close_stopped(Db& db, std::string_view mark_id);

// At the opening of a journal, before any turn runs: every mark still there
// belongs to a step the end of the application interrupted. Each becomes a
// plain system message that says so, and its chat gets the title and message
// count a finished turn gives it (the title from the turn's message, where
// none was set). Returns how many steps were interrupted.
Result<std::size_t> close_interrupted(Db& db);

}  // namespace zarn::safety::journal::step_marks
