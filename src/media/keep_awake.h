// Keeps the machine from idling into sleep while a player plays: a logind
// inhibitor ("idle:sleep", mode "block") taken over the system bus, held as
// the file descriptor logind hands out and released by closing it. Where
// there is no system bus or no logind, nothing is taken and nothing fails.
//
// States: released (no descriptor) <--Hold/Release--> held (the descriptor
// open). The owner's thread (the player's main thread) alone calls it; no
// lock.
//
// Invariants:
//  1. At most one inhibitor per object; Hold while held takes no other.
//  2. Destroying it releases what it holds.
#pragma once

namespace nelvo::media {

class TKeepAwake {
 public:
  TKeepAwake() = default;
  TKeepAwake(const TKeepAwake&) = delete;
  TKeepAwake& operator=(const TKeepAwake&) = delete;
  ~TKeepAwake() { Release(); }

  // Takes the inhibitor unless held; true when it is held afterwards.
  bool Hold();
  void Release();
  bool Held() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

}  // namespace nelvo::media
