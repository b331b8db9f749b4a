#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "korvel/server/storage.h"

namespace korvel::server {

// Runs the operator's interpretation program for one voice or text request.
// The program gets the request as a JSON object on its standard input
// ("request_id", "time_zone", "captured_at", and "text" or "audio_path"
// naming a private temporary copy of the recording) and answers one JSON
// object on its standard output: the draft sent back to the app. It is run
// directly, never through a shell, and nothing from the request reaches its
// command line.
class VoiceInterpreter {
 public:
  VoiceInterpreter(std::string program, std::chrono::milliseconds timeLimit);

  // The program's answer, or nullopt when it failed, took too long or did
  // not answer a JSON object.
  std::optional<Json> interpret(Json input, const std::string* recording) const;

 private:
  std::string program_;
  std::chrono::milliseconds timeLimit_;
};

}  // namespace korvel::server
