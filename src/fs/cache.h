// tcache: the stateless cache-naming singleton. Names of the files the suite
// keeps about people do not reveal whom they belong to: the name is a hash of
// the person's name and a fixed suffix, printed in groups of four.
#pragma once

#include "core/types.h"

namespace nelvo::fs {

class tcache {
 public:
  // The cache file name of a person's avatar: the hash text of name +
  // "Avatar" (tcrypto.hash_text), grouped by four; no machine part.
  WideString avatar_file_name(const WideString& name) const;
};

extern tcache* g_cache;

}  // namespace nelvo::fs
