// IncomingFile: the bytes of a file a contact shares, kept in the folder the
// person chose until they are whole, and only then given the file's name.
//
// What must stay true:
//  1. Nothing in the folder carries a name before the last byte is there.
//     The bytes go to a file without a name (O_TMPFILE) in the folder, named
//     at the end: a receive cut short by a cancel, a close, a lost link or
//     a killed program leaves nothing behind. Where the folder's file
//     system cannot make such a file, they go to a hidden partial file
//     beside the name (".name.<tag>.part"), which every end other than a
//     whole file removes (a killed program leaves that one).
//  2. The name is one plain component, reached through the folder's own
//     descriptor: nothing is written outside the folder, no link at the
//     name is followed, and a file already there is never replaced (create
//     and finish fail with EEXIST instead).
//  3. finish() syncs the data, makes the name and syncs the folder: once
//     it returned, a power cut leaves the whole file under its name; before
//     that, no name at all.
//  4. Main thread only (the text protocol's handlers).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/locked_file.h"

namespace nelvo::runtime {

class IncomingFile {
 public:
  // A new, empty file for `name` in `folder`; `tag` tells partial files of
  // different receives of one name apart. EEXIST when the folder holds the
  // name already.
  [[nodiscard]] static std::expected<std::unique_ptr<IncomingFile>, platform::Error> create(
      const std::filesystem::path& folder, const std::string& name, const std::string& tag);
  // Unfinished: the bytes go (the partial file is removed).
  ~IncomingFile();
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  [[nodiscard]] std::expected<void, platform::Error> write(std::int64_t at, std::string_view bytes);
  // The file whole under its name (see 3). After a failure nothing is
  // named and the bytes go with the object.
  [[nodiscard]] std::expected<void, platform::Error> finish();
  // Whether the bytes wait in a file without a name (else a partial file).
  bool unnamed() const { return m_partial.empty(); }
  const std::string& partial_name() const { return m_partial; }

 private:
  IncomingFile() = default;
  int m_folder = -1;
  std::unique_ptr<platform::LockedFile> m_file;
  std::string m_name;
  std::string m_partial;
  bool m_finished = false;
};

// Test hook: receive through the hidden partial file, as on a file system
// without O_TMPFILE.
void set_incoming_without_unnamed(bool on);

}  // namespace nelvo::runtime
