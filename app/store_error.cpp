/*
 * Chooses the displayed text by the exception's dynamic type, so a TransportError is recognised
 * even through a std::exception reference.
 */
#include "store_error.h"

#include "data/api_client.h"

namespace korvel::app {

const char* const kServerUnreachable =
    "تعذر الوصول إلى الخادم. تحقق من العنوان والاتصال ثم أعد المحاولة.";

QString failureText(const std::exception& error) {
  if (dynamic_cast<const TransportError*>(&error) != nullptr) {
    return QString::fromUtf8(kServerUnreachable);
  }
  return QString::fromUtf8(error.what());
}

}  // namespace korvel::app
