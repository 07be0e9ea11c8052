// BLOB values of a disk table: 100 MB in 64 KiB values stored through BLOB
// streams with zlib at level 6 in one transaction and read back, against
// sqlite3 storing the same values, compressed with zlib by the benchmark, in
// one transaction and reading them back (target: at least half of sqlite's
// speed).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sqlbase/containers.h"
#include "vfs/blob_pages.h"
#include "vfs/disk_page_manager.h"
#include "vfs/record_pages.h"

namespace {

using namespace nelvo;
using namespace nelvo::vfs;
namespace fs = std::filesystem;

// Times the same set of text-like values through two stores, a disk table with BLOB streams and
// sqlite3, each iteration working in a new temporary directory. The values are built once before
// the timed loop, while creating the database, compressing, storing, committing, reading back and
// deleting the directory all count towards the time. On the table side one record buffer passes
// through the stream, store, flush and insert calls in turn. Both sides report uncompressed bytes,
// so their rates compare directly.
constexpr std::int64_t kTotal = 100 << 20;
constexpr std::int32_t kValueSize = 64 << 10;
// 104857600 / 65536 = 1600 with no remainder, so the values add up to exactly kTotal, which the
// reported rate relies on.
constexpr std::int32_t kValues = static_cast<std::int32_t>(kTotal / kValueSize);

std::string blob_bench_dir() {
  // mkdtemp replaces the X characters in place, so this has to be a writable array; the returned
  // string copies the name before the array goes away.
  char tmpl[] = "/tmp/nelvo-blobs-bench-XXXXXX";
  return mkdtemp(tmpl);
}

// Text-like bytes that zlib shrinks to about a third.
std::string bench_value(std::int32_t i) {
  std::string s(static_cast<std::size_t>(kValueSize), '\0');
  // The index is the seed, so value i has the same bytes in both benchmarks and in every run.
  std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u + 7;
  for (std::size_t k = 0; k < s.size(); ++k) {
    x = x * 1103515245u + 12345u;
    // 52 of the 256 possible top bytes are multiples of 5, so about one byte in five becomes a
    // pseudo-random letter and the others follow the 20-character phrase. For x = 0x0A030000 the
    // top byte is 10, and 2563 % 26 = 15 gives 'p'.
    s[k] = static_cast<char>((x >> 24) % 5 == 0 ? 'a' + (x >> 16) % 26 : "the quick brown fox "[k % 20]);
  }
  return s;
}

void BM_DiskBlobsStoreAndRead(benchmark::State& state) {
  std::vector<std::string> values;
  for (std::int32_t i = 0; i < kValues; ++i) values.push_back(bench_value(i));
  std::string out(static_cast<std::size_t>(kValueSize), '\0');
  for (auto _ : state) {
    const std::string dir = blob_bench_dir();
    {
      TVFSDiskPageManager pm;
      pm.CreateDatabase(dir + "/db.uid", {}, 8, 4096);
      TVFSBaseFieldManager fields(nullptr);
      auto* id = fields.FieldDefs.AddFieldDef();
      id->Name = "ID";
      id->SetDataType(sql::aft::Integer, 0);
      auto* data = fields.FieldDefs.AddFieldDef();
      data->Name = "DATA";
      data->SetDataType(sql::aft::Blob, 0);
      data->BlobCompressionAlgorithm = 1;
      data->BlobCompressionMode = 6;
      // Has to come after the last field is defined and before the record sizes are read for
      // Initialize below.
      fields.FieldDefs.CalculateOffsets();
      TVFSDiskRecordManager records(pm, fields);
      records.TableObjectID = 1;
      records.Initialize(fields.MemoryRecordSize(), fields.StoredRecordSize(), 2);
      TVFSDiskBlobManager blobs(pm, records, fields);
      records.CreateIndexRoot();
      blobs.CreateIndexRoot();
      // Commits the set-up first, so that the inserts of session 1 form a transaction of their
      // own.
      pm.CommitSession(kSystemSession);
      std::vector<unsigned char> buffer(static_cast<std::size_t>(fields.MemoryRecordSize()));
      for (std::int32_t i = 0; i < kValues; ++i) {
        std::fill(buffer.begin(), buffer.end(), 0);
        // The position of ID is fixed here by hand and must match the offset the field definitions
        // give it; byte 0 stays zero from the fill.
        std::memcpy(buffer.data() + 1, &i, 4);
        auto s = blobs.OpenBlobStream(1, nullptr, buffer.data(), bomWrite, 1, true);
        s->Write(values[static_cast<std::size_t>(i)].data(), kValueSize);
        // The BLOB is stored and flushed against the record buffer before InsertRecord takes that
        // buffer, and the stream is gone before the flush.
        blobs.StoreBlobStream(buffer.data(), 1, *s);
        s.reset();
        blobs.FlushRecordBlobs(1, buffer.data());
        TVFSRecordID rid;
        records.InsertRecord(1, buffer.data(), rid);
      }
      pm.CommitSession(1, false);
      TVFSNavigationInfo info;
      info.Mode = grmNext;
      info.BeforeFirst = true;
      info.RecordBuffer = buffer.data();
      // The first call fetches the first record and the loop step each following one, with info
      // carried from call to call; any result but grOK ends the scan.
      for (records.GetRecord(1, info); info.Result == grOK; records.GetRecord(1, info)) {
        auto s = blobs.OpenBlobStream(1, nullptr, buffer.data(), bomRead, 1, true);
        s->Read(out.data(), kValueSize);
        s.reset();
        // Releases this record's BLOBs while the buffer still describes them, as the next
        // GetRecord fills the same buffer.
        blobs.ReleaseRecordBlobs(buffer.data());
      }
      pm.Close();
    }
    fs::remove_all(dir);
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_DiskBlobsStoreAndRead)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SqliteBlobsStoreAndRead(benchmark::State& state) {
  std::vector<std::string> values;
  for (std::int32_t i = 0; i < kValues; ++i) values.push_back(bench_value(i));
  // compressBound is zlib's worst case for this input size, so compress2 cannot run out of room.
  std::vector<unsigned char> packed(compressBound(kValueSize));
  std::vector<unsigned char> out(static_cast<std::size_t>(kValueSize));
  for (auto _ : state) {
    const std::string dir = blob_bench_dir();
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/db.sqlite").c_str(), &db);
    // The page size has to be set before the first table is created. With synchronous=OFF sqlite
    // does not wait for the disk, the counterpart of CommitSession(1, false) above.
    sqlite3_exec(db, "PRAGMA page_size=4096; PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF;", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(id, v) VALUES(?, ?)", -1, &insert, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (std::int32_t i = 0; i < kValues; ++i) {
      // Holds the capacity going in and the compressed length coming out, so it is set anew for
      // each value.
      uLongf n = static_cast<uLongf>(packed.size());
      compress2(packed.data(), &n, reinterpret_cast<const Bytef*>(values[static_cast<std::size_t>(i)].data()),
                kValueSize, 6);
      sqlite3_bind_int(insert, 1, i);
      // SQLITE_TRANSIENT makes sqlite take its own copy, as packed is overwritten by the next
      // value.
      sqlite3_bind_blob(insert, 2, packed.data(), static_cast<int>(n), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT v FROM t ORDER BY id", -1, &select, nullptr);
    while (sqlite3_step(select) == SQLITE_ROW) {
      uLongf n = static_cast<uLongf>(out.size());
      uncompress(out.data(), &n, static_cast<const Bytef*>(sqlite3_column_blob(select, 0)),
                 static_cast<uLong>(sqlite3_column_bytes(select, 0)));
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    fs::remove_all(dir);
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_SqliteBlobsStoreAndRead)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
