// The upload server over loopback: a downloader written from the byte
// tables asks for ranges, details, piece hashes and odd things, and every
// de-obscured range is compared with the `dd` slice of the shared file.
#include <chrono>

#include <gtest/gtest.h>

#include <new>
#include <thread>

#include "core/dispatcher.h"
#include "core/failure.h"
#include "support/driven_thread.h"
#include "upload_fixture.h"

namespace nelvo::share::test {
namespace {

std::string dd_slice(const std::string& path, std::uint64_t skip, std::uint64_t count) {
  return run("dd if='" + path + "' iflag=skip_bytes,count_bytes bs=1M skip=" + std::to_string(skip) +
             " count=" + std::to_string(count) + " status=none");
}

using UploadServer = ServerFixture;

TEST_F(UploadServer, RangesMatchTheFileSlices) {
  const ByteString small = share("small.bin", 1025);
  const ByteString big = share("big.bin", 30 * 1048576, 2);
  struct Case {
    const char* name;
    ByteString hash;
    std::optional<std::pair<std::int64_t, std::int64_t>> range;
    const char* status;
    const char* content_range;  // empty: no such line
    std::uint64_t first, length;
  } cases[] = {
      {"whole small file", small, std::nullopt, "200 OK", "", 0, 1025},
      {"first byte only", small, std::pair<std::int64_t, std::int64_t>{0, 0}, "206 OK", "bytes=0-0/1025", 0, 1},
      {"last byte beyond the end", small, std::pair<std::int64_t, std::int64_t>{1000, 5000}, "206 OK",
       "bytes=1000-1024/1025", 1000, 25},
      {"range starting at the size", small, std::pair<std::int64_t, std::int64_t>{1025, 1030},
       "416 Requested Range Not Satisfiable", "", 0, 0},
      {"30 MiB without a range", big, std::nullopt, "200 OK", "", 0, 20971520},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server->listening_port());
    RequestSpec spec;
    spec.hash = c.hash;
    spec.reply_key = 0x5A3C;
    spec.range = c.range;
    const Reply r = exchange(client, frame(request_body(spec)), 0x5A3C);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-range"), c.content_range);
    if (c.length == 0) {
      EXPECT_EQ(r.header("Content-Length"), "");
      EXPECT_TRUE(r.body.empty());
      continue;
    }
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(r.header("X-My-Nick"), "uploader");
    EXPECT_EQ(r.header("X-ACDet"), "AQIDBMoYCgAACg==");
    ASSERT_EQ(r.body.size(), c.length);
    EXPECT_TRUE(r.body == dd_slice(files[c.hash].path, c.first, c.length));
  }
}

TEST_F(UploadServer, StatusAndPlainReplies) {
  const ByteString avi = share("clip.AVI", 5000);
  const ByteString mp3 = share("song.mp3", 5000);
  const ByteString doc = share("paper.pdf", 5000);
  struct Case {
    const char* name;
    ByteString hash;
    ByteString raw50;
    bool indexing, throws;
    const char* status;
    int lookups;  // lookups made
  } cases[] = {
      {"AVI in capitals", avi, "", false, false, "404 Not Found", 1},
      {"mp3", mp3, "", false, false, "404 Not Found", 1},
      {"unknown hash", sha1("nothing"), "", false, false, "404 Not Found", 1},
      {"indexing runs", doc, "", true, false, "510 Rehashing Library", 0},
      {"two-byte type 50", doc, ByteString("\x01\x02", 2), false, false, "501 Not Implemented", 0},
      {"mode 2", doc, ByteString("\x02\x02\x02", 3), false, false, "501 Not Implemented", 0},
      {"evaluation fails", doc, "", false, true, "500 Internal Server Error", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    indexing = c.indexing;
    throw_in_lookup = c.throws;
    lookups = 0;
    const std::uint64_t failed_lookups = core::failure_count("share upload: file lookup");
    const std::uint64_t failed_requests = core::failure_count("share upload: request");
    Client client(server->listening_port());
    RequestSpec spec = request_for(c.hash);
    spec.raw50 = c.raw50;
    const Reply r = exchange(client, frame(request_body(spec)), 0);
    ASSERT_TRUE(r.complete);
    // A failed evaluation is traced where it failed and where it was given up.
    EXPECT_EQ(core::failure_count("share upload: file lookup"), failed_lookups + (c.throws ? 1 : 0));
    EXPECT_EQ(core::failure_count("share upload: request"), failed_requests + (c.throws ? 1 : 0));
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.lines.size() == 1 && r.lines[0] == "Server: 0.0.1.3054 0.0.1.3054");
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(lookups, c.lookups);
  }
  indexing = throw_in_lookup = false;

  // Details come plain even when the request asked for an obscured reply.
  files[doc].title = "A b&c";
  Client client(server->listening_port());
  RequestSpec spec = request_for(doc);
  spec.reply_key = 0x1234;
  spec.details = true;
  const Reply d = exchange(client, frame(request_body(spec)), 0);
  ASSERT_TRUE(client.received.rfind("HTTP/1.1 200 OK\r\n", 0) == 0);
  EXPECT_EQ(d.header("X-Title"), "A%20b%26c");
  EXPECT_EQ(d.header("X-Size"), "5000");
  EXPECT_EQ(d.header("X-My-Nick"), "uploader");
}

TEST_F(UploadServer, ObscuringFollowsTheReplyKey) {
  const ByteString h = share("data.bin", 3000);
  const std::string original = read_file(files[h].path);
  // Mode 1 with a key: head and body under that key.
  {
    Client client(server->listening_port());
    RequestSpec spec = request_for(h);
    spec.reply_key = 0xBEEF;
    const Reply r = exchange(client, frame(request_body(spec)), 0xBEEF);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, "200 OK");
    EXPECT_TRUE(r.body == original);
    // A receiver that starts the key afresh at the body reads garbage.
    const std::size_t body_at = client.received.size() - 3000;
    const ByteString restarted = crypto::tcrypto::unscramble_c(client.received.substr(body_at), 0xBEEF);
    EXPECT_FALSE(restarted == original);
  }
  // No type-50 field: key 0.
  {
    Client client(server->listening_port());
    const Reply r = exchange(client, frame(request_body(request_for(h))), 0);
    EXPECT_EQ(r.status, "200 OK");
    EXPECT_TRUE(r.body == original);
  }
}

