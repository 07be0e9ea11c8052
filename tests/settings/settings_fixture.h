// The shared fixture of the settings-window tests: a NELVO_ROOT sandbox
// with the services the pages read (tos, tfs, a signed-in profile store),
// message boxes that answer from a queue, a recorded relaunch, and the
// driven clock. Every node made by a test is freed by its end.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/os.h"
#include "fs/fs.h"
#include "platform/paths.h"
#include "settings/dialogs.h"
#include "settings/window.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "ui/focus.h"
#include "ui/kit_fixture.h"
#include "uid/uid.h"

namespace nelvo::settings {

class QueuedDialogs final : public SettingsDialogs {
 public:
  std::deque<int> answers;
  std::vector<std::string> asked;  // "ask:" or "error:" + text
  int Ask(platform::gui::Form*, ui::TInfoBoxKind, const WideString& message, const WideString&) override {
    asked.push_back("ask:" + wide_to_utf8(message));
    if (answers.empty()) return -1;
    const int a = answers.front();
    answers.pop_front();
    return a;
  }
  void Error(platform::gui::Form*, const WideString& message) override {
    asked.push_back("error:" + wide_to_utf8(message));
  }
};

class SettingsTest : public ui::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    m_env.set("NELVO_ROOT", m_root.str());
    m_env.set("HOME", "/home/tester");
    m_env.clear("XDG_DATA_HOME");
    platform::set_effective_uid_for_tests(1000);
    core::g_os = new core::tos();
    fs::g_fs = new fs::tfs(u"tester", u"pc", u"0", 1);
    uid::g_uid = new uid::tuid();
    uid::g_uid->Start();
    uid::g_uid->alias = u"me";
    uid::g_uid->user_name = u"tester";
    uid::g_uid->state = uid::TUIDState::connecting;
    uid::g_uid->open_profile();
    SetDialogs(&dialogs);
    Relauncher() = [this](const std::vector<std::string>& argv) { relaunched.push_back(argv); };
  }
  void TearDown() override {
    window.reset();
    main_form.reset();
    SharedMainForm = nullptr;
    PlimetMainForm = nullptr;
    SetDialogs(nullptr);
    ResetRelauncher();
    ResetInstalledApplications();
    delete uid::g_uid;
    uid::g_uid = nullptr;
    delete fs::g_fs;
    fs::g_fs = nullptr;
    delete core::g_os;
    core::g_os = nullptr;
    platform::set_effective_uid_for_tests(std::nullopt);
    KitTest::TearDown();
  }

  TYOXSettingsForm& make_window() {
    window = std::make_unique<TYOXSettingsForm>();
    return *window;
  }
  // A main form at (100, 100), 1000 x 800, for the window to centre on.
  void make_main_form() {
    main_form = std::make_unique<ui::TNelvo2DForm>();
    main_form->set_bounds(100, 100, 1000, 800);
    SharedMainForm = main_form.get();
  }
  // Appends a location row of `type` ("Win", "FTP", ...).
  int add_location(const WideString& id, const WideString& type, const WideString& alias) {
    const int row = std::max(uid::g_uid->location_count(), 0);
    uid::g_uid->set_location_value_at(row, "location_id", id);
    uid::g_uid->set_location_value_at(row, "location_type", type);
    uid::g_uid->set_location_value_at(row, "alias", alias);
    return row;
  }
  WideString own_id() { return core::g_os->machine_id(0); }

  nelvo::testing::TempDir m_root;
  nelvo::testing::ScopedEnv m_env;
  QueuedDialogs dialogs;
  std::vector<std::vector<std::string>> relaunched;
  std::unique_ptr<ui::TNelvo2DForm> main_form;
  std::unique_ptr<TYOXSettingsForm> window;
};

}  // namespace nelvo::settings
