// TAvailableAdapters: the adapters of the signed-in profile's storage
// locations, in row order. The computer the program runs on has a row but
// no entry (tfs serves it).
//
// Invariants:
//  1. The array is replaced whole under a lock: a lookup on any thread sees
//     the old or the new array, never half of one.
//  2. Adapters are shared: one that a caller looked up (a running file
//     operation, say) stays alive after a refresh or a sign-out drops it,
//     until that caller lets go. Callers keep adapters, never indexes.
//  3. It never holds an empty entry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/types.h"

namespace nelvo::fs {

class tfs;
class tfs_nelvo_adapter;

using AdapterPtr = std::shared_ptr<tfs_nelvo_adapter>;
using AdapterArray = std::vector<AdapterPtr>;

// One row of the profile's location table, as the registry reads it.
struct LocationRow {
  WideString alias;
  WideString location_id;
  WideString location_type;
  WideString uri;
  std::uint16_t port = 0;
  WideString username;
  WideString password;
  // Plain FTP or WebDAV over http allowed (the password then travels in the clear).
  bool plain_transport = false;
};

// The rows of the open profile in table order; nullopt while no profile is
// open.
using LocationRowSource = std::function<std::optional<std::vector<LocationRow>>()>;
// The signed-in profile store's rows (uid::g_uid).
std::optional<std::vector<LocationRow>> profile_location_rows();

// Makes the adapter of a location type (0..17) for a row. The default is the
// type's own adapter (remote.h); tests install their own makers.
using AdapterFactory = std::function<AdapterPtr(int type, tfs* owner, const LocationRow& row)>;
AdapterPtr placeholder_adapter(int type, tfs* owner, const LocationRow& row);

class TAvailableAdapters {
 public:
  std::shared_ptr<const AdapterArray> snapshot() const;
  void publish(AdapterArray adapters);
  std::size_t count() const { return snapshot()->size(); }
  AdapterPtr at(std::size_t index) const;

 private:
  mutable std::mutex m_lock;
  std::shared_ptr<const AdapterArray> m_array = std::make_shared<const AdapterArray>();
};

}  // namespace nelvo::fs
