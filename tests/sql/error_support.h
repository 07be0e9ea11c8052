// What a call threw: the engine's error code (0 when it returned), or the
// message of any exception (empty when it returned).
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "sqlbase/excepts.h"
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

// What a step gives, for logs compared between two ways of running it: "0",
// an engine error by its code, any other by its text.
template <typename F>
std::string outcome(F&& f) {
  try {
    f();
  } catch (const EVFSException& e) {
    return std::to_string(e.ErrorCode);
  } catch (const EVFSEngineError& e) {
    return std::to_string(e.ErrorCode);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "0";
}

}  // namespace nelvo::sql::testing
