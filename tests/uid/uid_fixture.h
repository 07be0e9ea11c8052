// The shared fixture of the profile-store tests: a NELVO_ROOT sandbox (the
// store keeps its databases under the data root), the driven clock, the
// main dispatcher on this thread and helpers that read a store's tables.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "sql/table.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/uid_state_printer.h"
#include "uid/uid.h"
#include "uid/uid_internal.h"

namespace nelvo::uid::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    point_at(root);
    core::dispatcher().set_main_thread();
  }
  void TearDown() override { core::dispatcher().reset(); }

  // Moves the data root (and the user's folders) into `dir`.
  void point_at(const nelvo::testing::TempDir& dir) {
    env.set("NELVO_ROOT", dir.str());
    env.set("HOME", (dir.path() / "home").string());
    env.clear("XDG_DATA_HOME");
    env.clear("XDG_CONFIG_HOME");
  }

  // "name:TYPE[:size]" for every column of an open table, in order.
  static std::vector<std::string> columns(tuid& store, const std::string& table) {
    std::vector<std::string> out;
    auto guard = store.lock();
    sql::TVFSTable* t = StoreInternals::find_table(store, table);
    if (!t) return out;
    for (int i = 0; i < t->RestructureFieldDefs.GetCount(); ++i) {
      const sql::TVFSAdvFieldDef* d = t->RestructureFieldDefs.GetItem(i);
      std::string c = d->Name + ":" + type_name(d->FieldType);
      if (d->FieldType == sql::aft::String) c += ":" + std::to_string(d->Size);
      out.push_back(c);
    }
    return out;
  }

  // "name:fields:sizes" for every stored index of an open table, with
  // ":ci" for case-insensitive columns.
  static std::vector<std::string> indexes(tuid& store, const std::string& table) {
    std::vector<std::string> out;
    auto guard = store.lock();
    sql::TVFSTable* t = StoreInternals::find_table(store, table);
    if (!t) return out;
    t->IndexDefs();
    for (int i = 0; i < t->AdvIndexDefs.GetCount(); ++i) {
      const sql::TVFSAdvIndexDef* d = t->AdvIndexDefs.GetItem(i);
      std::string c = d->Name + ":" + d->Fields + ":" + d->MaxIndexedSizes;
      if (!d->CaseInsFields.empty()) c += ":ci";
      out.push_back(c);
    }
    return out;
  }

  static std::string type_name(sql::TVFSAdvancedFieldType t) {
    switch (t) {
      case sql::aft::LargeInt: return "LARGEINT";
      case sql::aft::AutoInc: return "AUTOINC";
      case sql::aft::String: return "STRING";
      case sql::aft::Logical: return "BOOLEAN";
      case sql::aft::Byte: return "BYTE";
      case sql::aft::Word: return "WORD";
      case sql::aft::Integer: return "INTEGER";
      default: return "type " + std::to_string(t);
    }
  }

  static std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  nelvo::testing::TempDir root;
  nelvo::testing::ScopedEnv env;
  core::ScopedManualClock clock;
};

// A store whose profile is open and which counts as signed in (state 9);
// `prepare` sets what must be in place before the profile opens. The store
// goes before the sandbox.
class SignedInStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store = std::make_unique<tuid>();
    prepare(*store);
    store->open_profile();
    store->state = TUIDState::signed_in;
  }
  void TearDown() override {
    store.reset();
    StoreTest::TearDown();
  }
  virtual void prepare(tuid&) {}

  std::unique_ptr<tuid> store;
};

}  // namespace nelvo::uid::testing
