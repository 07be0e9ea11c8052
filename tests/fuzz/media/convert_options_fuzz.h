// The converter's own texts against hostile bytes: the input is split at
// newlines and every line goes through the option-line splitter, the stream
// map reader, the filter-graph label reader and the option-line setter.
// Shared by the libFuzzer target and the corpus replay of the normal tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "media/convert_options.h"

namespace nelvo::media::fuzz {

inline int convert_options_input(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TStringList options;
  std::size_t pos = 0;
  int lines = 0;
  while (pos <= text.size() && lines < 256) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++lines;
    if (auto pair = SplitOptionLine(line)) {
      SetOptionLine(pair->first, pair->second, options);
      if (pair->first.empty() || pair->first.find('=') != std::string::npos) __builtin_trap();
    }
    if (auto map = ParseStreamMapLine(line)) {
      if (map->file_index < 0) __builtin_trap();
    }
    (void)ParseGraphInputLabel(line);
  }
  // Setting a key again never adds a line.
  const std::size_t before = options.size();
  for (std::size_t i = 0; i < before; ++i) {
    auto pair = SplitOptionLine(options[i]);
    if (pair) SetOptionLine(pair->first, "x", options);
  }
  if (options.size() != before) __builtin_trap();
  return 0;
}

}  // namespace nelvo::media::fuzz
