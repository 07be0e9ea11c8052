// TFileProcess: the worker thread of one file operation (copy, move, delete,
// encrypt, decrypt, share, receive, download) over a list of items, each
// living at a storage-location adapter. StartFileProcess is the one entry
// point that starts an operation; the window layer (the transfer window and
// its progress tiles, above the kit) installs the starter that shows a tile
// for it, and answers the worker through FileProcessHost.
//
// Invariants:
//  1. The state exists twice: the shared copy belongs to the main thread
//     (tiles, StartFileProcess, choice handlers); the working copy to the
//     worker. They meet only inside calls synchronized with the main thread
//     (LoadShared at the top of a pass, StoreShared at its end and inside
//     progress and error reports). A paused pass publishes nothing, so a
//     choice made while the worker waits is never overwritten.
//  2. One chunk of at most 1 MiB per pass: pause and cancel act within a
//     chunk.
//  3. A source is deleted (move, remote encrypt) only after its data arrived
//     complete and checked at the other end. A partial target that an item
//     made is removed before its error shows.
//  4. A name that a listing hands in and that reaches a local path is a
//     single path component; a destination never leaves its root.
//  5. No control is touched here; window work goes through the host, on the
//     main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/thread.h"
#include "core/types.h"
#include "uid/uid.h"

namespace nelvo::fs {

class tfs_nelvo_adapter;
class TStream;
class TFileProcess;

enum class TYOXProcessType : std::uint8_t {
  ptCopy = 0,
  ptMove = 1,
  ptDelete = 2,
  ptEncrypt = 3,
  ptDecrypt = 4,
  ptShare = 5,
  ptReceive = 6,
  ptDownload = 7,
};

// One item of a file operation (the same record the kit builds for a drop).
struct TAdapterFileInfo {
  bool is_folder = false;
  bool counted = false;  // a file whose size is known
  WideString path;       // full path at its adapter
  WideString folder;     // base folder: the part of the path below it is kept at the destination
  WideString text;       // cleared when the worker lists an entry
  std::int64_t size = 0;
  std::int64_t transferred = 0;  // bytes the peer protocol moved (share, receive)
  std::int64_t parent = -1;      // index of the folder item whose listing made this one
  WideString text2;
  WideString text3;
  tfs_nelvo_adapter* adapter = nullptr;  // not owned
  bool invalid_name = false;             // a listed name that is not a single path component
};

// Error kinds, read as a mask of the choices a tile offers.
enum : std::uint8_t { feOverwrite = 0x02, feTryAgain = 0x08, feSkip = 0x10 };
inline constexpr std::uint8_t kTargetError = 18;  // Skip, Overwrite
inline constexpr std::uint8_t kSourceError = 24;  // Skip, Try again
inline constexpr std::uint8_t kTransferError = feSkip;  // a share or receive the peer protocol ended
// Nothing to try again or overwrite: a name no place can hold, a move onto
// itself.
inline constexpr std::uint8_t kSkipOnly = feSkip;

inline constexpr std::int64_t kChunkSize = 1'048'576;
// Chunks enciphered per step: their keys are stored in one commit, and one
// walk of the crypto rows finds them all.
inline constexpr std::int64_t kCipherRun = 16;
inline constexpr std::uint16_t kCryptoAlgorithm = 0xFFFF;
inline constexpr char16_t kEncryptedSuffix[] = u".kz";

// The share session of a share or receive operation, as the worker needs it.
class ShareSession {
 public:
  virtual ~ShareSession() = default;
  virtual ByteString Id() const = 0;
  virtual ByteString AsText() const = 0;
};

// The hidden name a file is written under beside its final name until it is
// whole: ".name.part", or ".name.tag.part" with a tag. It never exceeds the
// 255 bytes a file name may hold: a longer name keeps a prefix of itself and
// a hash of all of it, so two names never share a partial file.
std::string partial_name(std::string_view name, std::string_view tag = {});

// The scalar state of a worker (both copies).
struct FileProcessState {
  TYOXProcessType operation = TYOXProcessType::ptCopy;
  bool scanning = true;
  WideString published_path;    // the current obfuscated or restored path
  WideString destination_root;  // main thread only
  WideString contact;           // where share texts go
  std::int64_t index = -1;
  // The item the last pass worked on, for the window: while a file is
  // copied in chunks `index` stays one before it, so the window cannot
  // name the file from `index` (-1 before the first pass).
  std::int64_t current = -1;
  std::int64_t offset = 0;
  std::int64_t remote_size = 0;  // also the fallback size of a file whose size cannot be read
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::int64_t item_count = 0;
  std::int64_t counted_files = 0;
  bool paused = false;  // main thread only
  bool cancelled = false;
  std::int64_t previous_offset = 0;
  std::int64_t remote_position = 0;
  std::uint8_t error_kind = 0;
  WideString download_path;
  // An Overwrite choice: the item whose blocking target is replaced when the
  // worker takes it again (-1 none).
  std::int64_t overwrite_index = -1;
  // Counts the choices made on the main thread; a choice made after the
  // worker's last load survives the worker's next publication.
  std::uint64_t choice_serial = 0;
};

// What the window layer does for a worker; every call runs on the main
// thread while the worker waits in a synchronized call (or is paused).
class FileProcessHost {
 public:
  virtual ~FileProcessHost() = default;
  // An error waits for a choice: pause the process (shared paused flag) and
  // offer the kind's choices, or answer silently through the process's
  // choice operations.
  virtual void ShowErrorTile(TFileProcess& process, std::uint8_t kind, const WideString& text) = 0;
  // The shared state was published (end of a pass, a progress report).
  virtual void Published(TFileProcess&) {}
  // The process's index in the transfer window's list; -1 when none.
  virtual int ProcessIndex(const TFileProcess&) const { return -1; }
  // The thread has ended its work: take the process and its tile out. The
  // host owns the process and frees it once the thread has ended (posted).
  virtual void Finished(TFileProcess& process) = 0;
};

class TFileProcess : public core::Thread {
 public:
  // Made suspended; the starter fills the shared state and calls Start().
  TFileProcess(FileProcessHost* host, TYOXProcessType operation, std::vector<TAdapterFileInfo> items);
  ~TFileProcess() override;