TEST_F(UploadServer, PieceHashTableComesFromTheIndexAndItsFileGoes) {
  const ByteString h = share("table.bin", 600000);
  // index.db with one record: the 14-byte header, the 36-byte head, 3 hashes.
  ByteString table;
  for (int i = 0; i < 3; ++i) table += sha1("piece" + std::to_string(i));
  const ByteString record = le64(1) + le32(60) + h + le32(1) + table;
  write_file(dirs.cache / "index.db", file_header("IDNX") + record);
  files[h].piece_table_offset = 14;
  Client client(server->listening_port());
  RequestSpec spec = request_for(h);
  spec.reply_key = 77;
  spec.piece_hashes = true;
  const Reply r = exchange(client, frame(request_body(spec)), 77);
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.header("PHashIdx"), core::tutil::bytes_to_hex(h));
  EXPECT_EQ(r.header("PHSize"), "262144");
  EXPECT_TRUE(r.body == file_header("IDNX") + record);
  pump([&] { return server->sessions().empty(); });
  EXPECT_TRUE(std::filesystem::is_empty(dirs.transactions));
}

TEST_F(UploadServer, OpenersThatAreNotServed) {
  struct Case {
    const char* name;
    ByteString bytes;
  } cases[] = {
      {"firewall probe", "FIRETST"},
      {"peer probe", "KZARPGT"},
      {"plain GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"BitTorrent header, short read", ByteString(kBitTorrentHeader) + ByteString(20, 'x')},
      {"filler count 17", frame(ByteString("\x01\x00\x00\x00\x00", 5), 17)},
      {"body below 5 bytes", frame(ByteString("\x01\x00\x00", 3))},
      {"kind 3", frame(ByteString("\x03\x00\x00\x00\x00", 5))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server->listening_port());
    client.send(c.bytes);
    EXPECT_TRUE(pump([&] {
      client.read();
      return client.closed;
    }, 5));
    EXPECT_TRUE(client.received.empty());
  }
  EXPECT_TRUE(pushes.empty());
  EXPECT_TRUE(bittorrent.empty());
}

TEST_F(UploadServer, PushesAndHandshakesAreHandedOver) {
  const ByteString hash = sha1("pushed");
  const ByteString text = "PUSH SHA1:" + core::tutil::bytes_to_hex(hash) + "token\n\n";
  Client a(server->listening_port());
  a.send(text);
  // A binary push greeting becomes the same hand-off text.
  Client b(server->listening_port());
  b.send(*encode_push_greeting(hash, "token"));
  ByteString handshake = ByteString(kBitTorrentHeader) + ByteString(8, '\0') + ByteString(20, 'i') + ByteString(20, 'p');
  Client c(server->listening_port());
  c.send(handshake);
  ASSERT_TRUE(pump([&] { return pushes.size() == 2 && bittorrent.size() == 1; }, 5));
  EXPECT_EQ(pushes[0]->buffer, text);
  EXPECT_EQ(pushes[1]->buffer, text);
  EXPECT_EQ(bittorrent[0]->buffer, handshake);
  // The handed sockets still reach their peers.
  ASSERT_TRUE(bittorrent[0]->socket.send("x").has_value());
  c.read();
  EXPECT_EQ(c.received, "x");
}

TEST_F(UploadServer, SilenceAndOversizedOpeningsAreClosed) {
  Client silent(server->listening_port());
  Client flood(server->listening_port());
  // 4097 bytes that never make a frame: the filler count byte is small and
  // the body length huge once unscrambled, so the frame stays incomplete.
  ByteString plain = "\x01\x02\x01\x00\xff\xff";
  plain.resize(4097, 'z');
  flood.send(crypto::tcrypto::scramble_f(plain, crypto::peer_constants().transfer_outer_key));
  ASSERT_TRUE(pump([&] {
    flood.read();
    return flood.closed;
  }, 20));
  EXPECT_EQ(server->new_connection_count(), 1u);  // the silent one waits...
  clock->advance(15001);
  server->pass();
  clock->advance(501);
  server->pass();
  silent.read();
  EXPECT_TRUE(silent.closed);  // ...until 15 s have passed
  EXPECT_EQ(server->new_connection_count(), 0u);
}

// A request that came in time is answered even when the server reaches it
// after the silence limit (its thread held up on a busy machine).
TEST_F(UploadServer, ARequestThatCameInTimeIsAnsweredWhenTheServerIsLate) {
  const ByteString h = share("late.bin", 5000, 4);
  Client client(server->listening_port());
  ASSERT_TRUE(pump([&] { return server->new_connection_count() == 1; }, 20));
  client.send(frame(request_body(request_for(h))));
  clock->advance(15001);
  ASSERT_TRUE(pump([&] {
    client.read();
    return client.reply_complete() || client.closed;
  }, 40));
  EXPECT_EQ(decode_reply(client.received, 0).status, "200 OK");
}

TEST_F(UploadServer, TheSeventyFirstSourceDropsTheOldest) {
  const ByteString h = sha1("popular");
  auto record = [](int i) {
    return le32(0x08080808) + le16(1000) + le32(0x01000000u + static_cast<std::uint32_t>(i) * 256u + 11u) +
           le16(static_cast<std::uint16_t>(2000 + i));
  };
  ByteString all;
  for (int i = 0; i < 71; ++i) all += record(i);
  // Skipped: a private address, port 0, a record without a push host.
  all += le32(0x08080808) + le16(1000) + le32(0x0100A8C0) + le16(1);
  all += le32(0x08080808) + le16(1000) + le32(0x0B0B0B0B) + le16(0);
  all += le32(0) + le16(0) + le32(0x0C0C0C0C) + le16(5);
  server->add_alt_sources(h, all);
  server->add_alt_sources(h, record(70));  // known already
  const auto sources = server->find_alt_sources(h);
  ASSERT_EQ(sources.size(), 70u);
  EXPECT_EQ(sources.front().port, 2070);  // newest first
  EXPECT_EQ(sources.back().port, 2001);   // the first one learned is gone
}

TEST_F(UploadServer, AStalledReaderLosesNothing) {
  const std::size_t size = 20971520;
  const ByteString h = share("stall.bin", size, 5);
  Client client(server->listening_port());
  RequestSpec spec = request_for(h);
  spec.reply_key = 9;
  client.send(frame(request_body(spec)));
  ASSERT_TRUE(pump([&] { return !server->sessions().empty(); }, 5));
  // The reader reads nothing: the socket fills and the sends would block.
  int still = 0;
  for (int i = 0; i < 20000 && still < 50; ++i) {
    clock->advance(1);
    still = server->pass() ? 0 : still + 1;
  }
  ASSERT_EQ(still, 50);
  ASSERT_EQ(server->sessions().size(), 1u);
  const tupload_session& s = *server->sessions()[0];
  EXPECT_LT(s.position, size);
  EXPECT_FALSE(s.send_buffer.empty());
  client.key = 9;
  ASSERT_TRUE(pump([&] {
    client.read();
    return client.reply_complete();
  }, 40000));
  EXPECT_TRUE(decode_reply(client.received, 9).body == read_file(files[h].path));
}

TEST_F(UploadServer, ATakenPortMovesTheListenerUp) {
  // The listener moves up from a taken port, so the taken one must not be
  // the last: the system's pick is kept open while another is asked for.
  std::vector<platform::TcpSocket> held;
  std::uint16_t port = 65535;
  for (int i = 0; i < 4 && port == 65535; ++i) {
    auto taken = platform::TcpSocket::listen({platform::Ipv4::from(127, 0, 0, 1), 0});
    ASSERT_TRUE(taken.has_value());
    port = taken->local_endpoint()->port;
    held.push_back(std::move(*taken));
  }
  ASSERT_NE(port, 65535);
  UploadEnvironment e = environment();
  e.port = [port] { return port; };
  tupload other(e);
  ASSERT_TRUE(other.open_listener());
  EXPECT_GT(other.listening_port(), port);
}

}  // namespace
}  // namespace nelvo::share::test

