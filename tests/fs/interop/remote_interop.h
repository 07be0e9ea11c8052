// The common ground of the remote-location interop tests: the test's CA as
// the sandbox's "ExtraCAFile", a served folder, a local folder, and round
// trips through the worker.
#pragma once

#include <map>
#include <set>

#include "fs/remote_fixture.h"
#include "platform/locked_file.h"
#include "platform/registry.h"
#include "support/certs.h"
#include "support/child_process.h"

namespace nelvo::fs::test {

inline const std::string kPassword = "s3cret-Pa55";

inline std::string sha256(const stdfs::path& p) {
  const auto r = testing::run_checked({"sha256sum", p.string()});
  return r.substr(0, 64);
}

class RemoteInterop : public RemoteFixture {
 protected:
  RemoteInterop() {
    m_env.set("NELVO_AS_ADMIN", "1");
    stdfs::create_directories(m_dir.path() / "ca");
    m_ca = std::make_unique<testing::TestCa>(m_dir.path() / "ca");
    auto store = platform::RegistryStore::open(platform::Hive::local_machine);
    EXPECT_TRUE(store);
    EXPECT_TRUE(store->set_value(u"Software\\Nelvo\\Setup", u"ExtraCAFile",
                                 platform::RegValue::of_string(utf8_to_wide(m_ca->root_cert().string()))));
    stdfs::create_directories(served());
    stdfs::create_directories(local());
  }
  stdfs::path served() const { return m_dir.path() / "served"; }
  stdfs::path local() const { return m_dir.path() / "local"; }
  WideString local_root() const { return utf8_to_wide(local().string() + "/"); }

  AdapterPtr location(const std::string& type, const WideString& uri, std::uint16_t port,
                      const std::string& password = kPassword, bool plain = false) {
    LocationRow row;
    row.alias = u"server";
    row.location_id = utf8_to_wide(type + std::to_string(rows.size()));
    row.location_type = utf8_to_wide(type);
    row.uri = uri;
    row.port = port;
    row.username = u"alice";
    row.password = utf8_to_wide(password);
    row.plain_transport = plain;
    return add_location(row);
  }

  // Every text an adapter showed or reported holds no password.
  void expect_no_password(const tfs_nelvo_adapter& a) {
    EXPECT_EQ(wide_to_utf8(a.last_error_text()).find(kPassword), std::string::npos) << wide_to_utf8(a.last_error_text());
  }

  // Copies a local file up and the server's copy back down, both through the
  // worker; both copies must equal the source.
  void round_trip(tfs_nelvo_adapter& server, const WideString& server_root, const std::string& name,
                  const std::string& bytes) {
    const stdfs::path source = m_dir.path() / "source" / name;
    write_file(source, bytes);
    {
      ScriptedHost host;
      auto p = copy(host, &m_files, utf8_to_wide(source.string()), utf8_to_wide(source.parent_path().string() + "/"),
                    static_cast<std::int64_t>(bytes.size()), server_root + u"/up/");
      run(*p, host);
      EXPECT_TRUE(host.errors.empty()) << name << ": " << (host.errors.empty() ? "" : wide_to_utf8(host.errors[0]));
    }
    EXPECT_EQ(sha256(served() / "up" / name), sha256(source)) << name;
    {
      ScriptedHost host;
      auto p = copy(host, &server, server_root + u"/up/" + utf8_to_wide(name), server_root + u"/up/",
                    static_cast<std::int64_t>(bytes.size()), local_root());
      run(*p, host);
      EXPECT_TRUE(host.errors.empty()) << name << ": " << (host.errors.empty() ? "" : wide_to_utf8(host.errors[0]));
      // The tile ends at exactly 100 % of the real size.
      EXPECT_EQ(host.done, static_cast<std::int64_t>(bytes.size())) << name;
      EXPECT_EQ(host.total, static_cast<std::int64_t>(bytes.size())) << name;
    }
    EXPECT_EQ(sha256(local() / name), sha256(source)) << name;
    EXPECT_FALSE(stdfs::exists(local() / ("." + name + ".part"))) << name;
  }

