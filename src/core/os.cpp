/*
 * Answers questions about the machine by calling the platform layer and converting between its
 * UTF-8 and the program's wide text. Many failures there become plain fallbacks such as an empty
 * name, zero memory or false, while the elevated calls hand an Error back. Answers kept for later
 * calls share one mutex. The questions about applications read no process list: they scan the
 * installed table and compare a row's heartbeat with the local clock, so both sides must count
 * time the same way.
 */
#include "core/os.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/util.h"
#include "platform/os.h"
#include "platform/registry.h"
#include "platform/shell.h"

namespace nelvo::core {

tos* g_os = nullptr;

namespace {

std::atomic<AppsTable*> g_apps_table{nullptr};

constexpr std::u16string_view kPolicyKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

std::vector<std::string> split_utf8(const WideString& parameters) {
  return platform::split_parameters(wide_to_utf8(parameters));
}

bool is_live(AppsTable& table, int row) {
  auto del = table.field(row, "_del_");
  return !del || *del == 0;
}

// A null beat reads as 0, which puts the age far beyond the limit. The comparison is strict: a
// beat 5 seconds old still counts, one 6 seconds old does not.
bool is_running(AppsTable& table, int row, std::int64_t now) {
  auto beat = table.field(row, "_upd_");
  return now - beat.value_or(0) < kHeartbeatSeconds;
}

}  // namespace

void set_apps_table(AppsTable* table) { g_apps_table.store(table); }
AppsTable* apps_table() { return g_apps_table.load(); }

std::int64_t local_unix_seconds() {
  std::int64_t utc_ms = clock().unix_ms();
  // Division truncates toward zero, so a negative remainder takes one more off to round down:
  // -1500 ms gives -1 - 1 = -2.
  std::int64_t utc_s = utc_ms / 1000 - (utc_ms % 1000 < 0 ? 1 : 0);
  std::time_t t = static_cast<std::time_t>(utc_s);
  std::tm local{};
  std::int64_t offset = 0;
  // If the conversion fails, the offset stays 0 and the result is plain UTC.
  if (::localtime_r(&t, &local)) offset = local.tm_gmtoff;
  return utc_s + offset;
}

tos::tos() = default;

WideString tos::platform_name(std::uint8_t code) const {
  switch (code) {
    case 0: return u"Windows";
    case 1: return u"MacOS";
    case kPlatformLinux: return u"Linux";
    default: return u"UNKNOWN OS Platform";
  }
}

WideString tos::computer_name() {
  {
    std::lock_guard lock(m_cache_mutex);
    if (!m_computer_name.empty()) return m_computer_name;
  }
  auto name = platform::computer_name();
  if (!name) return WideString();
  WideString text = utf8_to_wide(*name);
  while (!text.empty() && text.back() <= u' ') text.pop_back();
  // A name trimmed to nothing leaves the cache field empty, and an empty field means not yet read,
  // so the next call asks again.
  std::lock_guard lock(m_cache_mutex);
  m_computer_name = text;
  return m_computer_name;
}

WideString tos::user_name() const {
  auto name = platform::user_name();
  if (!name || name->empty()) return u"Unknown";
  return utf8_to_wide(*name);
}

void tos::memory_status(std::uint64_t& total, std::uint64_t& available) const {
  auto status = platform::memory_status();
  total = status ? status->total : 0;
  available = status ? status->available : 0;
}

std::uint64_t tos::total_memory() const {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  memory_status(total, available);
  return total;
}

double tos::cpu_mhz() const {
  // Waiting for the tick to change starts the measurement at a tick's edge rather than somewhere
  // inside one. The call blocks its thread for the whole window.
  const std::uint64_t t0 = ticks();
  while (ticks() == t0) sleep_ms(1);
  const std::uint64_t c1 = platform::timestamp_counter();
  while (ticks() < t0 + 400) sleep_ms(1);
  const std::uint64_t c2 = platform::timestamp_counter();
  // 400 ms are 400000 microseconds, and cycles per microsecond are MHz: 1,200,000,000 cycles give
  // 3000.
  return static_cast<double>(c2 - c1) / 400000.0;
}

int tos::cpu_count() const { return static_cast<int>(platform::cpu_count()); }

bool tos::is_admin() {
  // The lock spans the platform call, so a second thread waits for the first answer instead of
  // asking again.
  std::lock_guard lock(m_cache_mutex);
  if (!m_is_admin_known) {
    m_is_admin = platform::is_admin() ? 1 : 0;
    m_is_admin_known = 1;
  }
  return m_is_admin != 0;
}

bool tos::uac_enabled() {
  std::lock_guard lock(m_cache_mutex);
  if (!m_uac_known) {
    // On unless the system store says otherwise: a missing or unreadable
    // store keeps the prompt, which is the safe side.
    bool enabled = true;
    auto store = platform::RegistryStore::open(platform::Hive::local_machine);
    if (store) {
      auto value = store->value(kPolicyKey, u"EnableLUA");
      // Three things must hold before the value counts: the read worked, the value exists and it
      // is an integer. A text "0" therefore leaves the prompt on.
      if (value && value->has_value() && (*value)->kind == platform::ValueKind::integer) {
        enabled = (*value)->integer != 0;
      }
    }
    m_uac_enabled = enabled ? 1 : 0;
    m_uac_known = 1;
  }
  return m_uac_enabled != 0;
}

std::expected<int, platform::Error> tos::run_elevated(const void* /*owner*/, const WideString& program,
                                                      const WideString& parameters) {
  std::filesystem::path path(wide_to_utf8(program));
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined gives false instead of throwing.
  // The 0 is a success value, so callers must tell it from a pid.
  if (!std::filesystem::is_regular_file(path, ec)) return 0;
  NELVO_TRY(pid, platform::run_elevated(std::filesystem::absolute(path, ec), split_utf8(parameters)));
  return static_cast<int>(pid);
}

std::expected<int, platform::Error> tos::wait_elevated(int pid) {
  NELVO_TRY(code, platform::wait_for_exit(static_cast<pid_t>(pid)));
  if (code == 126 || code == 127) {
    return std::unexpected(platform::Error{EACCES, platform::ErrorKind::refused, "the elevation was refused"});
  }
  return code;
}

bool tos::shell_open(const WideString& path_or_address) {
  return platform::shell_open(wide_to_utf8(path_or_address)).has_value();
}

bool tos::shell_open_params(const WideString& program, const WideString& parameters) {
  return platform::open_program(wide_to_utf8(program), wide_to_utf8(parameters)).has_value();
}

bool tos::create_shortcut(const WideString& target, const WideString& link, WideString& out_link) {
  auto made = platform::create_desktop_entry(wide_to_utf8(target), wide_to_utf8(link));
  if (!made) return false;
  if (made->has_value()) out_link = utf8_to_wide((*made)->string());
  return true;
}

WideString tos::machine_id_for(const std::optional<std::array<std::uint8_t, 6>>& address,
                               int index) {
  ByteString text;
  if (address) {
    const std::uint32_t factor = static_cast<std::uint32_t>(index) + 1;
    std::uint32_t v = static_cast<std::uint32_t>(index);
    for (std::uint8_t b : *address) {
      // v carries from one byte to the next, so byte order matters. For index 0 and the hex bytes
      // 03, 10: v = 3 gives 3 ^ 3 = "00", odd, so appended, and v becomes 1; then v = 11 hex gives
      // 10 ^ 11 = "01", odd again, and the text is "0001". An even v puts its digits in front.
      v = (b + v) * factor;
      ByteString h = fmt::format("{:02X}", static_cast<std::uint32_t>(b ^ v));
      text = (v & 1) ? text + h : h + text;
      v >>= 1;
    }
  }
  const std::uint32_t crc = tutil::crc32_text(text);
  return utf8_to_wide(fmt::format("{:08X}{:08X}", tutil::mix32(crc), crc));
}

WideString tos::machine_id(int index) {
  if (index < 0 || index >= static_cast<int>(m_machine_ids.size())) {
    throw std::out_of_range("machine identifier index " + std::to_string(index) + " is not 0..127");
  }
  const auto i = static_cast<std::size_t>(index);
  {
    std::lock_guard lock(m_cache_mutex);
    if (!m_machine_ids[i].empty()) return m_machine_ids[i];
  }
  WideString id = machine_id_for(platform::physical_hardware_address(m_sys_class_net), index);
  std::lock_guard lock(m_cache_mutex);
  // A racing thread may have stored its value meanwhile; the first one is kept and both callers
  // return it.
  if (m_machine_ids[i].empty()) m_machine_ids[i] = id;
  return m_machine_ids[i];
}

bool tos::check_app_running(std::uint8_t id, bool clear_status, bool clear_status_allowed,
                            bool request_quit) {
  AppsTable* table = apps_table();
  if (!table) return false;
  const std::int64_t now = local_unix_seconds();
  for (int row = 0; row < table->row_count(); ++row) {
    // The first live row with this id decides, and later rows are not looked at. A null app_id
    // becomes -1, which no 8-bit id equals.
    if (!is_live(*table, row) || table->field(row, "app_id").value_or(-1) != id) continue;
    bool changed = false;
    const bool running = is_running(*table, row, now);
    if (running) {
      if (clear_status && clear_status_allowed && table->field(row, "status").value_or(0) == 1) {
        table->set_field(row, "status", 0);
        changed = true;
      }
      if (id != 0 && request_quit) {
        table->set_field(row, "quit", 1);
        changed = true;
      }
    }
    return running || changed;
  }
  return false;
}

int tos::running_app_count() {
  AppsTable* table = apps_table();
  if (!table) return 0;
  const std::int64_t now = local_unix_seconds();
  int count = 0;
  for (int row = 0; row < table->row_count(); ++row) {
    if (is_live(*table, row) && is_running(*table, row, now)) ++count;
  }
  return count;
}

void tos::clear_app_heartbeat(std::uint8_t id) {
  AppsTable* table = apps_table();
  if (!table) return;
  for (int row = 0; row < table->row_count(); ++row) {
    if (is_live(*table, row) && table->field(row, "app_id").value_or(-1) == id) {
      // A beat of 0 makes the application count as stopped at once, without waiting for the
      // heartbeat limit to pass.
      table->set_field(row, "_upd_", 0);
      return;
    }
  }
}

}  // namespace nelvo::core
