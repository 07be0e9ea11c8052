#include "setup/wizard/entry_actions.h"

#include "platform/registry.h"
#include "setup/suite.h"

namespace nelvo::setup {

namespace {

WideString quoted(const WideString& word) { return u"\"" + word + u"\""; }

WideString join(std::initializer_list<WideString> words) {
  WideString out;
  for (const auto& w : words) {
    if (!out.empty()) out += u' ';
    out += w;
  }
  return out;
}

WideString number(std::uint8_t id) { return utf8_to_wide(std::to_string(id)); }

}  // namespace

WideString ElevatedParameters(TUpdateMode mode, std::uint8_t id, bool startup_run,
                              const WideString& catalogue) {
  const WideString n = number(id);
  if (mode == umUninstall) return join({u"-welcome", u"+proceed", u"+uninstall:" + n});
  if (mode == umSetup) return join({u"-welcome", u"+app:" + n, u"+proceed", quoted(u"+setup:" + catalogue)});
  if (startup_run) return join({u"-welcome", u"+app:" + n, u"+proceed", quoted(u"+update:" + catalogue)});
  if (mode == umUpdate) return join({u"+app:" + n, u"+proceed", quoted(u"+update:" + catalogue)});
  return join({u"+repair:" + n, u"+proceed", quoted(u"+update:" + catalogue)});
}

WideString PlainParameters(TUpdateMode mode, std::uint8_t id, const WideString& catalogue) {
  const WideString n = number(id);
  if (mode == umUninstall) return join({u"-welcome", quoted(u"+uninstall:" + n)});
  if (mode == umSetup) return join({u"+app:" + n, quoted(u"+setup:" + catalogue)});
  if (mode == umUpdate) return join({u"+app:" + n, u"+proceed", quoted(u"+update:" + catalogue)});
  return join({u"+repair:" + n, u"+proceed", quoted(u"+update:" + catalogue)});
}

std::string UninstalledExecutable(std::uint8_t id) {
  switch (id) {
    case 1: return "skorra.exe";
    case 2: return "plimet.exe";
    case 3: return "quosk.exe";
    case 5: return "sennio.exe";
    default: return {};
  }
}

int InstalledSuiteApplications() {
  auto store = platform::RegistryStore::open(platform::Hive::local_machine);
  if (!store) return 0;
  int n = 0;
  for (const TSuiteApplication& row : SuiteApplications) {
    if (row.id < 1 || row.id > 8) continue;
    auto exists = store->key_exists(u"Software\\Nelvo\\" + utf8_to_wide(row.key));
    // A store that cannot be read counts the application as installed, so
    // the program folder is never removed on a guess.
    if (!exists || *exists) ++n;
  }
  return n;
}

}  // namespace nelvo::setup