  // A transfer cut by the server's end a third of the way in, then "Try
  // again" once the server is back: the file arrives whole, the only error
  // is the cut, and the counters end at exactly the file's size. Both ways.
  // While cut, nothing is under the final name at either end; the download
  // tried again continues from the bytes its partial file kept.
  // The cut reads as the connection's failure (`connection_error` and the
  // reason), with Try again.
  void retry_after_cut(tfs_nelvo_adapter& server, const WideString& server_root, const std::function<void()>& stop,
                       const std::function<void()>& start, const WideString& connection_error) {
    const std::string bytes = random_bytes(48 << 20, 7);
    const stdfs::path source = m_dir.path() / "source" / "cut.bin";
    write_file(source, bytes);
    // The least position reported after the cut.
    std::int64_t first_after = -1;
    auto cut_and_retry = [&](std::unique_ptr<TFileProcess> p, ScriptedHost& host, const std::function<void()>& at_cut) {
      bool cut = false;
      first_after = -1;
      host.on_published = [&](TFileProcess& process) {
        const std::int64_t position = process.Shared().remote_position;
        if (!cut && position > (16 << 20)) {
          cut = true;
          stop();
        }
        if (!host.errors.empty() && position > 0 && (first_after < 0 || position < first_after)) first_after = position;
      };
      host.on_error = [&](TFileProcess&, const WideString&) {
        at_cut();
        start();
        return host.errors.size() == 1;
      };
      run(*p, host);
      EXPECT_TRUE(cut);
      ASSERT_EQ(host.errors.size(), 1u) << wide_to_utf8(host.errors.back());
      EXPECT_TRUE(host.errors[0].starts_with(connection_error)) << wide_to_utf8(host.errors[0]);
      EXPECT_EQ(host.kinds, std::vector<std::uint8_t>{kSourceError});
      EXPECT_EQ(host.done, static_cast<std::int64_t>(bytes.size()));
      EXPECT_EQ(host.total, static_cast<std::int64_t>(bytes.size()));
    };
    {
      ScriptedHost host;
      cut_and_retry(copy(host, &m_files, utf8_to_wide(source.string()), utf8_to_wide(source.parent_path().string() + "/"),
                         static_cast<std::int64_t>(bytes.size()), server_root + u"/up/"),
                    host, [&] { EXPECT_FALSE(stdfs::exists(served() / "up/cut.bin")); });
      EXPECT_TRUE(read_file(served() / "up/cut.bin") == bytes);
      EXPECT_FALSE(stdfs::exists(served() / "up/.cut.bin.part"));
    }
    {
      ScriptedHost host;
      std::int64_t kept = 0;
      cut_and_retry(copy(host, &server, server_root + u"/up/cut.bin", server_root + u"/up/",
                         static_cast<std::int64_t>(bytes.size()), local_root()),
                    host, [&] {
                      EXPECT_FALSE(stdfs::exists(local() / "cut.bin"));
                      kept = static_cast<std::int64_t>(stdfs::file_size(local() / ".cut.bin.part"));
                    });
      EXPECT_TRUE(read_file(local() / "cut.bin") == bytes);
      EXPECT_FALSE(stdfs::exists(local() / ".cut.bin.part"));
      EXPECT_GT(kept, 0);
      EXPECT_GE(first_after, kept) << "the download tried again started over";
    }
  }

  // Every regular file below `root` with its bytes, by path relative to it.
  static std::map<std::string, std::string> tree(const stdfs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(root)) {
      const std::string rel = stdfs::relative(e.path(), root).string();
      out[rel] = e.is_directory() ? std::string("<folder>") : read_file(e.path());
    }
    return out;
  }

