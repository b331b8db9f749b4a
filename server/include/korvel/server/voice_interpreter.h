#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "korvel/server/storage.h"

namespace korvel::server {

// Runs the operator's interpretation program for one voice or text request.
// The program gets the request as a JSON object on its standard input
// ("request_id", "time_zone", "captured_at", and "text" or "audio_path"
// naming a private temporary copy of the recording) and answers one JSON
// object on its standard output: the draft sent back to the app. It is run
// directly, never through a shell, and nothing from the request reaches its
// command line.
//
// The program leads a process group of its own, which is ended as a whole
// once the request is over (SIGTERM, a short grace for the program itself to
// end, then SIGKILL), so nothing it started outlives it. Its environment
// holds only PATH, LANG, TMPDIR (a fresh folder only the server's user can
// enter, removed afterwards) and the variables the operator names.
class VoiceInterpreter {
 public:
  // How long the program gets, after SIGTERM, to end by itself.
  static constexpr std::chrono::milliseconds kGrace{500};

  // When `cancelled` is given and becomes true, a running program is ended
  // as on its time limit (looked at every 50 ms).
  VoiceInterpreter(std::string program, std::chrono::milliseconds timeLimit,
                   std::vector<std::string> passedVariables = {},
                   const std::atomic<bool>* cancelled = nullptr);

  // The program's answer, or nullopt when it failed, took too long or did
  // not answer a JSON object.
  std::optional<Json> interpret(Json input, const std::string* recording) const;

  // Whether `name` may be passed on from the server's environment: a
  // variable name (letters, digits, "_", not starting with a digit), and
  // not TMPDIR, which always names the private folder.
  static bool isPassableName(const std::string& name);

 private:
  std::string program_;
  std::chrono::milliseconds timeLimit_;
  std::vector<std::string> passedVariables_;
  const std::atomic<bool>* cancelled_;
};

}  // namespace korvel::server
