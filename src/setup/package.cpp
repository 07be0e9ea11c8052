#include "setup/package.h"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "core/clock.h"
#include "platform/registry.h"

namespace nelvo::setup {

namespace {

std::mutex g_screen_mutex;
ScreenSize g_screen;

// Built-in defaults of the settings. The public key's private half is not
// kept anywhere in the source tree; a sandbox sets its own key.
constexpr std::string_view kDefaultServer = "https://update.nelvo.com";
constexpr std::string_view kDefaultPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAsP1R2QpgcJenxcKuYvBBjMiN+tIJE5wTyLf77LFFASQ=\n"
    "-----END PUBLIC KEY-----\n";
constexpr std::u16string_view kDefaultHelp = u"https://www.nelvo.com/help";
constexpr std::u16string_view kDefaultAbout = u"https://www.nelvo.com/contact";
constexpr std::u16string_view kDefaultForum = u"https://forum.nelvo.com";
constexpr std::u16string_view kDefaultMail = u"support@nelvo.com";

// Quotes one argument of a desktop entry's Exec key: inside double quotes
// the characters '"', '`', '$' and '\' take a backslash.
std::string exec_quote(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  // The key's value is itself a string value: backslashes are escaped again.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += "\\\\";
    else escaped.push_back(c);
  }
  return escaped;
}

}  // namespace

ScreenSize screen_size() {
  std::lock_guard lock(g_screen_mutex);
  return g_screen;
}

void set_screen_size(ScreenSize size) {
  std::lock_guard lock(g_screen_mutex);
  g_screen = size;
}

UpdaterSettings UpdaterSettings::defaults() {
  UpdaterSettings s;
  s.update_server = ByteString(kDefaultServer);
  s.public_key = ByteString(kDefaultPublicKey);
  s.help_link = WideString(kDefaultHelp);
  s.about_link = WideString(kDefaultAbout);
  s.forum_link = WideString(kDefaultForum);
  s.support_mail = WideString(kDefaultMail);
  return s;
}

std::expected<UpdaterSettings, platform::Error> UpdaterSettings::load() {
  UpdaterSettings s = defaults();
  auto store = platform::RegistryStore::open(platform::Hive::local_machine);
  if (!store) return s;
  // The trust anchors live here: a store that exists but cannot be read
  // never falls back to the built-in ones.
  NELVO_TRY(root, store->load());
  (void)root;
  auto text = [&](std::u16string_view name) -> std::optional<WideString> {
    auto v = store->value(kSettingsKey, name);
    if (v && *v && (*v)->kind == platform::ValueKind::string && !(*v)->text.empty()) {
      return (*v)->text;
    }
    return std::nullopt;
  };
  if (auto v = text(u"UpdateServer")) s.update_server = wide_to_utf8(*v);
  if (auto v = text(u"PackagePublicKey")) s.public_key = wide_to_utf8(*v);
  if (auto v = text(u"ExtraCAFile")) s.extra_ca_file = wide_to_utf8(*v);
  if (auto v = text(u"HelpLink")) s.help_link = *v;
  if (auto v = text(u"URLInfoAbout")) s.about_link = *v;
  if (auto v = text(u"URLUpdateInfo")) s.forum_link = *v;
  if (auto v = text(u"Contact")) s.support_mail = *v;
  return s;
}

WideString autostart_command(const fs::path& program_folder) {
  return u"\"" + utf8_to_wide((program_folder / "update.exe").string()) +
         u"\" -welcome +silent +startup";
}

std::string autostart_entry_text(const fs::path& program_folder) {
  const fs::path exe = program_folder / "update.exe";
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Nelvo Update\n"
      "Exec={} -welcome +silent +startup\n"
      "Path={}\n"
      "Terminal=false\n"
      "NoDisplay=true\n",
      exec_quote(exe.string()), program_folder.string());
}

std::int32_t estimated_size(std::int64_t size) {
  return static_cast<std::int32_t>((size / 1024) * 4);
}

WideString install_date_text() {
  const std::time_t now = static_cast<std::time_t>(core::clock().unix_ms() / 1000);
  std::tm local{};
  localtime_r(&now, &local);
  return utf8_to_wide(fmt::format("{:04}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                  local.tm_mday));
}

}  // namespace nelvo::setup
