// The BitTorrent fuzz targets' bodies, shared by the libFuzzer entry points
// beside this file and by the corpus replay of the normal tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bt/bencode.h"
#include "bt/metainfo.h"

namespace nelvo::bt::fuzz {

inline void bencode_one(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = DecodeBencoded(in);
  if (auto* d = dynamic_cast<TObjectHash*>(v.get())) {
    if (d->Exists("_info_start")) {
      // The span must lie inside the input.
      auto start = as_int(d->Get("_info_start"));
      auto length = as_int(d->Get("_info_length"));
      if (start < 0 || length < 0 || static_cast<std::uint64_t>(start + length) > size) __builtin_trap();
    }
  }
}

inline void metainfo_one(const std::uint8_t* data, std::size_t size) {
  TTorrentParser parser;
  parser.Load(std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace nelvo::bt::fuzz
