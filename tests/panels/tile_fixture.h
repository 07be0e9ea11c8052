// A signed-in profile for the contact tile and contact link tests: a sandbox
// with the data folder's sync folder, the profile store (alias "me"), the
// overlay's message queue and the file-operation requests emptied, and a
// shown kit window to put the controls on.
#pragma once

#include <QImage>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fs/cache.h"
#include "fs/file_process.h"
#include "fs/file_view.h"
#include "fs/fs.h"
#include "ui/kit_fixture.h"
#include "overlay/kzar.h"
#include "platform/paths.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "ui/window.h"
#include "uid/uid.h"
#include "support/source_paths.h"

namespace nelvo::ui::testing {

// A file view with a fixed selection.
class FakeFileView : public fs::TFileView {
 public:
  FakeFileView(std::vector<WideString> paths, fs::tfs_nelvo_adapter* adapter)
      : m_paths(std::move(paths)), m_adapter(adapter) {}
  std::vector<WideString> SelectedPaths() const override { return m_paths; }
  fs::tfs_nelvo_adapter* Adapter() const override { return m_adapter; }

 private:
  std::vector<WideString> m_paths;
  fs::tfs_nelvo_adapter* m_adapter;
};

class SignedInKitTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    m_env.set("NELVO_ROOT", m_root.str());
    m_env.set("HOME", "/home/tester");
    m_env.clear("XDG_DATA_HOME");
    m_env.clear("NELVO_AS_ADMIN");
    platform::set_effective_uid_for_tests(1000);
    fs::g_fs = new fs::tfs(u"tester", u"pc", u"0", 1);
    uid::g_uid = new uid::tuid();
    uid::g_uid->Start();
    uid::g_uid->alias = u"me";
    uid::g_uid->state = uid::TUIDState::connecting;
    uid::g_uid->open_profile();
    overlay::tpeer::clear_queued_messages();
    fs::clear_started_file_processes();
    RequestedAvatars.clear();
    form = std::make_unique<TNelvo2DForm>();
    form->set_bounds(0, 0, 400, 300);
    form->show();
  }
  void TearDown() override {
    form.reset();
    delete uid::g_uid;
    uid::g_uid = nullptr;
    delete fs::g_fs;
    fs::g_fs = nullptr;
    RequestedAvatars.clear();
    overlay::tpeer::clear_queued_messages();
    fs::clear_started_file_processes();
    platform::set_effective_uid_for_tests(std::nullopt);
    KitTest::TearDown();
  }

  // Where the avatar file of `who` lives.
  std::filesystem::path avatar_path(const WideString& who) {
    return std::filesystem::path(wide_to_utf8(fs::g_fs->sync_folder() + fs::tcache().avatar_file_name(who) + u".pgp"));
  }
  void add_contact(const WideString& pin, std::int64_t status, const WideString& avatar_key = {}) {
    uid::g_uid->add_contact(pin, pin, true, 0, {});
    uid::g_uid->set_contact_value(pin, "status", status);
    uid::g_uid->set_contact_value(pin, "avatar_key", avatar_key);
  }

  nelvo::testing::TempDir m_root;
  nelvo::testing::ScopedEnv m_env;
  std::unique_ptr<TNelvo2DForm> form;
};

inline std::string fixture_bytes(const char* name) {
  std::ifstream in(nelvo::testing::source_dir().string() + "/tests/ui/fixtures/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace nelvo::ui::testing
