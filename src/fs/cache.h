// tcache: the stateless cache-naming singleton. Files the suite keeps about
// contacts, profiles, references and the overlay's own state are stored
// under names that do not reveal what they belong to: the hash text
// (tcrypto.hash_text) of the identifying text and a fixed suffix, printed in
// groups of four. Callers add the folder and, as a rule, ".pgp".
//
// Invariants:
//  1. The same text gives the same name on every call and thread.
//  2. cache_key is at most 24 characters (20 hash digits in five groups).
#pragma once

#include "core/types.h"

namespace nelvo::core {
class tos;
}

namespace nelvo::fs {

class tcache {
 public:
  // `os` gives the machine identifier for machine_file_name; without one,
  // the process's tos (start-up's, else one made for the call).
  explicit tcache(core::tos* os = nullptr) : m_os(os) {}

  // name + this computer's machine identifier (index 0).
  WideString machine_file_name(const WideString& name) const;
  WideString avatar_file_name(const WideString& name) const;
  WideString reference_file_name(const WideString& name) const;
  WideString profile_file_name(const WideString& name) const;
  // name + "Cache", the hash cut to its first 20 digits.
  WideString cache_key(const WideString& name) const;
  // The cache folder (ending with its delimiter) + cache_key + extension
  // (given with its dot). Empty when there is no file system object.
  WideString cache_file_path(const WideString& name, const WideString& extension) const;

 private:
  core::tos* m_os;
};

extern tcache* g_cache;

}  // namespace nelvo::fs