namespace nelvo::share::test {
namespace {

TEST_F(UploadServer, AConnectionCarriesFurtherRequests) {
  const ByteString h = share("parts.bin", 5000, 8);
  const std::string original = read_file(files[h].path);
  Client client(server->listening_port());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    RequestSpec spec = request_for(h);
    spec.reply_key = static_cast<std::uint16_t>(100 + i);
    spec.range = std::pair<std::int64_t, std::int64_t>{i * 1000, i * 1000 + 999};
    client.received.clear();
    client.plain.clear();
    const Reply r = exchange(client, frame(request_body(spec)), spec.reply_key.value());
    EXPECT_EQ(r.status, "206 OK");
    EXPECT_TRUE(r.body == original.substr(static_cast<std::size_t>(i) * 1000, 1000));
    ASSERT_TRUE(pump([&] { return server->kept_connection_count() == 1; }, 5));
  }
  // A further request is answered with the clock standing still: the
  // downloader's next range does not wait for a once-a-second round. The
  // passes spin (no sleep) until loopback has delivered the bytes; the
  // real-time bound only keeps a broken server from hanging the test.
  RequestSpec spec = request_for(h);
  spec.reply_key = 7;
  spec.range = std::pair<std::int64_t, std::int64_t>{0, 9};
  client.received.clear();
  client.plain.clear();
  client.key = 7;
  client.send(frame(request_body(spec)));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!client.reply_complete() && std::chrono::steady_clock::now() < give_up) {
    (void)server->pass();
    client.read();
  }
  ASSERT_TRUE(client.reply_complete());
  EXPECT_TRUE(decode_reply(client.received, 7).body == original.substr(0, 10));
  // A kept connection that stays silent for 15 s is closed.
  pump([&] {
    client.read();
    return client.closed;
  }, 40);
  EXPECT_TRUE(client.closed);
  EXPECT_EQ(server->kept_connection_count(), 0u);
}

