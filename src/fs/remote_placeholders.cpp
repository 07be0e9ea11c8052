// The placeholders of the location types that reach no service: EDI, SSH
// and the eight cloud types. They keep the state the rest of the program
// looks at (connected, searching, search_done) and answer every file
// operation as a location that holds nothing: a failure, an empty result or
// no effect. Which operations connect first differs by type, as below.
#include "core/clock.h"
#include "fs/fs.h"
#include "fs/remote.h"

namespace nelvo::fs {

// The kind given at construction drives nearly every answer here: an operation tests it, connects
// or skips connecting, then returns a fixed result. Connecting opens no session and only sets
// flags, so what matters is the order of the tests against ensure_connected(), which decides
// whether a call leaves the location marked as connected. Downloads are different, as their result
// comes from the base class. Renames may also run their paths through the base class mapping, but
// fail whatever it yields.
tfs_placeholder_adapter::tfs_placeholder_adapter(int type, tfs* owner_, const LocationRow& row)
    : tfs_nelvo_adapter(owner_, row.location_id, row.uri, row.port, row.username, row.password,
                        fs::location_type(type).flags),
      m_type(type) {
  scheme = WideString(fs::location_type(type).scheme);
  set_path_form(u"/", u'/');
  set_case_sensitive(false);
}

tfs_placeholder_adapter::~tfs_placeholder_adapter() { disconnect(); }

// A call while already connected returns early, so the search_done of a finished search survives;
// only a fresh connection resets it.
void tfs_placeholder_adapter::connect() {
  if (connected) return;
  connected = true;
  searching = false;
  search_done = false;
}

void tfs_placeholder_adapter::disconnect() { connected = false; }

// Sets the text together with the code. The bare kAccessDenied and -1 returns elsewhere set no
// text of their own, so last_error may still hold an older message after them.
int tfs_placeholder_adapter::not_supported() {
  last_error = kNotSupportedText;
  return kNotSupported;
}

int tfs_placeholder_adapter::open_file(const WideString&, std::uint32_t, TStream*& stream, int) {
  // Cleared before anything else, so the caller holds no stale pointer whichever way the call
  // ends.
  stream = nullptr;
  if (is_edi_or_ssh()) return kAccessDenied;
  ensure_connected();
  return kAccessDenied;
}

int tfs_placeholder_adapter::create_file(const WideString& path, std::uint32_t mode, TStream*& stream, int share) {
  return open_file(path, mode, stream, share);
}

void tfs_placeholder_adapter::close_file(TStream* stream) {
  if (!is_edi_or_ssh()) ensure_connected();
  // The stream is owned here from this call on and must not be used afterwards; a null one is
  // harmless to delete.
  delete stream;
}

bool tfs_placeholder_adapter::file_exists(const WideString&) const {
  if (is_listing_cloud()) connect_quietly();
  return false;
}

bool tfs_placeholder_adapter::directory_exists(const WideString&) const {
  // Any path counts as an existing folder for this kind, even an invented one, while file_exists()
  // denies every file.
  if (is(LocationKind::icloud)) {
    connect_quietly();
    return true;
  }
  if (is(LocationKind::amazon_s3) || is(LocationKind::azure) || is(LocationKind::yandex)) connect_quietly();
  return false;
}

// Zero bytes looks like the end of the data, not an error, and the buffer stays untouched; size
// and position calls answer -1 instead.
std::int32_t tfs_placeholder_adapter::read(TStream*, std::span<std::uint8_t>, std::int32_t, std::int32_t) {
  if (!is_edi_or_ssh()) ensure_connected();
  return 0;
}

std::int32_t tfs_placeholder_adapter::write(TStream*, std::span<const std::uint8_t>, std::int32_t, std::int32_t) {
  if (!is_edi_or_ssh()) ensure_connected();
  return 0;
}

std::int64_t tfs_placeholder_adapter::get_size(TStream*) {
  if (!is_edi_or_ssh()) ensure_connected();
  return -1;
}

void tfs_placeholder_adapter::set_size(TStream*, std::int64_t) {
  if (!is_edi_or_ssh()) ensure_connected();
}

std::int64_t tfs_placeholder_adapter::get_position(TStream*) {
  if (!is_edi_or_ssh()) ensure_connected();
  return -1;
}

std::int64_t tfs_placeholder_adapter::seek(TStream*, int, std::int64_t) {
  if (!is_edi_or_ssh()) ensure_connected();
  return -1;
}

// The three times are left as the caller passed them, so the result must be checked before they
// are used.
int tfs_placeholder_adapter::get_file_times(const WideString&, double&, double&, double&) {
  if (!is_edi_or_ssh()) ensure_connected();
  return kAccessDenied;
}

int tfs_placeholder_adapter::rename(const WideString&, const WideString&) {
  if (!is_edi_or_ssh()) ensure_connected();
  return kAccessDenied;
}

int tfs_placeholder_adapter::get_entry_info(const WideString&, TElFSEntryInformation&) {
  if (!is_edi_or_ssh()) ensure_connected();
  return kAccessDenied;
}

int tfs_placeholder_adapter::set_entry_info(const WideString&, const TElFSEntryInformation&, std::uint32_t) {
  if (!is_edi_or_ssh()) ensure_connected();
  return kAccessDenied;
}

int tfs_placeholder_adapter::delete_file(const WideString& path) {
  if (is_edi_or_ssh()) return not_supported();
  if (is_listing_cloud()) {
    ensure_connected();
    // The base class result is dropped: whatever it returns, the caller gets kAccessDenied.
    if (connected) tfs_nelvo_adapter::delete_file(path);
    return kAccessDenied;
  }
  if (is(LocationKind::google_drive)) {
    ensure_connected();
    return -1;
  }
  if (is(LocationKind::one_drive)) return -1;
  return kAccessDenied;  // Box.net, DropBox: without connecting
}

// OneDrive and Box answer before the connection, DropBox and GoogleDrive after it. OneDrive and
// GoogleDrive thus both return -1, but only GoogleDrive's call connects.
int tfs_placeholder_adapter::make_directory(const WideString&) {
  if (is_edi_or_ssh()) return not_supported();
  if (is(LocationKind::one_drive)) return -1;
  if (is(LocationKind::box)) return kAccessDenied;
  ensure_connected();
  if (is(LocationKind::dropbox)) return not_supported();
  if (is(LocationKind::google_drive)) return -1;
  return kAccessDenied;
}

int tfs_placeholder_adapter::remove_directory(const WideString& path) {
  if (is_edi_or_ssh()) return not_supported();
  if (is(LocationKind::box)) return kAccessDenied;
  // OneDrive connects here, though delete_file() and make_directory() answer for it without
  // connecting.
  ensure_connected();
  if (is_listing_cloud()) {
    if (connected) tfs_nelvo_adapter::remove_directory(path);
    return kAccessDenied;
  }
  return -1;  // DropBox, GoogleDrive, OneDrive
}

bool tfs_placeholder_adapter::list_entries(const WideString&, const WideString&, EntryList&, bool,
                                           const std::vector<WideString>&, const WideString&) {
  if (is_edi_or_ssh()) {
    // No work lies between the two assignments; what stays is search_done, which shows an empty
    // listing as finished.
    searching = true;
    searching = false;
    search_done = true;
    return false;
  }
  // An iCloud listing falls through to the plain false, leaving the connection and search flags as
  // they were.
  if (is(LocationKind::amazon_s3) || is(LocationKind::azure) || is(LocationKind::yandex)) {
    ensure_connected();
    if (connected) {
      searching = true;
      searching = false;
      search_done = true;
    }
  }
  return false;
}

int tfs_placeholder_adapter::download_file(const WideString& remote, const WideString& local, int tile, int entry) {
  if (is(LocationKind::icloud)) core::sleep_ms(1);
  return tfs_nelvo_adapter::download_file(remote, local, tile, entry);
}

bool tfs_placeholder_adapter::search(const WideString&) {
  if (is_edi_or_ssh()) {
    searching = true;
    search_results.clear();
    searching = false;
    search_done = true;
    return false;
  }
  // Kinds outside both branches keep the search_results of an earlier search, since nothing clears
  // them here.
  if (is_listing_cloud()) {
    ensure_connected();
    if (connected) {
      searching = true;
      search_results.clear();
      searching = false;
      search_done = true;
    }
  }
  return false;
}

// The mapped paths are discarded; the calls matter only for an exception, whose text goes to
// last_error. If the old path throws, the new one is not tried. The result is -1 either way.
int tfs_placeholder_adapter::map_and_fail(const WideString& old_path, const WideString& new_path) {
  try {
    WideString expanded, mapped;
    expand_path(old_path, expanded);
    path_from_uri(expanded, mapped);
    expand_path(new_path, expanded);
    path_from_uri(expanded, mapped);
  } catch (const std::exception& e) {
    last_error = utf8_to_wide(e.what());
    if (is_edi_or_ssh()) report(last_error);
  }
  return -1;
}

int tfs_placeholder_adapter::rename_file(const WideString& old_path, const WideString& new_path) {
  if (is_edi_or_ssh()) return map_and_fail(old_path, new_path);
  // These two fail before any mapping, so a bad path leaves no message for them.
  if (is(LocationKind::dropbox) || is(LocationKind::google_drive)) return -1;
  ensure_connected();
  return map_and_fail(old_path, new_path);
}

int tfs_placeholder_adapter::rename_folder(const WideString& old_path, const WideString& new_path) {
  if (is_edi_or_ssh()) return not_supported();
  if (is(LocationKind::google_drive)) return -1;
  ensure_connected();
  // DropBox maps its paths for a folder but not for a file. The kinds not named here connect and
  // fail without looking at either path.
  if (is(LocationKind::box) || is(LocationKind::dropbox) || is(LocationKind::one_drive))
    return map_and_fail(old_path, new_path);
  return -1;
}

}  // namespace nelvo::fs
