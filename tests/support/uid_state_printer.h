// Lets gtest print a sign-in state by its name, so that a failed comparison
// reads "failed" and "ready" instead of two raw bytes. Every test file that
// compares states includes it (gtest picks the printer up per file).
#pragma once

#include <cstdint>
#include <ostream>

#include "uid/sign_in_state.h"

namespace nelvo::uid {

inline const char* state_name(TUIDState s) {
  switch (s) {
    case TUIDState::ready: return "ready";
    case TUIDState::searching_local: return "searching_local";
    case TUIDState::connecting: return "connecting";
    case TUIDState::asking_network: return "asking_network";
    case TUIDState::fetching_profile: return "fetching_profile";
    case TUIDState::fetching_avatar: return "fetching_avatar";
    case TUIDState::fetching_contact: return "fetching_contact";
    case TUIDState::authorized: return "authorized";
    case TUIDState::failed: return "failed";
    case TUIDState::signed_in: return "signed_in";
    case TUIDState::signing_out: return "signing_out";
    case TUIDState::reconnecting: return "reconnecting";
  }
  return nullptr;
}

// Found by gtest through the enum's namespace.
inline void PrintTo(TUIDState s, std::ostream* os) {
  const char* name = state_name(s);
  if (name) {
    *os << name << " (" << static_cast<int>(s) << ")";
  } else {
    *os << "TUIDState(" << static_cast<int>(s) << ")";
  }
}

}  // namespace nelvo::uid
