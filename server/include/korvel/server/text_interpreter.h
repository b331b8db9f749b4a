#pragma once

#include <chrono>
#include <string_view>

#include "korvel/server/storage.h"

namespace korvel::server {

// The server's own reading of typed text, for operators who run no
// interpretation program: the date phrase of the text (read as in the app,
// but without prayer times, as the server does not know where the user is)
// and whether the text asks to be reminded. It answers the draft a program
// would, {"draft": {...}} with "title", "intent", "due_at" or "reminder_at"
// (UTC, milliseconds), "needs_clarification" and, when that is true,
// "clarification".
//
// What it cannot read it leaves to the user rather than guessing:
//  - a task whose phrase names only a day keeps the phrase in its title and
//    gets no due time (a draft carries a due time only; the app's composer
//    reads the day from the title where the user sees it);
//  - a reminder needs a clock time after the moment typed; without one, or
//    without anything left to call it, or with a title too long to be
//    saved, the draft asks the user to clarify and carries the text as
//    typed, so that nothing is lost;
//  - a phrase the reader refuses (a prayer time, a day already past) is left
//    in the title as it was typed.
// Nothing here throws for any text.
Json interpretTypedText(std::string_view text, std::string_view timeZone,
                        std::chrono::sys_time<std::chrono::milliseconds> typedAt);

}  // namespace korvel::server
