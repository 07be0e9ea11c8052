// The identity store's inner workings: the sign-in machine's steps, the
// database plumbing, the data-set handlers attached to every table and the
// record sync. Only the store's own units (src/uid), its tests and the few
// tests that step the machine by hand include this; everything else goes
// through uid/uid.h.
//
// Each function works on the store it is given and keeps the rules of
// uid/uid.h (the store-wide lock, the lock order, never the lock across
// Thread::Synchronize) and of uid/sign_in_state.h (who moves the state).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/types.h"
#include "uid/uid.h"

namespace nelvo::uid {

struct StoreInternals {
  // --- the sign-in machine (signin.cpp) ------------------------------------------------------
  // One pass of the thread body: acts on `state` as the machine says. Runs
  // on the store's thread; the steps marked "main thread" below are called
  // from it through Thread::Synchronize.
  static void machine_step(tuid& store);
  // Hands a changed status text to on_status_text (main thread).
  static void report_status_text(tuid& store);
  static void report_profile_found(tuid& store);
  // The local search of searching_local: 1 when the profile database is
  // there or was restored from the backup, 0 when neither is there, -1 when
  // the backup was refused (nothing written, the backup kept).
  static int find_local_profile(tuid& store);
  // Opens the profile (open_profile) and signs it in: location row, ports,
  // presence, default groups, the overlay, the avatar request (main thread).
  static void sign_in_profile(tuid& store);
  // The running application's overlay and DHT ports in the settings, each
  // chosen (a free local port) when none is stored yet (main thread).
  static void choose_ports(tuid& store);
  // Every location off line and every contact's status cleared; the first
  // time for a profile, each authorised contact's level is also raised by one.
  static void reset_presence(tuid& store);
  static void sign_in_failed(tuid& store);
  // The overlay confirmed the sign-out, or its 7000 ms ran out (main thread).
  static void sign_out_finished(tuid& store);
  // The sign-out timer's tick: the store back to ready and the network
  // stopped.
  static void finish_sign_out(tuid& store);
  static void apply_status(tuid& store, std::uint8_t code);
  static void send_status_text(tuid& store, std::uint8_t code, const ByteString& text);
  // The machine summary lines, CR LF between them.
  static WideString machine_summary(tuid& store);
  // The sign-out backup; false when none was written (the database stays).
  static bool backup_profile(tuid& store);
  // The backup under the store's lock; `upload` gets the file's name and
  // content once it is written.
  static bool write_profile_backup(tuid& store, std::optional<std::pair<ByteString, std::string>>& upload);

  // --- database plumbing (store.cpp, schema.cpp) ---------------------------------------------
  // Opens the tables of the settings schema (1) or the profile schema (0),
  // creating and upgrading them, and appends them to the open tables.
  static void open_schema_tables(tuid& store, int flag);
  // Folders of the data root ("cache", "transactions", "sync"), created
  // when missing, with a trailing "/".
  static std::string data_folder(const char* name);
  // Full path of the settings database file.
  static std::string settings_file(tuid& store);
  static sql::TVFSDatabase* settings_db(tuid& store) { return store.m_settings_db.get(); }
  static sql::TVFSDatabase* profile_db(tuid& store) { return store.m_profile_db.get(); }
  static sql::TVFSQuery* settings_query(tuid& store) { return store.m_settings_query.get(); }
  static sql::TVFSQuery* profile_query(tuid& store) { return store.m_profile_query.get(); }
  // The open table of that name, or nullptr. Hold store.lock() while using it.
  static sql::TVFSTable* find_table(tuid& store, std::string_view name) { return store.find_table(name); }

  // --- data-set handlers of every table (schema.cpp) -----------------------------------------
  static void filter_live_rows(sql::TDataSet& data_set, bool& accept);
  static void reset_retry_count(tuid& store);
  static void on_edit_error(tuid& store, sql::TDataSet& data_set, sql::EDatabaseError& error, std::uint8_t& action);
  static void on_post_error(tuid& store, sql::TDataSet& data_set, sql::EDatabaseError& error, std::uint8_t& action);
  static void on_delete_error(tuid& store, sql::TDataSet& data_set, sql::EDatabaseError& error,
                              std::uint8_t& action);

  // --- record sync (records.cpp) -------------------------------------------------------------
  // The record text of a table's current row: empty.
  static ByteString serialize_record(tuid& store, sql::TVFSTable& table);
  // Message 180 with the current row, while sync_allowed and a device of
  // this user is on line.
  static void record_sync(tuid& store, sql::TVFSTable& table);
};

// Reads and writes one field of a table's current row with the store's
// conversions: STRING columns hold UTF-8 text, a value written to a STRING
// column is its text ("True"/"False" for booleans), the secret fields are
// protected and deciphered here. A text whose stored form (its UTF-8 bytes,
// or a secret's protected form) exceeds the column's size is refused with
// TextTooLong before the field is set.
struct TextTooLong : std::length_error {
  using std::length_error::length_error;
};
Variant read_store_field(tuid& store, sql::TVFSTable& table, std::string_view field);
void write_store_field(tuid& store, sql::TVFSTable& table, std::string_view field, const Variant& value);

// Cancels the table's unfinished edit or insert. A cancel that fails too is
// passed over: this runs while a failed write is handled and must not throw
// past it.
void cancel_edit(sql::TVFSTable& table);

}  // namespace nelvo::uid