  // The number that tiles and their buttons carry as their tag.
  std::uint32_t ThreadID() const { return m_id; }
  TYOXProcessType Operation() const { return m_shared.operation; }

  // --- Main thread --------------------------------------------------------------
  FileProcessState& Shared() { return m_shared; }
  const FileProcessState& Shared() const { return m_shared; }
  std::shared_ptr<ShareSession> Session;  // ptShare: made by the starter
  // A copy of one item (path, size ...); an empty item when out of range.
  TAdapterFileInfo ItemAt(std::int64_t index) const;
  std::int64_t ItemCount() const;
  // The peer protocol's handlers advance a share or receive item.
  void SetTransferred(std::int64_t index, std::int64_t bytes);
  // ... and end it: whole (a 0-byte file has nothing to count), or with
  // `error`, which the tile shows with the one choice Skip.
  void EndTransfer(std::int64_t index, const WideString& error = {});
  // The choices (shared copy): the failed item is the one after the
  // current index, since the worker stepped back by one.
  void ChooseTryAgain();
  void ChooseSkip();
  void ChooseOverwrite();
  void SetPaused(bool paused) { m_shared.paused = paused; }
  void Cancel();

  // A remote adapter's transfer (worker thread) reports its position and the
  // transfer's size; counted at once, published at its first bytes and then
  // every so many, unless cancelled. While
  // the tile holds the operation paused it waits here, so the transfer
  // stalls in place and goes on where it stood. False once the operation
  // was cancelled: the transfer stops.
  bool ReportProgress(std::int64_t position, std::int64_t size);
  // The operation whose worker runs on the calling thread; nullptr on any
  // other thread. A remote adapter's transfer reports to it.
  static TFileProcess* Running();

  // --- Helpers (any thread) -----------------------------------------------------
  // Appends characters of the key alphabet, each from the secure random source.
  static void RandomText(int length, WideString& text);
  // A new file-encryption key: 32 random lower-case hex digits.
  static ByteString NewChunkKey();
  // SHA-1 of a new GUID's 32 hex digits as Base64, "/" as blank, + ".kz".
  static WideString ObfuscatedName();
  static void ParentFolder(const WideString& path, WideString& folder);
  // The single-component rule for names from listings.
  static bool IsSafeName(const WideString& name);

