// The sign-in credentials of this computer's profile. One value of the
// per-user store holds them all, so a change is written whole or not at all:
//
//   "v1" LF uid LF verifier LF user name
//
// verifier = "pbkdf2-sha256$" iterations "$" salt (hex) "$" digest (hex).
// The user name comes last and may hold anything but control characters.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <optional>

#include "core/util.h"
#include "platform/registry.h"
#include "uid/secrets.h"
#include "uid/uid.h"

namespace nelvo::uid {

namespace {

// Reading, writing and deleting all use this pair of names; changing either makes an existing
// profile look absent.
constexpr std::u16string_view kKey = u"SOFTWARE\\Nelvo\\Profile";
constexpr std::u16string_view kValue = u"Credentials";
// Both limits count UTF-16 units, so a character outside the basic plane takes two. The messages
// in check_new spell the numbers out and must change with them.
constexpr std::size_t kMaxUser = 64;
constexpr std::size_t kMaxPassword = 256;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kDigestBytes = 32;
// A stored work factor above this is damage, not a choice: it would hang
// the sign-in.
constexpr std::uint32_t kMaxIterations = 10'000'000;

constexpr std::u16string_view kWrong = u"Wrong username or password.";

struct Stored {
  ByteString pin;
  ByteString verifier;
  WideString user;
};

// A store that cannot be opened, a missing value, another value kind and a malformed text all give
// nullopt, so callers see each of them as no profile.
std::optional<Stored> read_stored() {
  auto store = platform::RegistryStore::open(platform::Hive::current_user);
  if (!store) return std::nullopt;
  auto v = store->value(kKey, kValue);
  if (!v || !*v || (*v)->kind != platform::ValueKind::string) return std::nullopt;
  const ByteString text = wide_to_utf8((*v)->text);
  std::size_t at = 0;
  std::vector<ByteString> parts;
  // Cuts the three LF-ended lines; what follows the third is the user name. In "v1\n1a2b3c4d\n..."
  // the first LF is at 2, so the pin starts at 3, ends before the LF at 11, and the verifier
  // starts at 12.
  for (int i = 0; i < 3; ++i) {
    const auto lf = text.find('\n', at);
    if (lf == ByteString::npos) return std::nullopt;
    parts.push_back(text.substr(at, lf - at));
    at = lf + 1;
  }
  // Nothing after the third LF means an empty user name, which check_new never lets through.
  if (parts[0] != "v1" || parts[1].size() != 8 || at >= text.size()) return std::nullopt;
  return Stored{parts[1], parts[2], utf8_to_wide(text.substr(at))};
}

bool write_stored(const Stored& s) {
  auto store = platform::RegistryStore::open(platform::Hive::current_user);
  if (!store) return false;
  const ByteString text = "v1\n" + s.pin + "\n" + s.verifier + "\n" + wide_to_utf8(s.user);
  return store->set_value(kKey, kValue, platform::RegValue::of_string(utf8_to_wide(text))).has_value();
}

// An empty result means the derivation failed, and callers must test for it. The UTF-8 copy of the
// password is wiped before the outcome is looked at, so a failure does not leave it behind.
ByteString pbkdf2(const WideString& password, const ByteString& salt, std::uint32_t iterations) {
  ByteString secret = wide_to_utf8(password);
  ByteString out(kDigestBytes, '\0');
  const int ok = PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                                   reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                   static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out.size()),
                                   reinterpret_cast<unsigned char*>(out.data()));
  secrets::wipe(secret);
  if (ok != 1) return {};
  return out;
}

ByteString random_bytes(std::size_t n) {
  ByteString out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return {};
  return out;
}

// Each call draws a new salt, so the same password gives a different verifier every time. The
// iteration count is stored in the text: a change of credential_iterations affects new verifiers
// only, and older ones are still checked with their own count.
ByteString make_verifier(const WideString& password) {
  const ByteString salt = random_bytes(kSaltBytes);
  if (salt.empty()) return {};
  const std::uint32_t iterations = tuid::credential_iterations;
  const ByteString digest = pbkdf2(password, salt, iterations);
  if (digest.empty()) return {};
  return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + core::tutil::bytes_to_hex(salt) + "$" +
         core::tutil::bytes_to_hex(digest);
}

bool verifier_matches(const ByteString& verifier, const WideString& password) {
  const std::string_view v = verifier;
  constexpr std::string_view kScheme = "pbkdf2-sha256$";
  if (!v.starts_with(kScheme)) return false;
  const auto d1 = v.find('$', kScheme.size());
  // A missing first "$" is passed on as npos, so the one test below covers both separators.
  const auto d2 = d1 == std::string_view::npos ? d1 : v.find('$', d1 + 1);
  if (d2 == std::string_view::npos) return false;
  std::uint32_t iterations = 0;
  const auto digits = v.substr(kScheme.size(), d1 - kScheme.size());
  // A count too large for 32 bits, such as 99999999999, makes from_chars report an error and is
  // refused like zero or one above the limit.
  if (std::from_chars(digits.data(), digits.data() + digits.size(), iterations).ec != std::errc() ||
      iterations == 0 || iterations > kMaxIterations)
    return false;
  const ByteString salt = core::tutil::hex_to_bytes(ByteString(v.substr(d1 + 1, d2 - d1 - 1)));
  const ByteString expected = core::tutil::hex_to_bytes(ByteString(v.substr(d2 + 1)));
  if (salt.empty() || expected.size() != kDigestBytes) return false;
  const ByteString digest = pbkdf2(password, salt, iterations);
  // A failed derivation gives an empty digest, which the size test turns into a mismatch.
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  return digest.size() == expected.size() && CRYPTO_memcmp(digest.data(), expected.data(), digest.size()) == 0;
}

