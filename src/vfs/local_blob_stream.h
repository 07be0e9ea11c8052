// The stream a cursor hands out for one BLOB field of its current record. It
// lies over a compressed BLOB stream, which lies over a temporary stream
// holding the field's stored image; this stream owns both. Reads, writes,
// seeks and size changes go to the compressed stream; this one adds the open
// mode and refuses to write in read mode. When the cursor closes a written
// stream, its table data takes the stored image into the record's BLOB cache.
#pragma once

#include <cstdint>
#include <memory>

#include "sqlbase/cursor.h"
#include "vfs/blob_stream.h"
#include "vfs/streams.h"

namespace nelvo::vfs {

enum TVFSBlobOpenMode : std::uint8_t { bomWrite = 0, bomRead = 1, bomReadWrite = 2 };

class TVFSLocalBLOBStream final : public TVFSStream {
 public:
  // Takes both streams; compressed lies over temporary.
  TVFSLocalBLOBStream(std::unique_ptr<TVFSCompressedBLOBStream> compressed,
                      std::unique_ptr<TVFSStream> temporary, std::int32_t field_no, std::uint8_t mode,
                      sql::TVFSCursor* cursor);
  // The compressed stream goes before the stream beneath it.
  ~TVFSLocalBLOBStream() override;

  std::int32_t Read(void* Buffer, std::int32_t Count) override;
  std::int32_t Write(const void* Buffer, std::int32_t Count) override;  // 10115 in read mode
  std::int64_t Seek(std::int64_t Offset, int Origin) override;
  void SetSize(std::int64_t NewSize) override;  // 10116 in read mode
  std::int64_t Position() const override { return m_compressed->Position(); }
  std::int64_t Size() const override { return m_compressed->Size(); }

  std::uint8_t Mode() const { return m_mode; }
  std::int32_t FieldNo() const { return m_field_no; }
  sql::TVFSCursor* Cursor() const { return m_cursor; }
  TVFSCompressedBLOBStream& Compressed() const { return *m_compressed; }
  // The stored image: what the compressed stream keeps beneath it.
  TVFSStream& Underlying() const { return *m_temporary; }

  // Set when data was written or the size changed; the table data stores
  // only a modified stream.
  bool Modified = false;
  void* Wrapper = nullptr;  // the data set's stream around this one, not owned

 private:
  std::unique_ptr<TVFSStream> m_temporary;
  std::unique_ptr<TVFSCompressedBLOBStream> m_compressed;
  std::int32_t m_field_no;
  std::uint8_t m_mode;
  sql::TVFSCursor* m_cursor;
};

}  // namespace nelvo::vfs