// A failing opening drops that connection and a failing reply answers 500;
// out of memory either one is passed on to the thread's loop. The server then
// answers the next request as ever.
TEST_F(UploadServer, AFailingOpeningOrReplyIsTracedAndOutOfMemoryLeavesThePass) {
  const ByteString h = share("doc.bin", 3000);
  struct Case {
    const char* site;
    core::Fault fault;
    const char* status;  // empty: closed without a reply
    const char* outer;   // the unit that passes out of memory on, if any
  } cases[] = {
      {"share upload: new connections", core::Fault::Error, "", nullptr},
      {"share upload: new connections", core::Fault::OutOfMemory, "", nullptr},
      {"share upload: reply", core::Fault::Error, "500 Internal Server Error", nullptr},
      {"share upload: reply", core::Fault::OutOfMemory, "", "share upload: new connections"},
  };
  for (const auto& c : cases) {
    const bool oom = c.fault == core::Fault::OutOfMemory;
    SCOPED_TRACE(std::string(c.site) + (oom ? ", out of memory" : ", an error"));
    const std::uint64_t before = core::failure_count(c.site);
    Client client(server->listening_port());
    client.send(frame(request_body(request_for(h))));
    core::arm_failure(c.site, c.fault);
    ::testing::internal::CaptureStderr();
    bool passed_on = false;
    // Status replies leave with the half-second tasks.
    for (int i = 0; i < 400 && !(client.reply_complete() || client.closed); ++i) {
      clock->advance(20);
      try {
        server->pass();
      } catch (const std::bad_alloc&) {
        passed_on = true;
      }
      client.read();
    }
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(core::failure_armed());
    core::disarm_failure();
    std::string want = "nelvo: " + std::string(c.site) +
                       (oom ? ": out of memory; the thread's work ends\n" : ": armed fault; dropped, going on\n");
    if (oom && c.outer) want += "nelvo: " + std::string(c.outer) + ": out of memory; the thread's work ends\n";
    EXPECT_EQ(line, want);
    EXPECT_EQ(core::failure_count(c.site), before + 1);
    EXPECT_EQ(passed_on, oom);
    if (!*c.status) {
      EXPECT_TRUE(client.closed);
    }
    EXPECT_EQ(client.received.empty() ? "" : decode_reply(client.received, 0).status, c.status);
  }
  Client client(server->listening_port());
  EXPECT_EQ(exchange(client, frame(request_body(request_for(h))), 0).status, "200 OK");
}

