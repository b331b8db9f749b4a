#pragma once

// The home screen on a real store: a temporary database, a scripted host on
// the platform channel, an event source on "korvel/events", and the module's
// QML loaded from the resources of the static backing library (the plugin on
// disk is never loaded in the same process).

#include <QDateTime>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <memory>
#include <string>

#include "app_store.h"
#include "korvel/channel/event_channel.h"
#include "korvel/channel/messenger.h"
#include "support/fake_secure_store.h"
#include "support/fake_timers.h"
#include "support/scripted_host.h"
#include "ui/home_controller.h"

namespace korvel::app::testing {

class UiHarness {
 public:
  UiHarness();
  ~UiHarness();

  // Opens the database and starts the store; call `seed` before `show`.
  // `prepare` writes to the database before the store reads it.
  void start(const std::function<void(LocalDatabase&)>& prepare = {});
  void seedTask(const std::string& json);
  void seedReminder(const std::string& json);
  // Creates the window with the home screen at the given size.
  QQuickWindow* show(int width, int height);
  void resize(int width, int height);

  // Sends one event on "korvel/events"; fails the test when the screen is
  // not listening.
  void sendEvent(const channel::Value& event);
  // Lets every store command the screens have started reach the database: a
  // refresh queued behind them reads what they wrote, and replies queued
  // before its own are delivered first. The sentinel for "nothing happened".
  void settle();
  // The fixed local time of the store and of the home screen's lists, so that
  // a run across midnight or a daylight-saving change sees the same dates.
  [[nodiscard]] QDateTime now() const { return now_; }

  [[nodiscard]] QQuickItem* home() const { return home_; }
  [[nodiscard]] ui::HomeController* controller() const;
  [[nodiscard]] QQuickWindow* window() const { return window_.get(); }
  // The first item (in the window, its popups included) with this object name.
  [[nodiscard]] QQuickItem* find(const QString& name) const;
  [[nodiscard]] QObject* findObject(const QString& name) const;
  // Of the item `find` gives: whether it exists and is visible, whether it
  // exists and is enabled, and its "text" (empty when there is none).
  [[nodiscard]] bool shown(const char* name) const;
  [[nodiscard]] bool enabled(const char* name) const;
  [[nodiscard]] QString textOf(const char* name) const;
  // Waits (running the event loop) until `done` holds or the limit passes.
  bool waitFor(const std::function<bool()>& done, int limitMs = 5000) const;
  // Clicks the item's centre once the scene is laid out; a missing or hidden
  // item fails the test.
  void click(QQuickItem* item) const;
  void typeText(const QString& text) const;
  void pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const;

  QTemporaryDir dir;
  std::unique_ptr<LocalDatabase> database;
  channel::InProcessMessenger messenger;
  ScriptedHost host{messenger.hostSide()};
  QObject context;
  PlatformBridge bridge{messenger.applicationSide(), context};
  FakeSecureStore secureStore;
  std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
  // The voice dialog's recorders; set before `start` to replace the audio
  // input.
  std::function<std::unique_ptr<AudioRecorder>()> recorders;
  std::unique_ptr<AppStore> store;

 private:
  channel::EventChannel events_{messenger.hostSide(), "korvel/events"};
  std::shared_ptr<channel::EventSink> sink_;
  QQmlEngine engine_;
  std::unique_ptr<QQuickWindow> window_;
  QQuickItem* home_ = nullptr;
  QDateTime now_;
};

}  // namespace korvel::app::testing