// Upper-case letters and digits, as the overlay's uids are written.
// A pin is four pairs of a digit and a letter ("1a2b3c4d"): routers refuse a
// login under any other form, so a profile with another pin could never come
// on line after its first sign-in.
ByteString new_pin() {
  ByteString pin;
  // Even positions take a digit and odd ones a letter. A byte of 137 gives '7' (137 % 10) at an
  // even position and 'h' (137 % 26 = 7) at an odd one; a byte over the limit is dropped and
  // another drawn for the same position.
  while (pin.size() < 8) {
    const ByteString r = random_bytes(1);
    if (r.empty()) return {};
    const auto b = static_cast<unsigned char>(r[0]);
    if (pin.size() % 2 == 0) {
      if (b >= 250) continue;  // 250 = 25 * 10: no bias towards the first digits
      pin.push_back(static_cast<char>('0' + b % 10));
    } else {
      if (b >= 234) continue;  // 234 = 9 * 26
      pin.push_back(static_cast<char>('a' + b % 26));
    }
  }
  return pin;
}

bool has_control(const WideString& text) {
  for (char16_t c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// The message for new credentials that cannot be kept; empty when they can.
WideString check_new(const WideString& user, const WideString& password) {
  // The password is not tested for control characters, since only its digest goes into the stored
  // text.
  if (user.empty() || password.empty()) return u"Enter a username and a password.";
  if (user.size() > kMaxUser) return u"The username is longer than 64 characters.";
  if (has_control(user)) return u"The username holds a character that cannot be typed.";
  if (password.size() > kMaxPassword) return u"The password is longer than 256 characters.";
  return {};
}

}  // namespace

bool tuid::has_credentials() { return read_stored().has_value(); }

bool tuid::credentials_match(const WideString& user, const WideString& password) {
  // Over-long input is turned away before the costly derivation.
  if (user.size() > kMaxUser || password.size() > kMaxPassword) return false;
  const auto s = read_stored();
  if (!s) return false;
  // Both are checked whatever the first answer, so the time taken does not
  // tell which one was wrong.
  const bool same_user = s->user == user;
  const bool same_password = verifier_matches(s->verifier, password);
  return same_user && same_password;
}

// The stored value is written first and the members change only after that succeeded, so a failure
// leaves alias and user_name as they were. The slow derivation is finished before the lock is
// taken.
WideString tuid::register_credentials(const WideString& user, const WideString& password) {
  if (WideString e = check_new(user, password); !e.empty()) return e;
  if (has_credentials()) return u"This computer already has a profile. Sign in with its username.";
  Stored s{new_pin(), make_verifier(password), user};
  if (s.pin.empty() || s.verifier.empty() || !write_stored(s)) return u"The profile's credentials could not be stored.";
  auto guard = lock();
  alias = utf8_to_wide(s.pin);
  user_name = user;
  remember_credentials(user, password);
  return {};
}

// Deletes the credentials only while they still belong to this pin, so a call with another
// profile's pin changes nothing. A store error also answers false.
bool tuid::forget_registration(const WideString& pin) {
  const auto s = read_stored();
  if (!s || utf8_to_wide(s->pin) != pin) return false;
  auto store = platform::RegistryStore::open(platform::Hive::current_user);
  return store && store->delete_value(kKey, kValue).value_or(false);
}

WideString tuid::check_credentials(const WideString& user, const WideString& password) {
  if (user.empty() || password.empty()) return u"Enter a username and a password.";
  if (!has_credentials()) return u"This computer has no profile yet. Create one first.";
  if (!credentials_match(user, password)) return WideString(kWrong);
  const auto s = read_stored();
  // The value is read again after the match and may have gone in between.
  if (!s) return WideString(kWrong);
  auto guard = lock();
  alias = utf8_to_wide(s->pin);
  user_name = user;
  remember_credentials(user, password);
  return {};
}

WideString tuid::change_credentials(const WideString& current_password, const WideString& new_user,
                                    const WideString& new_password) {
  auto s = read_stored();
  if (!s || !profile_signed_in()) return u"No profile is signed in.";
  // The stored user name is passed in, so only the password is really tested.
  if (current_password.empty() || !credentials_match(s->user, current_password))
    return u"The current password is wrong.";
  // An empty new password keeps the current one, which allows a change of name alone; the verifier
  // is still made anew with a fresh salt.
  const WideString& password = new_password.empty() ? current_password : new_password;
  if (WideString e = check_new(new_user, password); !e.empty()) return e;
  // The pin is carried over, so the profile stays the same one and alias needs no update.
  Stored next{s->pin, make_verifier(password), new_user};
  if (next.verifier.empty() || !write_stored(next)) return u"The profile's credentials could not be stored.";
  auto guard = lock();
  user_name = new_user;
  remember_credentials(new_user, password);
  return {};
}

}  // namespace nelvo::uid
