#pragma once

#include <unistd.h>

#include <QFile>
#include <QStringList>
#include <memory>
#include <stdexcept>

#include "platform/audio_recorder.h"

namespace korvel::app::testing {

// A recorder that writes a small file at once and records what it was
// asked; the shared state outlives the dialog that owns the recorder.
class FakeRecorder final : public AudioRecorder {
 public:
  struct State {
    bool permission = true;
    bool stopFails = false;
    bool startFails = false;
    QStringList paths;  // every file started, in order
    int created = 0;
    int released = 0;
  };

  explicit FakeRecorder(std::shared_ptr<State> state) : state_(std::move(state)) {
    ++state_->created;
  }
  ~FakeRecorder() override { ++state_->released; }

  bool hasPermission() override { return state_->permission; }
  // Writes through the file's descriptor, as the real recorder does.
  void start(const RecordingFile& file) override {
    const QByteArray bytes(4'044, '\x02');
    if (state_->startFails || file.descriptor() < 0 ||
        ::pwrite(file.descriptor(), bytes.constData(), size_t(bytes.size()), 0) != bytes.size()) {
      throw std::runtime_error("the fake recording could not be written");
    }
    state_->paths.append(file.path());
    recording_ = true;
  }
  void stop() override {
    if (!recording_) return;
    recording_ = false;
    if (state_->stopFails) throw std::runtime_error("stop failed");
  }
  [[nodiscard]] bool recording() const override { return recording_; }

  // A factory for StoreServices::recorders.
  static auto factory(std::shared_ptr<State> state) {
    return [state]() -> std::unique_ptr<AudioRecorder> {
      return std::make_unique<FakeRecorder>(state);
    };
  }

 private:
  std::shared_ptr<State> state_;
  bool recording_ = false;
};

}  // namespace korvel::app::testing
