// Helpers of the remote adapters' own files; not for other units.
#pragma once

#include <cstdint>
#include <string>

#include "fs/file_process.h"
#include "platform/error.h"

namespace nelvo::fs {
class tfs;
class tfs_nelvo_adapter;
}

namespace nelvo::fs::remote {

// A platform error's message as the user reads it.
inline WideString message_of(const platform::Error& e) { return utf8_to_wide(e.message); }

// The system store's extra CA file ("ExtraCAFile"); empty when unset.
std::string extra_ca_file();
// Whether the adapter's location is still one of the rows (its owner's
// source, else the profile's). When it is, `folder` is expanded into
// `expanded`, which becomes the owner's last location.
bool enter_listed_folder(const tfs_nelvo_adapter& adapter, const WideString& folder, WideString& expanded);
// "known_hosts" in the user's data root; empty when there is no data root.
std::string known_hosts_file(const tfs* owner);
// Asks the installed confirmation on the main thread; false without one.
bool confirm_host_key(const std::string& host, const std::string& fingerprint);

// Opens the local file a download writes, for writing at its end: from its
// first byte (made or emptied), or, for `from` above 0, after the first
// `from` bytes it already holds. `from` becomes 0 when the file holds fewer.
// -1 when it cannot be opened.
int open_download_target(const WideString& local, std::int64_t& from);
// Opens the local file an upload reads, with its size; -1 when it cannot be
// opened or is not a regular file.
int open_upload_source(const WideString& local, std::int64_t& size);
// The name an upload travels under beside its target ("dir/.name.part"),
// which takes the target's name only once the whole file is there.
std::string upload_partial_name(const std::string& target);

// The running file operation of the calling thread, which a transfer reports
// to; a transfer outside any operation reports nowhere.
struct Progress {
  TFileProcess* process = TFileProcess::Running();
  // False once the operation was cancelled.
  bool report(std::uint64_t done, std::uint64_t total);
};

}  // namespace nelvo::fs::remote
