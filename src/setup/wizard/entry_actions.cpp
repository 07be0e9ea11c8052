/*
 * Builds the command lines for relaunching the installer, and edits the catalogue file that a
 * relaunched copy reads. The parameter functions choose their words by mode, and the case left
 * after the explicit tests is repair. LeaveOutOfSavedCatalogue reads the file, passes its text
 * through CatalogueWithout and writes the result back over the same path. The last two functions
 * answer questions about suite applications from a fixed table and from the registry store.
 */
#include "setup/wizard/entry_actions.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <functional>
#include <iterator>

#include "platform/registry.h"
#include "platform/xml.h"
#include "core/suite.h"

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

// std::to_string widens the byte to int, so id 5 becomes the text "5" and not the character with
// code 5.
WideString number(std::uint8_t id) { return utf8_to_wide(std::to_string(id)); }

}  // namespace

// The order of the tests matters: startup_run is looked at only after uninstall and setup, and it
// wins over both update and repair. With umUpdate, id 3 and startup_run set, the result is
// -welcome +app:3 +proceed "+update:<catalogue>"; without startup_run the same call drops only
// -welcome.
WideString ElevatedParameters(TUpdateMode mode, std::uint8_t id, bool startup_run,
                              const WideString& catalogue) {
  const WideString n = number(id);
  if (mode == umUninstall) return join({u"-welcome", u"+proceed", u"+uninstall:" + n});
  if (mode == umSetup) return join({u"-welcome", u"+app:" + n, u"+proceed", quoted(u"+setup:" + catalogue)});
  if (startup_run) return join({u"-welcome", u"+app:" + n, u"+proceed", quoted(u"+update:" + catalogue)});
  if (mode == umUpdate) return join({u"+app:" + n, u"+proceed", quoted(u"+update:" + catalogue)});
  return join({u"+repair:" + n, u"+proceed", quoted(u"+update:" + catalogue)});
}

// Unlike the elevated form, uninstall and setup carry no +proceed here; update and repair keep it.
WideString PlainParameters(TUpdateMode mode, std::uint8_t id, const WideString& catalogue) {
  const WideString n = number(id);
  if (mode == umUninstall) return join({u"-welcome", quoted(u"+uninstall:" + n)});
  if (mode == umSetup) return join({u"+app:" + n, quoted(u"+setup:" + catalogue)});
  if (mode == umUpdate) return join({u"+app:" + n, u"+proceed", quoted(u"+update:" + catalogue)});
  return join({u"+repair:" + n, u"+proceed", quoted(u"+update:" + catalogue)});
}

std::optional<std::string> CatalogueWithout(std::string_view text, const std::set<std::uint8_t>& left_out) {
  platform::XmlDocument doc;
  if (!doc.load(text, {kMaxCatalogueBytes, kMaxCatalogueDepth})) return std::nullopt;
  std::string kept;
  // Recurses into "software" elements but writes no wrapper for them, so nested entries come out
  // flat under the single root added at the end. Elements other than "software" and "application"
  // are dropped.
  std::function<void(platform::XmlNode)> walk = [&](platform::XmlNode first) {
    for (platform::XmlNode n = first; n; n = n.next_sibling()) {
      if (!n.is_element()) continue;
      if (n.name() == "software") {
        walk(n.first_child());
        continue;
      }
      if (n.name() != "application") continue;
      if (auto id = n.attribute("id")) {
        int value = -1;
        const auto [end, ec] = std::from_chars(id->data(), id->data() + id->size(), value);
        // An entry is dropped only when its whole id parses as a number from 0 to 255 and is in
        // the set. With {3} left out, "3" goes, while "3x", "300" or a missing id keeps the entry.
        if (ec == std::errc() && end == id->data() + id->size() && value >= 0 && value <= 255 &&
            left_out.count(static_cast<std::uint8_t>(value)) != 0) {
          continue;
        }
      }
      kept += n.outer_xml();
      kept += '\n';
    }
  };
  walk(doc.first_child());
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<software>\n" + kept + "</software>\n";
}

std::expected<void, platform::Error> LeaveOutOfSavedCatalogue(const std::filesystem::path& file,
                                                          const std::set<std::uint8_t>& left_out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(platform::system_error(errno, "the saved catalogue cannot be read", file));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(platform::system_error(errno, "the saved catalogue cannot be read", file));
  const auto filtered = CatalogueWithout(text, left_out);
  if (!filtered) return std::unexpected("the saved catalogue is not a catalogue: " + file.string());
  // The document's own errors go up whole: a failed write keeps its errno and
  // is not reported as bad content.
  platform::XmlDocument doc;
  // The filtered text is parsed again because saving goes through the document.
  NELVO_TRY_VOID(doc.load(*filtered));
  NELVO_TRY_VOID(doc.save(file));
  return {};
}

std::string OwnExecutable(std::uint8_t id) {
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
  for (const core::TSuiteApplication& row : core::SuiteApplications) {
    if (row.id < 1 || row.id > 8) continue;
    auto exists = store->key_exists(u"Software\\Nelvo\\" + utf8_to_wide(row.key));
    // A store that cannot be read counts the application as installed, so
    // the program folder is never removed on a guess.
    if (!exists || *exists) ++n;
  }
  return n;
}

}  // namespace nelvo::setup
