#pragma once

// The display style for QML that has no controller at hand (the text
// fields' counters): one per engine, given the active profile's style by the
// home controller whenever it rebuilds.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include "ui/display_style.h"

namespace korvel::app::ui {

class DisplayFormat : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Display)
  QML_SINGLETON
  // "arab" or "latn"; bindings pass it to `number` so that they follow it.
  Q_PROPERTY(QString digits READ digits NOTIFY changed)

 public:
  using QObject::QObject;

  [[nodiscard]] QString digits() const {
    return style_.digits == timelang::DigitSet::Western ? QStringLiteral("latn")
                                                        : QStringLiteral("arab");
  }
  // `digits` is only there to make a binding depend on the property.
  Q_INVOKABLE QString number(int value, const QString& digits = {}) const {
    Q_UNUSED(digits);
    return style_.number(value);
  }
  void setStyle(const DisplayStyle& style) {
    if (style_ == style) return;
    style_ = style;
    emit changed();
  }

 signals:
  void changed();

 private:
  DisplayStyle style_;
};

}  // namespace korvel::app::ui
