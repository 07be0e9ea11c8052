// Starting a file operation (copy, move, delete, encrypt, decrypt, share,
// receive, download) on a list of items, and the shared-content object of the
// transfer window's unit.
//
// Stand-in until the file-operation worker lands: StartFileProcess records
// each request in order and returns at once, as the real call does; the
// worker, its progress tiles and the transfer window come with subsystem 11.
#pragma once

#include <cstdint>
#include <vector>

#include "core/types.h"

namespace nelvo::fs {

class tfs_nelvo_adapter;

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

// One item of a file operation; the kit fills path, folder and adapter.
struct TAdapterFileInfo {
  WideString path;    // the item's full path
  WideString folder;  // the item's directory with its trailing delimiter
  tfs_nelvo_adapter* adapter = nullptr;
};

struct FileProcessRequest {
  void* transfer_window = nullptr;
  TYOXProcessType kind = TYOXProcessType::ptCopy;
  std::vector<TAdapterFileInfo> items;
  WideString destination;
};

// Starts a file operation of `kind` on `items` towards `destination` (a
// storage-location key or a contact's pin); returns at once.
void StartFileProcess(void* transfer_window, TYOXProcessType kind,
                      const std::vector<TAdapterFileInfo>& items, int reserved1, int reserved2,
                      const WideString& destination);
// The requests made so far, oldest first, and emptying them (tests).
std::vector<FileProcessRequest> started_file_processes();
void clear_started_file_processes();

// The shared-content panel's object (unit FMX.Progress).
class TYOXSharedContent {
 public:
  explicit TYOXSharedContent(void* owner = nullptr) : m_owner(owner) {}
  void* owner() const { return m_owner; }

 private:
  void* m_owner;
};

extern TYOXSharedContent* g_shared_content;
void progress_unit_initialize();
void progress_unit_finalize();

}  // namespace nelvo::fs
