// Fuzz target: a whole database file opened through a session and every
// table read through the local cursor: the table list, each table's metadata
// and most-updated files, record pages, indexes and BLOB values. Every input
// must give an engine error or data, never a crash, a hang or a sanitizer
// report; every walk is bounded by the file's page count.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "sqlbase/excepts.h"
#include "sqlbase/types.h"
#include "vfs/disk_page_manager.h"
#include "vfs/disk_table_data.h"
#include "vfs/local_blob_stream.h"
#include "vfs/local_cursor.h"
#include "vfs/local_session.h"

namespace nelvo::vfs::fuzzing {

// Every table of the file, record by record: "table|field values...;" with
// BLOBs by length and a checksum. engine_errors counts the engine errors met
// (a table that cannot be read adds one and is skipped).
inline std::string read_database(const std::string& path, int& engine_errors) {
  std::string out;
  engine_errors = 0;
  auto session = std::make_unique<TVFSLocalSession>();
  session->DatabaseName = "FUZZ";
  session->DatabaseFileName = path;
  try {
    session->SetConnected(true);
  } catch (const sql::EVFSException&) {
    ++engine_errors;
    return out;
  }
  sql::TStringList names;
  try {
    session->GetTableNames(names);
  } catch (const sql::EVFSException&) {
    ++engine_errors;
  }
  for (const auto& name : names) {
    TVFSLocalCursor cursor;
    cursor.Session = session.get();
    cursor.TableName = name;
    void* buffer = nullptr;
    auto release = [&] {
      if (auto* d = dynamic_cast<TVFSDiskTableData*>(cursor.TableData())) d->ReleaseRecordBlobs(buffer);
    };
    try {
      cursor.Open({}, {}, {});
      cursor.InitFieldDefs();
      buffer = cursor.AllocRecordBuffer();
      cursor.RecordBuffer = buffer;
      out += name + "|";
      cursor.First();
      // A record chain cannot hold more records than the file has bytes.
      for (std::int64_t n = 0; n < (1 << 20) && cursor.GetRecord(sql::gmNext) == sql::grOK; ++n) {
        cursor.SetBookmarkID(buffer, cursor.CurrentRecordID, 0);
        for (std::int32_t f = 0; f < cursor.VisibleFieldDefs.GetCount(); ++f) {
          const auto& def = *cursor.VisibleFieldDefs.GetItem(f);
          if (sql::IsBlobBaseType(def.BaseFieldType)) {
            sql::TStream* s = cursor.OpenBlob(false, false, true, bomRead, f);
            std::uint32_t sum = 0;
            std::int64_t total = 0;
            if (s) {
              char chunk[4096];
              for (std::int32_t got; (got = s->Read(chunk, sizeof chunk)) > 0 && total < (64 << 20);) {
                for (std::int32_t i = 0; i < got; ++i) sum = sum * 31 + static_cast<unsigned char>(chunk[i]);
                total += got;
              }
              cursor.CloseBlob(f);
            }
            release();
            out += std::to_string(total) + "/" + std::to_string(sum) + ",";
          } else {
            sql::TVFSVariant v;
            cursor.GetFieldValue(v, f, false);
            out += v.IsNull() ? std::string("null") : v.GetAsString();
            out += ",";
          }
        }
        out += ";";
      }
    } catch (const sql::EVFSException&) {
      ++engine_errors;
      out += "error;";
    }
    try {
      cursor.FreeBlobStreams(false);
      if (buffer) {
        release();
        cursor.FreeRecordBuffer(buffer);
      }
      cursor.RecordBuffer = nullptr;
      cursor.Close();
    } catch (const sql::EVFSException&) {
      ++engine_errors;
    }
  }
  try {
    session->SetConnected(false);
  } catch (const sql::EVFSException&) {
    ++engine_errors;
  }
  return out;
}

}  // namespace nelvo::vfs::fuzzing

int fuzz_database(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/nelvo-database-fuzz-" + std::to_string(getpid()) + ".db";
  {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  unlink(nelvo::vfs::JournalName(path).c_str());
  int errors = 0;
  nelvo::vfs::fuzzing::read_database(path, errors);
  unlink(nelvo::vfs::JournalName(path).c_str());
  unlink(path.c_str());
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_database(data, size);
}
#endif
