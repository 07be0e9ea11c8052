// The remote locations' fuzz targets' bodies, shared by the libFuzzer entry
// points beside this file and by the corpus replay of the normal tests.
#pragma once

#include <string>
#include <string_view>

#include "fs/remote.h"
#include "platform/webdav.h"

namespace nelvo::fs::fuzz {

// One LIST line: an entry keeps a listable name and a size that is not negative.
inline void ftp_list(std::string_view in) {
  std::size_t start = 0;
  while (start <= in.size()) {
    const auto end = in.find('\n', start);
    const auto line = in.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto r = parse_ftp_list_line(line)) {
      if (!is_listable_name(r->path) || r->size < 0) __builtin_trap();
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// A peer reply and, when it is a listing, its entries.
inline void peer_reply(std::string_view in) {
  if (auto r = parse_peer_reply(in)) {
    if (r->key.rfind(r->command + "|", 0) != 0) __builtin_trap();
  }
  if (auto entries = parse_peer_listing(in)) {
    for (const auto& e : *entries) {
      if (!is_listable_name(e.path) || e.size < 0) __builtin_trap();
    }
  }
}

// A PROPFIND reply.
inline void dav_multistatus(std::string_view in) { (void)platform::parse_multistatus(in); }

}  // namespace nelvo::fs::fuzz
