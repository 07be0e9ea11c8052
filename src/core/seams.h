// Seams: the hooks through which a lower library calls into one above it
// (the library graph has no edge upwards, so the caller holds a hook and the
// library above fills it). Each library that has such hooks lists them in
// its own seams.h, one row a hook: the setter or member that fills it, who
// fills it, who calls it, and a probe that tells whether it is filled now.
// runtime/seams.h gathers every library's rows. The process start-up fills
// the start-up's hooks (runtime/process.cpp) and the unit steps fill the
// hooks of their units (runtime/units.cpp); each checks, when it is done,
// that none of its own is left empty.
//
// What must stay true:
//  1. Every hook the program fills at start-up has a row in its library's
//     seams.h, and a new hook gets one in the same change.
//  2. A row whose hook stays empty in a working program says why in
//     `left_empty`; every other row is filled after tprocess::startup, or,
//     when its `fill` says so, after the unit steps have run.
//  3. Probes only read: they take the hook's own lock and change nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace nelvo::core {

// Which part of the start filling a hook belongs to, and so which check
// looks at it.
enum class SeamFill : std::uint8_t {
  startup,    // tprocess::startup (runtime/process.cpp: install_seams)
  unit_step,  // a unit step's initialization (runtime/units.cpp)
};

struct Seam {
  std::string_view name;        // the setter or member that fills it
  std::string_view installer;   // who fills it
  std::string_view caller;      // who calls it
  bool (*filled)();             // whether it is filled now
  std::string_view left_empty;  // why a working program may leave it empty; empty: it must be filled
  SeamFill fill = SeamFill::startup;
};

namespace seams {
bool net_settings_source_filled();
bool url_known_id_lookup_filled();

inline constexpr Seam kCore[] = {
    {"tnet::set_settings_source", "runtime start-up: the hub's SOCKS type and the profile store's location texts",
     "tnet, for every connection through a proxy", &net_settings_source_filled, {}},
    {"turl::set_known_id_lookup", "runtime start-up: the process's command list",
     "turl::is_known_id, when a link names a command by its number", &url_known_id_lookup_filled, {}},
};
}  // namespace seams

}  // namespace nelvo::core
