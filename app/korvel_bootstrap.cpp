#include "korvel_bootstrap.h"

namespace korvel::app {

KorvelBootstrap::KorvelBootstrap(QObject* parent) : QObject(parent) {}

void KorvelBootstrap::setMessenger(channel::BinaryMessenger* messenger) {
  if (messenger_ == messenger) return;
  messenger_ = messenger;
  emit messengerChanged();
}

}  // namespace korvel::app
