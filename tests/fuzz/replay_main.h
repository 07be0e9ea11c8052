// The fuzz targets of one area in the test build's replay program: each
// target's entry point under its own name (see tests/fuzz/CMakeLists.txt).
#pragma once

#include <cstddef>
#include <cstdint>

namespace nelvo::fuzz {

struct Entry {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

// Ends with a row of nulls.
extern const Entry entries[];

}  // namespace nelvo::fuzz
