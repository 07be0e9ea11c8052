// A headless machine for the updater: an in-memory update server, in-memory
// zip packages and a signature check that accepts the text "good", with
// every folder inside a sandbox. Tests set the server's replies and the
// packages' entries, run the updater's steps and look at the sandbox.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "setup/updater.h"
#include "support/sandbox.h"
#include "platform/error.h"

namespace nelvo::testing {

namespace fs = std::filesystem;

// `s` made safe inside a double-quoted XML attribute of a test catalogue.
inline std::string escape_xml_attribute(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out.push_back(c);
  }
  return out;
}

struct FakeReply {
  int status = 200;
  std::string body;
};

// Serves replies by path (the URL after the server address, query cut off).
class FakeServer {
 public:
  std::map<std::string, FakeReply> replies;
  std::vector<std::string> requests;  // full URLs, in order
  std::size_t block_size = 1000;
  // Called before each block is delivered (a test advances its clock here
  // to play a slow server).
  std::function<void(const std::string& path)> before_block;
};

class FakeTransport final : public setup::UpdateTransport {
 public:
  explicit FakeTransport(FakeServer& server) : m_server(server) {}
  std::expected<void, platform::Error> get(const std::string& url, setup::HttpSink& sink,
                                       std::int64_t expected_length) override {
    m_server.requests.push_back(url);
    const std::string prefix = "https://updates.test";
    std::string path = url.starts_with(prefix) ? url.substr(prefix.size()) : url;
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    auto it = m_server.replies.find(path);
    if (it == m_server.replies.end() || it->second.status / 100 != 2) {
      sink.on_error();
      return std::unexpected(std::string("HTTP 404"));
    }
    if (!sink.on_begin()) {
      sink.on_error();
      return std::unexpected(std::string("cancelled"));
    }
    const std::string& body = it->second.body;
    if (expected_length >= 0 && static_cast<std::int64_t>(body.size()) != expected_length) {
      sink.on_error();
      return std::unexpected(std::string("length mismatch"));
    }
    for (std::size_t i = 0; i < body.size(); i += m_server.block_size) {
      if (m_server.before_block) m_server.before_block(path);
      if (!sink.on_data(std::string_view(body).substr(i, m_server.block_size))) {
        sink.on_error();
        return std::unexpected(std::string("cancelled"));
      }
    }
    sink.on_end();
    return {};
  }
  void cancel() override {}

 private:
  FakeServer& m_server;
};

struct FakeEntry {
  std::string name;  // top-level name
  bool folder = false;
  // Files written below P: relative path -> content.
  std::map<std::string, std::string> files;
};

class FakeArchive final : public setup::PackageArchive {
 public:
  explicit FakeArchive(std::vector<FakeEntry> entries) : m_entries(std::move(entries)) {
    for (const auto& e : m_entries) m_root.push_back({utf8_to_wide(e.name), e.folder});
  }
  const std::vector<setup::ArchiveEntry>& root() const override { return m_root; }
  std::expected<void, platform::Error> extract(
      std::size_t index, const fs::path& target,
      const std::function<void(std::uint64_t)>& progress) override {
    std::uint64_t done = 0;
    for (const auto& [rel, content] : m_entries.at(index).files) {
      const fs::path p = target / rel;
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
      done += content.size();
      progress(done);
    }
    return {};
  }

 private:
  std::vector<FakeEntry> m_entries;
  std::vector<setup::ArchiveEntry> m_root;
};

class FakeHost final : public setup::UpdaterHost {
 public:
  explicit FakeHost(const fs::path& root) {
    m_folders.program = root / "opt/Nelvo";
    m_folders.transactions = root / "data/transactions";
    m_folders.desktop = root / "home/Desktop";
    m_folders.programs_menu = root / "usr/share/applications";
    m_folders.autostart = root / "etc/xdg/autostart";
    fs::create_directories(m_folders.transactions);
    settings_value = setup::UpdaterSettings::defaults();
    settings_value.update_server = "https://updates.test";
  }

  FakeServer server;
  // Package file name -> its top-level entries; a missing name cannot be opened.
  std::map<std::string, std::vector<FakeEntry>> packages;
  std::vector<std::pair<fs::path, fs::path>> shortcuts;  // (target, link)
  setup::UpdaterSettings settings_value;
  bool proceed = true;  // as after the wizard's Install

  const setup::UpdaterFolders& dirs() const { return m_folders; }

  // Publishes a package on the server with a valid signature.
  void publish(const std::string& file, const std::string& bytes, std::vector<FakeEntry> entries,
               const std::string& signature = "good") {
    server.replies["/software/updates/" + file] = {200, bytes};
    server.replies["/software/updates/" + file + ".sig"] = {200, signature};
    packages[file] = std::move(entries);
  }

  setup::UpdaterFolders folders() override { return m_folders; }
  std::expected<setup::UpdaterSettings, platform::Error> settings() override {
    if (settings_error) return std::unexpected(*settings_error);
    return settings_value;
  }
  std::optional<platform::Error> settings_error;
  ByteString machine_id() override { return "0A1B2C3D4E5F"; }
  std::pair<int, int> os_version() override { return {6, 1}; }
  ByteString user_agent() override { return "test"; }
  std::unique_ptr<setup::UpdateTransport> make_transport(const setup::TransportOptions&) override {
    return std::make_unique<FakeTransport>(server);
  }
  std::expected<std::unique_ptr<setup::PackageArchive>, platform::Error> open_archive(
      const fs::path& package) override {
    auto it = packages.find(package.filename().string());
    if (it == packages.end() || !fs::exists(package)) return std::unexpected(std::string("bad zip"));
    return std::make_unique<FakeArchive>(it->second);
  }
  std::unique_ptr<setup::PackageVerifier> make_verifier(const ByteString&) override {
    struct V final : setup::PackageVerifier {
      std::expected<void, platform::Error> verify(const fs::path&, const ByteString& sig) override {
        if (sig == "good") return {};
        return std::unexpected(std::string("bad signature"));
      }
    };
    return std::make_unique<V>();
  }
  std::expected<void, platform::Error> create_shortcut(const fs::path& target,
                                                   const fs::path& link) override {
    for (const auto& s : shortcuts) {
      if (s.second == link) return {};  // an existing shortcut stays
    }
    shortcuts.emplace_back(target, link);
    return {};
  }
  bool proceed_run() override { return proceed; }
  bool updater_heartbeat_fresh() override { return heartbeat_fresh; }
  bool app_update_allowed() override { return allow_update; }
  void start_background_update(const std::vector<std::string>& params) override {
    background.push_back(params);
  }

  bool heartbeat_fresh = false;
  bool allow_update = false;
  std::vector<std::vector<std::string>> background;

 private:
  setup::UpdaterFolders m_folders;
};

}  // namespace nelvo::testing