  // The key alphabet: 26 + 26 letters, ten digits and - _ . ~ ! *
  static constexpr std::u16string_view kKeyAlphabet =
      u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.~!*";

 protected:
  void Execute() override;

 private:
  struct Streams;

  void LoadShared();
  void StoreShared();
  bool CheckResult(std::uint8_t kind, int code, const WideString& text = {});
  void ShowError(const WideString& text);
  // Counts a transfer's reported position into the worker's state.
  void SyncProgress();
  void Finish();

  // Before the first item: the destination takes the operation, else its
  // refusal is shown once and the operation ends when it is skipped.
  bool DestinationAccepted();
  void ScanStep();
  void ExpandFolder(std::int64_t index);
  void CountFile(std::int64_t index);
  void ReverseItems();
  bool DestinationPath(const WideString& base, const WideString& path, WideString& out, char16_t delimiter);
  tfs_nelvo_adapter* DestinationAdapter(const WideString& path);
  bool IsLocal(const tfs_nelvo_adapter* adapter) const;

  void CopyStep(bool move);
  void PickFreeName(TAdapterFileInfo& item);
  bool LocalChunk(TAdapterFileInfo& item, const WideString& target, bool move);
  void RemoteCopy(TAdapterFileInfo& item, const WideString& target, tfs_nelvo_adapter* dest, bool move);
  // Whether `path` at `adapter` and `other` at `other_adapter` name one
  // place: the same location, and the same path in the adapter's form.
  static bool SamePlace(const tfs_nelvo_adapter* adapter, const WideString& path,
                        const tfs_nelvo_adapter* other_adapter, const WideString& other);
  // A move of a selected item whose destination is the item itself: refused
  // (asked once, Skip only) before it is scanned; true when refused.
  bool RefusesMoveOntoItself(TAdapterFileInfo& item);
  // The destination folders between the root and the file `target` that
  // `dst` does not hold yet, made the outermost first; false (and shown)
  // when one cannot be made.
  bool MakeParentFolders(tfs_nelvo_adapter& dst, const WideString& target);
  // Makes the destination folder `folder`; false (and shown) when it cannot
  // be made.
  bool MakeFolder(tfs_nelvo_adapter& dst, const WideString& folder);
  // Shows why `folder` could not be made at `dst` (`tried_to_make`: `code`
  // is make_directory's) or an upload into it failed: the server that is
  // down, a destination folder that is a file or that is missing, else the
  // server's text. Everything below the folder that blocks is passed over
  // once the user skips it.
  void FolderFailed(tfs_nelvo_adapter& dst, const WideString& folder, int code, bool tried_to_make);
  // Whether the item's destination lies in a folder that could not be made
  // and was skipped: such an item is passed over without a question.
  bool InSkippedFolder(const WideString& dest, char16_t delimiter) const;
  void DeleteStep();
  void EncryptStep();
  void DecryptStep();
  bool RenameToObfuscated(TAdapterFileInfo& item, bool folder);
  bool RenameToOriginal(TAdapterFileInfo& item, bool folder);
  void ReplacePrefix(const WideString& from, const WideString& to, char16_t delimiter);
  // The next run of chunks (up to kCipherRun) of an encrypt (true) or
  // decrypt in place; false on failure.
  bool CipherChunk(tfs_nelvo_adapter& adapter, TStream*& stream, const WideString& path, bool encrypt);
  // An encrypt or decrypt may start: the item names a file and a profile
  // holds the keys; else the failure is reported.
  bool CanCipher(const TAdapterFileInfo& item);
  // A local file ciphered in place under its new name, one run of chunks a
  // pass (the step comes again until the whole file is done).
  void CipherLocalStep(TAdapterFileInfo& item, bool encrypt);
  // The whole cached copy of a remote file ciphered; `stream` is closed, and
  // on a failure the copy goes and the item starts again from its first byte.
  bool CipherCachedCopy(TStream* stream, const WideString& cached, std::int64_t size, bool encrypt);
  void DownloadStep();
  void ShareStep();
  int RemoteDownload(tfs_nelvo_adapter& adapter, const WideString& remote, const WideString& local);
  int RemoteUpload(tfs_nelvo_adapter& adapter, const WideString& local, const WideString& remote);
  // Where a download collects its bytes until they are whole: beside the
  // target, hidden, the same name for every try.
  static WideString PartialPath(const WideString& local);
  // A failed transfer: its reported bytes are forgotten and the error shows
  // with the adapter's text (or the worker's own, for a step after it).
  bool CheckTransfer(std::uint8_t kind, int code, const tfs_nelvo_adapter& adapter);
  WideString TransferError(const tfs_nelvo_adapter& adapter);
  void ForgetPartialTransfer();
  WideString CachePath(const WideString& name) const;
  void CloseStreams();
  void RemovePartialTarget();
  // The partial file of a failed download goes once nothing will take its
  // bytes up again (the item was skipped, the operation cancelled or over).
  void DropPartialDownload();
  void Raise(const std::function<void()>& fn);
  TAdapterFileInfo& Current() { return m_items[static_cast<std::size_t>(m_work.index)]; }
  bool HasCurrent() const { return m_work.index >= 0 && m_work.index < static_cast<std::int64_t>(m_items.size()); }

