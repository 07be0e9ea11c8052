/*
 * Finds a suite row by id, trying the position equal to the id first and scanning for rows stored
 * elsewhere.
 */
#include "core/suite.h"

namespace nelvo::core {

std::uint8_t RunningAppId = 0;
std::uint8_t TargetAppId = 2;

const TSuiteApplication* find_suite_application(std::uint8_t id) {
  if (id < SuiteApplications.size() && SuiteApplications[id].id == id) return &SuiteApplications[id];
  for (const auto& row : SuiteApplications) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

}  // namespace nelvo::core
