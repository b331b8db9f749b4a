#pragma once

// Runs a server-client call that must be refused and hands back the
// ApiException, failing the test when the call ended any other way.

#include <gtest/gtest.h>

#include "data/api_client.h"

namespace korvel::app::testing {

template <typename Call>
ApiException expectApiException(Call call) {
  try {
    call();
  } catch (const ApiException& error) {
    return error;
  }
  ADD_FAILURE() << "no ApiException";
  return ApiException(QString(), -1);
}

}  // namespace korvel::app::testing
