#pragma once

// Lets Qt code carry a messenger in a QVariant, for example as an initial
// property handed from the host to the application module. Include it only
// from Qt code; the channel library itself does not use Qt. Qt matches the
// type by name, so the host and the module agree on it.
#include <QMetaType>

#include "korvel/channel/messenger.h"

Q_DECLARE_OPAQUE_POINTER(korvel::channel::BinaryMessenger*)
Q_DECLARE_METATYPE(korvel::channel::BinaryMessenger*)