  FileProcessHost* m_host;
  const std::uint32_t m_id;
  FileProcessState m_shared;
  FileProcessState m_work;
  // The worker writes the list; the main thread reads it through ItemAt
  // while the worker waits, and writes only the transferred counts.
  mutable std::mutex m_items_lock;
  std::vector<TAdapterFileInfo> m_items;
  // Share and receive items the peer protocol ended, with the error text
  // (empty: whole); the worker takes each once.
  std::map<std::int64_t, WideString> m_ended;
  std::vector<WideString> m_renamed_from;
  std::vector<WideString> m_renamed_to;
  // The destination folders this operation made (worker only): each held
  // nothing when it was made, so its files need no existence check.
  std::set<WideString> m_made_folders;
  // Destination folders known to stand (made or looked up): asked once.
  std::set<WideString> m_known_folders;
  // Destination folders that could not be made, with the item whose step
  // tried: once that item is passed, nothing below them is tried.
  std::vector<std::pair<WideString, std::int64_t>> m_unmade_folders;
  // The selected items a move onto themselves was refused for.
  std::set<WideString> m_refused_paths;
  uid::TYOXCryptoRecord m_crypto;
  uid::TYOXURIRegistry m_uri;

  // Open streams of the current item, closed through the adapter that made them.
  tfs_nelvo_adapter* m_source_adapter = nullptr;
  TStream* m_source = nullptr;
  tfs_nelvo_adapter* m_target_adapter = nullptr;
  TStream* m_target = nullptr;
  WideString m_target_path;  // what this item created (removed when it fails)
  WideString m_final_path;   // an overwrite's real target, renamed over at the end
  ByteString m_buffer;
  WideString m_transfer_error;  // a transfer's own failure after the adapter's part
  // The partial file a failed download of this operation left, and the item
  // it belongs to (worker only): the same download tried again continues
  // from its bytes.
  WideString m_resume_partial;
  std::int64_t m_resume_item = -1;
  // Where the current transfer's progress was last published (-1 not yet;
  // worker only).
  std::int64_t m_published_position = -1;
  // The destination was found to take the operation (worker only), or its
  // refusal waits for a choice.
  bool m_destination_checked = false;
  bool m_destination_refused = false;
};

// --- Starting an operation ------------------------------------------------------

// Starts `kind` on `items` towards `destination` (a location path, a contact's
// identity for a share); `size` is the fallback size of a file whose size a
// listing cannot give. Goes to the starter the window layer installed; the
// request is recorded either way.
void StartFileProcess(void* transfer_window, TYOXProcessType kind, const std::vector<TAdapterFileInfo>& items,
                      std::int64_t size, int last_index, const WideString& destination);
using FileProcessStarter = std::function<void(void* transfer_window, TYOXProcessType kind,
                                              const std::vector<TAdapterFileInfo>& items, std::int64_t size,
                                              int last_index, const WideString& destination)>;
void set_file_process_starter(FileProcessStarter starter);

struct FileProcessRequest {
  void* transfer_window = nullptr;
  TYOXProcessType kind = TYOXProcessType::ptCopy;
  std::vector<TAdapterFileInfo> items;
  WideString destination;
};
// Test tap: the requests made so far, oldest first, and emptying them.
std::vector<FileProcessRequest> started_file_processes();
void clear_started_file_processes();

}  // namespace nelvo::fs