  // A folder with subfolders and names beyond ASCII goes up and comes back
  // byte-exact, every name intact on the server's own disk.
  void tree_round_trip(tfs_nelvo_adapter& server, const WideString& server_root) {
    const stdfs::path source = m_dir.path() / "source" / "names";
    write_file(source / "é.txt", "e-acute");
    write_file(source / "日本.txt", "nihon");
    write_file(source / "中文.txt", "zhongwen");
    write_file(source / "é深" / "x", "deep");
    write_file(source / "sub dir" / "inner" / "big.bin", random_bytes((1 << 20) + 3, 9));
    write_file(source / "sub dir" / "empty.txt", "");
    // 255 bytes, the most a name may hold: too long to travel as
    // ".name.part", and shortened between two characters, not inside one.
    std::string longest = "x";
    while (longest.size() < 239) longest += "é";
    write_file(source / "sub dir" / (longest + std::string(255 - longest.size(), 'L')), "longest");
    {
      ScriptedHost host;
      auto p = copy(host, &m_files, utf8_to_wide(source.string()), utf8_to_wide(source.parent_path().string() + "/"),
                    0, server_root + u"/up/");
      run(*p, host);
      EXPECT_TRUE(host.errors.empty()) << wide_to_utf8(host.errors.empty() ? WideString() : host.errors[0]);
    }
    EXPECT_EQ(tree(served() / "up" / "names"), tree(source));
    {
      ScriptedHost host;
      auto p = copy(host, &server, server_root + u"/up/names", server_root + u"/up/", 0, local_root());
      run(*p, host);
      EXPECT_TRUE(host.errors.empty()) << wide_to_utf8(host.errors.empty() ? WideString() : host.errors[0]);
      EXPECT_EQ(host.done, host.total);
    }
    EXPECT_EQ(tree(local() / "names"), tree(source));
  }

  // A folder upload where the server cannot hold one file's name: the
  // server's folder lies deeper than the local one, so a path that fits
  // here is past the server's 4,095 bytes there. That file alone fails,
  // with an error naming it; the others arrive byte-exact, and no partial
  // file is left anywhere on the server.
  void refused_name_fails_alone(const WideString& server_root) {
    const stdfs::path base = m_dir.path() / "s";
    const stdfs::path source = base / "mixed";
    const std::size_t deeper = (served() / "up").string().size() - base.string().size();
    ASSERT_GT(deeper, 1u);
    const std::string refused(100, 'n');
    // The deep folders, sized so the refused file's path on the server is
    // one byte longer than the server can hold.
    std::string chain;
    std::size_t left = 4096 - deeper - (source / "deep").string().size() - 2 - refused.size();
    while (left > 201) {
      chain += std::string(200, 'd') + "/";
      left -= 201;
    }
    chain += std::string(left, 'd');
    const stdfs::path deep = source / "deep" / chain;
    ASSERT_LE((deep / refused).string().size(), 4095u);
    ASSERT_GT((deep / refused).string().size() + deeper, 4095u);
    write_file(source / "a.bin", random_bytes((1 << 20) + 3, 11));
    write_file(source / "z.txt", "z");
    write_file(deep / "ok.txt", "fits");
    write_file(deep / refused, "cannot be held there");
    ScriptedHost host;
    auto p = copy(host, &m_files, utf8_to_wide(source.string()), utf8_to_wide(base.string() + "/"), 0,
                  server_root + u"/up/");
    run(*p, host);
    ASSERT_EQ(host.errors.size(), 1u) << wide_to_utf8(host.errors.back());
    EXPECT_TRUE(host.errors[0].starts_with(u"Cannot upload \"" + server_root + u"/up/mixed/deep/"))
        << wide_to_utf8(host.errors[0]);
    EXPECT_NE(host.errors[0].find(utf8_to_wide(refused) + u"\": "), WideString::npos) << wide_to_utf8(host.errors[0]);
    auto expected = tree(source);
    expected.erase(stdfs::relative(deep / refused, source).string());
    EXPECT_EQ(tree(served() / "up" / "mixed"), expected);
    EXPECT_EQ(read_file(deep / refused), "cannot be held there");
  }

