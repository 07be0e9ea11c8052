// The suite's application table and the two process-wide application ids.
//
// Ten fixed rows: the updater itself (id 0), the eight suite applications
// (ids 1-8, the only rows listed as installed applications and given an
// entry in the system's list of installed programs) and the shared run-time
// libraries (id 100, downloaded like id 0 whenever missing or older than the
// catalogue's, never listed as an installed application). Every name,
// registry key, executable and built-in version of an application comes
// from here. Titles are HTML; places that need plain text strip the tags.
//
// Rows 0 to 8 sit at the position equal to their id; the libraries row is
// found by its id. An id the table lacks finds no row.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace nelvo::core {

struct TSuiteApplication {
  std::uint8_t id;
  std::string_view title;    // display name as HTML (a bold part and a plain part)
  std::string_view key;      // registry key under "\Software\Nelvo\", the catalogue's "name"
  std::string_view exe;      // executable in the program folder
  std::string_view version;  // built-in version: major.minor.build
};

inline constexpr std::uint8_t kUpdaterAppId = 0;
inline constexpr std::uint8_t kLibrariesAppId = 100;

inline constexpr std::array<TSuiteApplication, 10> SuiteApplications{{
    {0, "<b>Nelvo Software</b> Update", "update", "Setup.exe", "1.6.10"},
    {1, "<b>Nelvo</b> Skorra", "skorra", "skorra.exe", "0.9.120"},
    {2, "<b>Nelvo</b> Plimet", "plimet", "plimet.exe", "1.0.31"},
    {3, "<b>Nelvo</b> Quosk", "quosk", "quosk.exe", "0.0.2"},
    {4, "<b>Nelvo</b> Durvel", "durvel", "durvel.exe", "0.0.1"},
    {5, "<b>Nelvo</b> Sennio", "sennio", "sennio.exe", "1.0.8"},
    {6, "<b>Nelvo</b> Vatho", "vatho", "vatho.exe", "0.0.1"},
    {7, "<b>Nelvo</b> Gorrin", "gorrin", "gorrin.exe", "0.0.1"},
    {8, "<b>Nelvo</b> Fenwy", "fenwy", "fenwy.exe", "0.0.1"},
    {100, "<b>Run-Time</b> Libraries & Graphics", "libraries", "libraries", "3.2.5"},
}};

// The row with that id, or nullptr when the table has none.
const TSuiteApplication* find_suite_application(std::uint8_t id);

// The application this process is (always 0 in this program) and the one
// that this run installs, updates, repairs or removes (2 unless a switch
// names another). The program entry sets both before any other thread
// starts; afterwards they are only read.
extern std::uint8_t RunningAppId;
extern std::uint8_t TargetAppId;

}  // namespace nelvo::core