// The server's thread: a failing pass is traced and the next one starts
// afresh; out of memory in a pass ends the thread's work and closes its
// connections. The clock moves only while the thread rests.
TEST_F(UploadServer, AFailingPassOnTheThreadIsTracedAndOutOfMemoryEndsItsWork) {
  server.reset();
  clock->set_sleep_mode(core::ManualClock::SleepMode::blocking);
  tupload thread(environment());
  thread.Start();
  // Its first rest, then the settings it reads on the main thread.
  clock->wait_for_sleepers(1);
  clock->advance(1000);
  core::MainDispatcher::instance().wait_for_work(60000);
  const std::uint64_t before = core::failure_count("share upload: pass");
  ::testing::internal::CaptureStderr();
  // Short steps, so that no half-second task (which asks the main thread)
  // comes due while the test waits for a rest.
  // One pass: the step is over when the thread rests again or its work
  // has ended.
  auto pass_once = [&] { nelvo::testing::step_driven_thread(*clock, 15, [&] { return thread.Finished(); }); };
  core::arm_failure("share upload: pass", core::Fault::Error);
  pass_once();
  EXPECT_FALSE(core::failure_armed());
  EXPECT_FALSE(thread.Finished()) << "the loop went on to its next rest";
  EXPECT_EQ(core::failure_count("share upload: pass"), before + 1);
  core::arm_failure("share upload: pass", core::Fault::OutOfMemory);
  pass_once();
  EXPECT_FALSE(core::failure_armed());
  thread.WaitFor();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "nelvo: share upload: pass: armed fault; dropped, going on\n"
            "nelvo: share upload: pass: out of memory; the thread's work ends\n");
  EXPECT_EQ(core::failure_count("share upload: pass"), before + 2);
  EXPECT_TRUE(thread.Finished());
  EXPECT_EQ(thread.FatalException(), "");
}

TEST_F(UploadServer, TheThreadStartsAndStops) {
  UploadEnvironment e = environment();
  tupload thread(e);
  thread.Start();
  thread.Terminate();
  thread.WaitFor();
  EXPECT_TRUE(thread.Finished());
}

}  // namespace
}  // namespace nelvo::share::test

namespace nelvo::share::test {
namespace {

TEST_F(UploadServer, AnUploadLimitPacesSessionsIn100MsSlices) {
  band_limit = 10;  // KiB/s: 1024 bytes per 100 ms, as 3 chunks of 341
  server->refresh_settings();
  const ByteString h = share("paced.bin", 200000, 9);
  Client client(server->listening_port());
  RequestSpec spec = request_for(h);
  spec.reply_key = 5;
  client.send(frame(request_body(spec)));
  ASSERT_TRUE(pump([&] { return !server->sessions().empty(); }, 5));
  const tupload_session& s = *server->sessions()[0];
  pump([&] { return s.head_sent; }, 5);
  const std::uint64_t start = s.position;
  // Ten driven seconds in 10 ms steps: 100 limited passes of 1023 bytes.
  for (int i = 0; i < 1000; ++i) {
    clock->advance(10);
    server->pass();
    client.read();
  }
  const std::uint64_t sent = s.position - start;
  EXPECT_EQ(sent % 1023, 0u);
  EXPECT_TRUE(sent >= 99u * 1023 && sent <= 101u * 1023) << sent;
}

}  // namespace
}  // namespace nelvo::share::test