  // A copy onto a file that already stands under the target's name, both
  // ways: the item stops with Skip/Overwrite; Skip keeps the old file,
  // Overwrite puts the new one in its place.
  void existing_target_asks(tfs_nelvo_adapter& server, const WideString& server_root) {
    const stdfs::path source = m_dir.path() / "source" / "t.txt";
    write_file(source, "new from here");
    write_file(served() / "up" / "t.txt", "old on the server");
    write_file(local() / "t.txt", "old here");
    auto up = [&](bool overwrite) {
      ScriptedHost host;
      host.overwrite = overwrite;
      auto p = copy(host, &m_files, utf8_to_wide(source.string()), utf8_to_wide(source.parent_path().string() + "/"),
                    13, server_root + u"/up/");
      run(*p, host);
      return host;
    };
    auto down = [&](bool overwrite) {
      ScriptedHost host;
      host.overwrite = overwrite;
      auto p = copy(host, &server, server_root + u"/up/t.txt", server_root + u"/up/", 17, local_root());
      run(*p, host);
      return host;
    };
    for (const bool overwrite : {false, true}) {
      SCOPED_TRACE(overwrite ? "overwrite" : "skip");
      const ScriptedHost sent = up(overwrite);
      ASSERT_EQ(sent.kinds, std::vector<std::uint8_t>{kTargetError});
      EXPECT_EQ(sent.errors[0], u"File already exists");
      EXPECT_EQ(read_file(served() / "up" / "t.txt"), overwrite ? "new from here" : "old on the server");
      const ScriptedHost got = down(overwrite);
      ASSERT_EQ(got.kinds, std::vector<std::uint8_t>{kTargetError});
      EXPECT_EQ(read_file(local() / "t.txt"), overwrite ? "new from here" : "old here");
      if (!overwrite) write_file(served() / "up" / "t.txt", "old on the server");
    }
    // No partial file is left at either end.
    EXPECT_FALSE(stdfs::exists(served() / "up" / ".t.txt.part"));
    EXPECT_FALSE(stdfs::exists(local() / ".t.txt.part"));
  }

  void expect_cancel_stops(tfs_nelvo_adapter& server, const WideString& path, const WideString& folder,
                           std::size_t size) {
    ScriptedHost host;
    std::int64_t at_cancel = -1;
    std::set<std::int64_t> later;
    host.on_published = [&](TFileProcess& p) {
      const std::int64_t position = p.Shared().remote_position;
      if (at_cancel >= 0 && position > at_cancel) later.insert(position);
      if (at_cancel < 0 && position > 0) {
        p.Cancel();
        at_cancel = position;
      }
    };
    auto p = copy(host, &server, path, folder, static_cast<std::int64_t>(size), local_root());
    run(*p, host);
    EXPECT_GT(at_cancel, 0);
    EXPECT_LE(later.size(), 1u);
    // Cancelled, nothing of the file is left: neither under its name nor
    // under the partial name; no error tile was raised for the cancel.
    EXPECT_FALSE(stdfs::exists(local() / tutil_name(path)));
    EXPECT_FALSE(stdfs::exists(local() / ("." + tutil_name(path) + ".part")));
    EXPECT_TRUE(host.errors.empty()) << wide_to_utf8(host.errors.empty() ? WideString() : host.errors[0]);
    EXPECT_FALSE(server.transfer_active);
  }

  // A folder download cut by the server's end inside its big file, whose
  // error is answered with Skip once the server is back: the other file
  // arrives, and nothing of the skipped one is left here, not even its
  // partial file (which a Try again would have continued from).
  void skipped_download_leaves_nothing(tfs_nelvo_adapter& server, const WideString& server_root,
                                       const std::function<void()>& stop, const std::function<void()>& start) {
    write_file(served() / "box" / "big.bin", random_bytes(24 << 20, 12));
    write_file(served() / "box" / "small.txt", "small");
    ScriptedHost host;
    bool cut = false;
    host.on_published = [&](TFileProcess& p) {
      if (!cut && p.Shared().remote_position > (1 << 20)) {
        cut = true;
        stop();
      }
    };
    std::int64_t kept = -1;
    host.on_error = [&](TFileProcess&, const WideString&) {
      // While the choice waits, the bytes so far are kept for a Try again.
      const stdfs::path partial = local() / "box" / ".big.bin.part";
      kept = stdfs::exists(partial) ? static_cast<std::int64_t>(stdfs::file_size(partial)) : 0;
      start();
      return false;
    };
    auto p = copy(host, &server, server_root + u"/box", server_root + u"/", 0, local_root());
    run(*p, host);
    EXPECT_TRUE(cut);
    ASSERT_EQ(host.errors.size(), 1u) << wide_to_utf8(host.errors.back());
    EXPECT_GT(kept, 0);
    std::set<std::string> left;
    for (const auto& e : stdfs::recursive_directory_iterator(local())) left.insert(stdfs::relative(e.path(), local()));
    EXPECT_EQ(left, (std::set<std::string>{"box", "box/small.txt"}));
    EXPECT_EQ(read_file(local() / "box" / "small.txt"), "small");
  }

