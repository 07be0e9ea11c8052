// The parameter texts of the Install frame's relaunch, and the removal of an
// application from the machine (the uninstallation's steps), apart from the
// window so they can be read and checked on their own.
//
// A relaunch starts the copy of this program in the transactions folder
// with words that make the copy continue the same job: the target
// ("+app:" / "+repair:" / "+uninstall:" + id), "+proceed", and the saved
// catalogue ("+setup:" / "+update:" + path, in double quotes).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "setup/catalogue.h"
#include "platform/error.h"

namespace nelvo::setup {

// The parameters of an elevated relaunch; `catalogue` is T + "update.xml".
WideString ElevatedParameters(TUpdateMode mode, std::uint8_t id, bool startup_run,
                              const WideString& catalogue);
// The parameters of a plain relaunch.
WideString PlainParameters(TUpdateMode mode, std::uint8_t id, const WideString& catalogue);

// The catalogue `text` with the application entries whose id is in
// `left_out` taken out (the entries the updater reads: top-level ones and
// those inside "software" elements); nullopt when the text is no catalogue.
std::optional<std::string> CatalogueWithout(std::string_view text, const std::set<std::uint8_t>& left_out);
// Rewrites the saved catalogue `file` without those entries, so that a
// relaunched copy, which reads it, installs nothing the user unticked.
[[nodiscard]] std::expected<void, platform::Error> LeaveOutOfSavedCatalogue(const std::filesystem::path& file,
                                                          const std::set<std::uint8_t>& left_out);

// The program of its own that application `id` keeps in the program folder
// ("" for none): the one the uninstallation deletes and Finish launches.
std::string OwnExecutable(std::uint8_t id);

// The suite applications (ids 1 to 8 of the application table) whose key
// "Software\Nelvo\<key>" is in the system store.
int InstalledSuiteApplications();

}  // namespace nelvo::setup
