// The common ground of the remote-location tests: a sandboxed tfs with the
// location rows a test gives, a signed-in profile store, the driven clock,
// and a worker host that the test scripts.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "fs/file_process.h"
#include "fs/fs.h"
#include "fs/remote.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "uid/uid.h"

namespace nelvo::fs::test {

namespace stdfs = std::filesystem;

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

inline void write_file(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the window layer does for a worker, scripted by the test.
class ScriptedHost : public FileProcessHost {
 public:
  std::vector<WideString> errors;
  std::vector<std::uint8_t> kinds;  // the error kind of each error
  // Answers every error with Overwrite.
  bool overwrite = false;
  std::function<void(TFileProcess&)> on_published;
  // Answers an error: true chooses Try again; without it every error is skipped.
  std::function<bool(TFileProcess&, const WideString&)> on_error;
  bool finished = false;
  // The byte counters of the last publication.
  std::int64_t done = 0;
  std::int64_t total = 0;
  void ShowErrorTile(TFileProcess& p, std::uint8_t kind, const WideString& text) override {
    errors.push_back(text);
    kinds.push_back(kind);
    if (overwrite) {
      p.ChooseOverwrite();
    } else if (on_error && on_error(p, text)) {
      p.ChooseTryAgain();
    } else {
      p.ChooseSkip();
    }
  }
  void Published(TFileProcess& p) override {
    done = p.Shared().done;
    total = p.Shared().total;
    if (on_published) on_published(p);
  }
  void Finished(TFileProcess&) override { finished = true; }
};

class RemoteFixture : public ::testing::Test {
 protected:
  RemoteFixture() : m_sandbox(m_dir), m_files(u"tester", u"host", u"THISCOMPUTER0000", 2) {
    core::dispatcher().set_main_thread();
    m_saved_fs = g_fs;
    g_fs = &m_files;
    m_saved_uid = uid::g_uid;
    uid::g_uid = &m_store;
    m_store.state = uid::TUIDState::connecting;
    m_store.open_profile();
    m_store.alias = u"me";
    m_files.location_source = [this] { return std::optional<std::vector<LocationRow>>(rows); };
  }
  ~RemoteFixture() override {
    set_peer_request_channel(nullptr);
    set_host_key_confirm(nullptr);
    g_fs = m_saved_fs;
    uid::g_uid = m_saved_uid;
  }

  // The adapter of the row just added.
  AdapterPtr add_location(LocationRow row) {
    rows.push_back(row);
    m_files.location_adapters_refresh();
    return m_files.adapter_for_location(row.location_id);
  }

  // Runs one operation through the worker, pumping the main dispatcher until
  // it ends; `each` runs on the main thread between pumps.
  void run(TFileProcess& p, ScriptedHost& host, const std::function<void()>& each = {}) {
    p.Start();
    for (int turns = 0; !host.finished && turns < 4'000'000; ++turns) {
      core::dispatcher().wait_for_work(20);
      if (each) each();
    }
    ASSERT_TRUE(host.finished);
    p.WaitFor();
  }

  // Copies `item` (at `adapter`) into `destination_root` through the worker.
  std::unique_ptr<TFileProcess> copy(ScriptedHost& host, tfs_nelvo_adapter* adapter, const WideString& path,
                                     const WideString& folder, std::int64_t size, const WideString& destination_root) {
    return operation(host, TYOXProcessType::ptCopy, adapter, path, folder, size, destination_root);
  }
  // The same with any operation of the worker.
  std::unique_ptr<TFileProcess> operation(ScriptedHost& host, TYOXProcessType kind, tfs_nelvo_adapter* adapter,
                                          const WideString& path, const WideString& folder, std::int64_t size,
                                          const WideString& destination_root) {
    TAdapterFileInfo i;
    i.path = path;
    i.folder = folder;
    i.adapter = adapter;
    i.size = size;
    i.counted = true;
    auto p = std::make_unique<TFileProcess>(&host, kind, std::vector<TAdapterFileInfo>{i});
    p->Shared().destination_root = destination_root;
    return p;
  }

  // Errors reported through tfs, delivered by its timer on the main thread.
  std::vector<WideString> reported() {
    std::vector<WideString> out;
    m_files.on_error = [&](const WideString& message, const WideString&) { out.push_back(message); };
    m_files.on_timer();
    m_files.on_error = nullptr;
    return out;
  }

  struct Sandbox {
    explicit Sandbox(const testing::TempDir& dir) {
      env.set("NELVO_ROOT", (dir.path() / "root").string());
      env.set("HOME", (dir.path() / "home").string());
      env.clear("XDG_DATA_HOME");
      env.clear("XDG_CONFIG_HOME");
    }
    testing::ScopedEnv env;
  };

  testing::TempDir m_dir;
  Sandbox m_sandbox;
  core::ScopedManualClock m_clock;
  tfs m_files;
  uid::tuid m_store;
  std::vector<LocationRow> rows;
  tfs* m_saved_fs = nullptr;
  uid::tuid* m_saved_uid = nullptr;
};

}  // namespace nelvo::fs::test
