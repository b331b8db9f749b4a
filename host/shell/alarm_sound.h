#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

namespace korvel::host {

// One way of making the alarm heard.
class AlarmSoundPlayer {
 public:
  virtual ~AlarmSoundPlayer() = default;
  // Starts one playing of the alarm sound and returns at once. `done` is
  // called exactly once, on any thread: true once the sound has ended (or
  // was stopped), false when it could not be played at all (no sound
  // service, no sound). Never called after the player is destroyed.
  virtual void play(std::function<void(bool played)> done) = 0;
  // Cuts the sound now playing short.
  virtual void stop() = 0;
};

// The sound theme's "alarm-clock-elapsed" through the desktop's sound
// service (libcanberra, loaded when first asked for, so that a machine
// without it still rings the bell). Every call to the library runs on a
// thread of its own: a sound service that is slow to answer or absent
// never holds up the dialog.
std::unique_ptr<AlarmSoundPlayer> makeThemeSoundPlayer();

// The display's bell: the last resort, and silent on most desktops; fails
// where there is no widgets application (no display).
std::unique_ptr<AlarmSoundPlayer> makeBellPlayer();

// Rings the alarm from start() until stop(): plays the sound again a short
// pause after it ends. Players are tried in order; one that cannot play is
// dropped for the next for the rest of the alarm.
class AlarmRinger final : public QObject {
 public:
  // Between the end of one playing and the start of the next.
  static constexpr int kPauseMs = 1000;

  explicit AlarmRinger(std::vector<std::unique_ptr<AlarmSoundPlayer>> players,
                       int pauseMs = kPauseMs);
  ~AlarmRinger() override;
  AlarmRinger(const AlarmRinger&) = delete;
  AlarmRinger& operator=(const AlarmRinger&) = delete;

  void start();
  void stop();

 private:
  void playCurrent();
  void finished(std::size_t player, bool played);

  std::vector<std::unique_ptr<AlarmSoundPlayer>> players_;
  std::size_t current_ = 0;
  bool ringing_ = false;
  bool playing_ = false;
  QTimer pause_;
};

}  // namespace korvel::host
