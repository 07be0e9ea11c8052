// TVFSBLOBStream: the stream a data set hands out for a BLOB, MEMO or
// WIDEMEMO field of its current record. A thin front over the engine BLOB
// stream the data set's cursor opens: reads, writes, seeks and size changes
// go there; on destruction it closes the engine stream through the data set
// and, when the field changed, marks it modified and reports the change.
//
// What must stay true:
//  1. Without an engine stream every operation is a no-op answering 0.
//  2. A write stream starts empty (the truncation counts as a change); a
//     write of 0 bytes is no change.
//  3. The destructor never throws: a failing change event goes to the
//     main thread's exception handler.
#pragma once

#include <cstdint>

#include "sql/dataset/dataset.h"
#include "vfs/streams.h"

namespace nelvo::sql {

class TField;
class TVFSDataSet;

class TVFSBLOBStream final : public vfs::TVFSStream {
 public:
  TVFSBLOBStream(TField& field, TBlobStreamMode mode);
  ~TVFSBLOBStream() override;

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, int origin) override;
  void SetSize(std::int64_t new_size) override;
  void Truncate() { SetSize(Position()); }
  std::int64_t Position() const override;
  std::int64_t Size() const override;

  bool HasEngineStream() const { return m_engine != nullptr; }
  bool Modified = false;

 private:
  void mark_engine_modified();
  TField* m_field = nullptr;
  TVFSDataSet* m_data_set = nullptr;
  TStream* m_engine = nullptr;
  bool m_engine_modified = false;
};

}  // namespace nelvo::sql
