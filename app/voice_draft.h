#pragma once

// What the server's interpretation service proposes for one sentence or
// recording, read from its answer: the voice dialog turns it into a task or
// reminder composer, or asks the user to clarify first.

#include <cstdint>
#include <optional>
#include <string>

#include "json.h"
#include "models.h"

namespace korvel::app {

// Recordings above this size are refused before anything is sent.
inline constexpr std::int64_t kMaxRecordingBytes = 5 * 1024 * 1024;

struct VoiceDraft {
  std::string title;                  // empty when none was proposed
  bool reminder = false;              // intent "create_reminder"; else a task
  std::optional<Instant> dueAt;       // proposed due time of a task
  std::optional<Instant> reminderAt;  // proposed reminder time
  bool needsClarification = false;    // nothing may be saved before the user clarifies
  std::string clarification;          // the question to the user, may be empty
};

// Reads the interpretation out of an answer: the object under "draft" when
// that is a non-empty object, else the answer itself. Values of the wrong
// kind and unreadable times count as absent.
VoiceDraft readVoiceDraft(const Json& answer);

}  // namespace korvel::app
