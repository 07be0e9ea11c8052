/*
 * Opens a field's engine stream through its data set, forwards stream calls to it and closes it
 * again through the same data set. Changes made here are noted as they happen and reported once,
 * in the destructor, which still uses the field and the data set, so both must outlive this
 * object.
 */
#include "sql/blob_stream.h"

#include "core/dispatcher.h"

#include "sqlbase/excepts.h"
#include "sql/vfs_dataset.h"
#include "vfs/local_blob_stream.h"

namespace nelvo::sql {

TVFSBLOBStream::TVFSBLOBStream(TField& field, TBlobStreamMode mode) {
  auto* data_set = dynamic_cast<TVFSDataSet*>(&field.DataSet());
  if (!data_set) Raise(10108, "Nil pointer occured");
  if (mode != bmRead && data_set->ReadOnly) Raise(10106, "Dataset is in read only mode");
  m_engine = data_set->OpenBlob(field, mode);
  // The field and data set stay null here; the destructor makes the same test before using them.
  if (!m_engine) return;
  if (auto* engine = dynamic_cast<vfs::TVFSStream*>(m_engine)) BlockSize = engine->BlockSize;
  if (auto* local = dynamic_cast<vfs::TVFSLocalBLOBStream*>(m_engine)) local->Wrapper = this;
  m_field = &field;
  m_data_set = data_set;
  if (mode == bmWrite) {
    // Truncate cuts at the current position, so without this seek the bytes before it would
    // survive.
    Seek(0, vfs::soBeginning);
    Truncate();  // a write stream starts empty
  }
}

TVFSBLOBStream::~TVFSBLOBStream() {
  if (!m_engine) return;
  auto* local = dynamic_cast<vfs::TVFSLocalBLOBStream*>(m_engine);
  Modified = m_engine_modified || (local && local->Modified);
  if (local) local->Wrapper = nullptr;
  try {
    // Closing comes before the change report; if it throws, the field is neither marked nor
    // reported.
    m_data_set->CloseBlob(*m_field);
    if (Modified) {
      m_field->Modified = true;
      m_data_set->DataEventFieldChange(*m_field);
    }
  } catch (...) {
    // A destructor does not throw: the application's handler sees it.
    core::MainDispatcher::instance().report(std::current_exception());
  }
}

void TVFSBLOBStream::mark_engine_modified() {
  m_engine_modified = true;
  if (auto* local = dynamic_cast<vfs::TVFSLocalBLOBStream*>(m_engine)) local->Modified = true;
}

std::int32_t TVFSBLOBStream::Read(void* buffer, std::int32_t count) {
  return m_engine ? m_engine->Read(buffer, count) : 0;
}

std::int32_t TVFSBLOBStream::Write(const void* buffer, std::int32_t count) {
  if (!m_engine) return 0;
  const std::int32_t n = m_engine->Write(buffer, count);
  if (n > 0) mark_engine_modified();
  return n;
}

std::int64_t TVFSBLOBStream::Seek(std::int64_t offset, int origin) {
  if (!m_engine) return 0;
  if (auto* engine = dynamic_cast<vfs::TVFSStream*>(m_engine)) return engine->Seek(offset, origin);
  // An origin other than current or end counts from the start. With size 100, soEnd and -10 give
  // 90.
  const std::int64_t base = origin == vfs::soCurrent ? m_engine->Position() : origin == vfs::soEnd ? m_engine->Size() : 0;
  m_engine->SetPosition(base + offset);
  return m_engine->Position();
}

void TVFSBLOBStream::SetSize(std::int64_t new_size) {
  auto* engine = dynamic_cast<vfs::TVFSStream*>(m_engine);
  // The cast also yields null for a missing engine stream, so one test covers both cases.
  if (!engine) return;
  engine->SetSize(new_size);
  // Counts as a change once the size is reached, even if it was that size before.
  if (engine->Size() == new_size) mark_engine_modified();
}

std::int64_t TVFSBLOBStream::Position() const { return m_engine ? m_engine->Position() : 0; }

std::int64_t TVFSBLOBStream::Size() const { return m_engine ? m_engine->Size() : 0; }

}  // namespace nelvo::sql