  // A server that is down, after a session with it stood: a download from
  // it and an upload to it each say why no session could be had, with the
  // same kind (Skip, Try again), never "File not found". Nothing is left at
  // either end.
  void down_server_says_so(tfs_nelvo_adapter& server, const WideString& server_root, const std::function<void()>& stop,
                           const WideString& connection_error) {
    write_file(served() / "up" / "there.bin", "on the server");
    const stdfs::path source = m_dir.path() / "source" / "here.bin";
    write_file(source, "from here");
    server.connect();
    ASSERT_TRUE(server.connected) << wide_to_utf8(server.last_error_text());
    stop();
    ScriptedHost down;
    auto from = copy(down, &server, server_root + u"/up/there.bin", server_root + u"/up/", 13, local_root());
    run(*from, down);
    ScriptedHost up;
    auto to = copy(up, &m_files, utf8_to_wide(source.string()), utf8_to_wide(source.parent_path().string() + "/"), 9,
                   server_root + u"/up/");
    run(*to, up);
    ASSERT_EQ(down.errors.size(), 1u);
    ASSERT_EQ(up.errors.size(), 1u);
    EXPECT_EQ(down.kinds, std::vector<std::uint8_t>{kSourceError});
    EXPECT_EQ(up.kinds, down.kinds);
    for (const WideString& text : {down.errors[0], up.errors[0]}) {
      EXPECT_TRUE(text.starts_with(connection_error)) << wide_to_utf8(text);
      EXPECT_EQ(text.find(u"File not found"), WideString::npos) << wide_to_utf8(text);
      EXPECT_EQ(wide_to_utf8(text).find(kPassword), std::string::npos);
    }
    EXPECT_TRUE(stdfs::is_empty(local()));
    EXPECT_EQ(tree(served() / "up"), (std::map<std::string, std::string>{{"there.bin", "on the server"}}));
  }
  // A move whose destination is its own source, the destination written
  // as given and in another form of the same place: refused before
  // anything is touched, one question (Skip only) naming it, whatever the
  // answer. A copy onto itself in such a form makes a free name.
  void move_onto_itself_touches_nothing(tfs_nelvo_adapter& server, const WideString& at) {
    write_file(served() / "one" / "one.bin", random_bytes(70000, 21));
    for (int i = 0; i < 12; ++i) write_file(served() / "box" / ("f" + std::to_string(i)), std::string(i + 3, 'b'));
    write_file(served() / "box" / "sub" / "deep", "deep");
    const auto before = tree(served());
    struct Case {
      const char* name;
      WideString path, folder, destination;
    };
    const std::vector<Case> cases = {
        {"file", at + u"/one/one.bin", at + u"/one/", at + u"/one/"},
        {"file, doubled slashes", at + u"/one/one.bin", at + u"/one/", at + u"//one//"},
        {"folder", at + u"/box", at + u"/", at + u"/"},
        {"folder, doubled slashes", at + u"/box", at + u"/", at + u"//"},
    };
    for (const Case& c : cases) {
      for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (overwrite ? ", overwrite" : ", skip"));
        ScriptedHost host;
        host.overwrite = overwrite;
        auto p = operation(host, TYOXProcessType::ptMove, &server, c.path, c.folder, 0, c.destination);
        run(*p, host);
        EXPECT_EQ(host.errors, std::vector<WideString>{u"Cannot move \"" + c.path + u"\" onto itself"});
        EXPECT_EQ(host.kinds, std::vector<std::uint8_t>{kSkipOnly});
        EXPECT_TRUE(tree(served()) == before);
      }
    }
    ScriptedHost host;
    auto p = copy(host, &server, at + u"/one/one.bin", at + u"/one/", 70000, at + u"//one/");
    run(*p, host);
    EXPECT_TRUE(host.errors.empty()) << wide_to_utf8(host.errors.empty() ? WideString() : host.errors[0]);
    auto expected = before;
    expected["one/one (1).bin"] = before.at("one/one.bin");
    EXPECT_TRUE(tree(served()) == expected);
  }

  // A local folder copied onto a server folder that holds one of its files
  // already, with other bytes: the folder and that file are asked about
  // (Skip, Overwrite), as on this computer; the other files arrive.
  void folder_copy_onto_a_folder_asks(const WideString& at) {
    // Both server folders before the server lists anything: it may keep
    // what it listed.
    for (const std::string name : {"merge", "merge2"}) write_file(served() / "up" / name / "a.txt", "a on the server, longer");
    for (const bool overwrite : {false, true}) {
      SCOPED_TRACE(overwrite ? "overwrite" : "skip");
      // A folder of its own each time: a server may keep what it listed.
      const std::string name = overwrite ? "merge2" : "merge";
      const stdfs::path source = m_dir.path() / "source" / name;
      write_file(source / "a.txt", "a from here");
      write_file(source / "b.txt", "b from here");
      write_file(source / "sub" / "c.txt", "c from here");
      const auto sources = tree(source);
      ScriptedHost host;
      host.overwrite = overwrite;
      auto p = copy(host, &m_files, utf8_to_wide(source.string()), utf8_to_wide(source.parent_path().string() + "/"), 0,
                    at + u"/up/");
      run(*p, host);
      EXPECT_EQ(host.errors, (std::vector<WideString>{u"Path already exists", u"File already exists"}));
      EXPECT_EQ(host.kinds, (std::vector<std::uint8_t>{kTargetError, kTargetError}));
      auto expected = sources;
      if (!overwrite) expected["a.txt"] = "a on the server, longer";
      EXPECT_EQ(tree(served() / "up" / name), expected);
      EXPECT_EQ(tree(source), sources);
    }
  }

  // A folder copied and moved to a server that is down: one question, with
  // the connection's own text and Try again, as for a file; nothing is
  // left, the sources are whole.
  void down_server_folder_says_so(tfs_nelvo_adapter& server, const WideString& at, const std::function<void()>& stop,
                                  const WideString& connection_error) {
    const stdfs::path source = m_dir.path() / "source" / "dir";
    for (int i = 0; i < 10; ++i) write_file(source / ("f" + std::to_string(i)), random_bytes(1000 + i, 30 + i));
    for (int i = 0; i < 3; ++i) write_file(source / "sub" / ("g" + std::to_string(i)), std::string(i + 1, 'g'));
    const auto sources = tree(source);
    server.connect();
    ASSERT_TRUE(server.connected) << wide_to_utf8(server.last_error_text());
    stop();
    for (const auto kind : {TYOXProcessType::ptCopy, TYOXProcessType::ptMove}) {
      SCOPED_TRACE(kind == TYOXProcessType::ptCopy ? "copy" : "move");
      ScriptedHost host;
      auto p = operation(host, kind, &m_files, utf8_to_wide(source.string()),
                         utf8_to_wide(source.parent_path().string() + "/"), 0, at + u"/up/");
      run(*p, host);
      ASSERT_EQ(host.errors.size(), 1u) << wide_to_utf8(host.errors.back());
      EXPECT_EQ(host.kinds, std::vector<std::uint8_t>{kSourceError});
      EXPECT_TRUE(host.errors[0].starts_with(connection_error)) << wide_to_utf8(host.errors[0]);
      EXPECT_EQ(tree(source), sources);
      EXPECT_TRUE(stdfs::is_empty(served() / "up"));
    }
  }

  // A folder copied into a destination folder that is a file on the
  // server, or that does not exist: one question saying so, whatever the
  // answer (Overwrite never tries again what cannot be done); nothing
  // changes on the server, and the session goes on working afterwards.
  void unusable_destination_says_so(tfs_nelvo_adapter& server, const WideString& at) {
    const stdfs::path source = m_dir.path() / "source" / "dir10";
    for (int i = 0; i < 10; ++i) write_file(source / ("f" + std::to_string(i)), std::string(100 + i, 'f'));
    for (int i = 0; i < 3; ++i) write_file(source / "sub" / ("g" + std::to_string(i)), std::string(i + 1, 'g'));
    write_file(m_dir.path() / "source" / "lone.txt", "lone");
    write_file(served() / "fx" / "blk", "a file, not a folder");
    const auto sources = tree(m_dir.path() / "source");
    const auto before = tree(served());
    // After the server's files are in place: a server may keep what it listed.
    server.connect();
    ASSERT_TRUE(server.connected) << wide_to_utf8(server.last_error_text());
    struct Case {
      const char* name;
      WideString path, destination, error;
    };
    const WideString here = utf8_to_wide((m_dir.path() / "source").string() + "/");
    const std::vector<Case> cases = {
        {"folder into a file", here + u"dir10", at + u"/fx/blk/",
         u"The destination \"" + at + u"/fx/blk\" is a file, not a folder"},
        {"file into a file", here + u"lone.txt", at + u"/fx/blk/",
         u"The destination \"" + at + u"/fx/blk\" is a file, not a folder"},
        {"folder below a file", here + u"dir10", at + u"/fx/blk/deeper/",
         u"The destination \"" + at + u"/fx/blk\" is a file, not a folder"},
        {"folder into a missing folder", here + u"dir10", at + u"/nope/",
         u"The folder \"" + at + u"/nope\" does not exist"},
        {"file into a missing folder", here + u"lone.txt", at + u"/nope/",
         u"The folder \"" + at + u"/nope\" does not exist"},
    };
    for (const Case& c : cases) {
      for (const auto kind : {TYOXProcessType::ptCopy, TYOXProcessType::ptMove}) {
        for (const bool overwrite : {false, true}) {
          SCOPED_TRACE(std::string(c.name) + (kind == TYOXProcessType::ptCopy ? ", copy" : ", move") +
                       (overwrite ? ", overwrite" : ", skip"));
          ScriptedHost host;
          host.overwrite = overwrite;
          auto p = operation(host, kind, &m_files, c.path, here, 0, c.destination);
          run(*p, host);
          EXPECT_EQ(host.errors, std::vector<WideString>{c.error});
          EXPECT_EQ(host.kinds, std::vector<std::uint8_t>{kSourceError});
          EXPECT_EQ(tree(served()), before);
          EXPECT_EQ(tree(m_dir.path() / "source"), sources);
        }
      }
    }
    // The same session carries a folder up afterwards.
    ScriptedHost host;
    auto p = copy(host, &m_files, here + u"dir10", here, 0, at + u"/up/");
    run(*p, host);
    for (const WideString& e : host.errors) ADD_FAILURE() << wide_to_utf8(e);
    EXPECT_EQ(tree(served() / "up" / "dir10"), tree(source));
  }

  // The local disk fills (or its quota ends) during a download: the error
  // says so, with Try again; nothing is under the file's name, the other
  // file of the folder arrives whole, and a move keeps its source.
  void full_disk_says_so(tfs_nelvo_adapter& server, const WideString& at) {
    write_file(served() / "box" / "a.bin", random_bytes(300000, 41));
    write_file(served() / "box" / "b.bin", random_bytes(300000, 42));
    const auto before = tree(served());
    for (const auto& [error, text] : std::vector<std::pair<int, WideString>>{
             {ENOSPC, u"No space left on device"}, {EDQUOT, u"Disk quota exceeded"}}) {
      for (const auto kind : {TYOXProcessType::ptCopy, TYOXProcessType::ptMove}) {
        SCOPED_TRACE(wide_to_utf8(text) + (kind == TYOXProcessType::ptCopy ? ", copy" : ", move"));
        stdfs::remove_all(local());
        stdfs::create_directories(local());
        ScriptedHost host;
        host.on_error = [&](TFileProcess&, const WideString&) {
          platform::clear_file_faults();
          return false;
        };
        const bool copying = kind == TYOXProcessType::ptCopy;
        auto p = copying ? operation(host, kind, &server, at + u"/box", at + u"/", 0, local_root())
                         : operation(host, kind, &server, at + u"/box/b.bin", at + u"/box/", 300000, local_root());
        // The first file's first bytes find the disk full.
        platform::set_file_fault(platform::FileCall::Write, 1, error);
        run(*p, host);
        platform::clear_file_faults();
        EXPECT_EQ(host.errors, std::vector<WideString>{text});
        EXPECT_EQ(host.kinds, std::vector<std::uint8_t>{kSourceError});
        EXPECT_TRUE(tree(served()) == before);
        const auto here = tree(local());
        if (copying) {
          ASSERT_EQ(here.size(), 2u);  // the folder and the other file, whole
          EXPECT_EQ(here.count("box"), 1u);
          for (const auto& [name, bytes] : here) EXPECT_TRUE(name == "box" || bytes == before.at(name)) << name;
        } else {
          EXPECT_TRUE(here.empty());
        }
      }
    }
  }

  static std::string tutil_name(const WideString& path) {
    return wide_to_utf8(path.substr(path.find_last_of(u'/') + 1));
  }

  testing::ScopedEnv m_env;
  std::unique_ptr<testing::TestCa> m_ca;
};

}  // namespace nelvo::fs::test
