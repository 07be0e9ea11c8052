// What a call threw: the engine's error code (0 when it returned), or the
// message of any exception (empty when it returned).
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "sql/base/excepts.h"
#include "sql/engine.h"

namespace nelvo::sql::testing {

template <typename F>
std::int32_t error_code(F&& f) {
  try {
    f();
  } catch (const EVFSException& e) {
    return e.ErrorCode;
  } catch (const EVFSEngineError& e) {
    return e.ErrorCode;
  }
  return 0;
}

template <typename F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace nelvo::sql::testing
