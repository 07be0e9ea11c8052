/*
 * Decodes bencoded announce and scrape replies into a tracker's fields, takes announce URLs apart,
 * builds byte strings and random text, and names a client from its peer id. Both reply parsers
 * start at reply_dictionary, and the local ObjectPtr must outlive each raw pointer taken from the
 * tree. An announce reply updates interval, counts and messages, then hands each peer to the
 * owning transfer; a scrape reply touches only the counts and last_error. The URL helpers search a
 * lower-cased copy, so scheme and path match in any case. The random helpers share one engine per
 * thread.
 */
#include "bt/tracker.h"

#include <unistd.h>

#include <algorithm>
#include <random>

#include "bt/bencode.h"
#include "bt/transfer.h"
#include "core/bytes.h"
#include "core/url.h"

namespace nelvo::bt {

namespace {

// Works on a copy and keeps the length, so an offset found in the result is also valid in the
// original text. The lambda takes unsigned char because std::tolower is undefined for negative
// values, which bytes above 127 would be as signed char.
ByteString lower(ByteString s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// One engine per thread, seeded at that thread's first call, so the callers need no lock.
std::mt19937& rng() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return engine;
}

// 62 characters; the terminating NUL sits at index 62, so AppendRandomAlnum may pick 0 to 61 only.
// Change both together.
const char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// "1820" -> "1.8.2.0": each byte followed by ".", the last "." removed.
ByteString dotted(std::string_view bytes) {
  ByteString out;
  for (char c : bytes) {
    out += c;
    out += '.';
  }
  if (!out.empty()) out.pop_back();
  return out;
}

ByteString num(unsigned char value) { return std::to_string(value); }

// The top dictionary of a tracker's reply, which `value` keeps; null, with
// the reason in `error`, when the body is not bencoded or not a dictionary.
TObjectHash* reply_dictionary(std::string_view body, ObjectPtr& value, ByteString& error) {
  value = DecodeBencoded(body);
  if (!value) {
    error = "Invalid Tracker Response; not bencoded metainfo";
    return nullptr;
  }
  auto* reply = dynamic_cast<TObjectHash*>(value.get());
  if (!reply) error = "Invalid Tracker Response; metainfo is malformed (not a dictionary)";
  return reply;
}

}  // namespace

TBitTorrentTracker::TBitTorrentTracker(const ByteString& url_, tBittorrentTransfer* owner)
    : host(UrlHost(url_)), port(UrlPort(url_)), url(url_), transfer(owner) {
  const ByteString l = lower(url_);
  is_udp = l.rfind("udp://", 0) == 0 ? 1 : 0;
  supported = is_udp || l.rfind("http://", 0) == 0;
}

TBitTorrentTracker::~TBitTorrentTracker() = default;

bool TBitTorrentTracker::supports_scrape() const {
  const ByteString l = lower(url);
  auto at = l.find("/announce");
  return at != ByteString::npos && l.find('/', at + 1) == ByteString::npos;
}

// True means the reply had a "peers" entry, not that a peer was added. The counts are zeroed only
// once the body has proved to be a dictionary, so an undecodable reply leaves the old ones in
// place. An exception among the plain fields skips the rest of them, which keep their values, and
// peers are still read.
bool TBitTorrentTracker::parse_announce_reply(std::string_view body) {
  last_error.clear();
  tracker_message.clear();
  ObjectPtr value;
  TObjectHash* reply = reply_dictionary(body, value, last_error);
  if (!reply) return false;
  seeders = leechers = 0;
  try {
    // The warning goes first because a failure reason writes the same field and must win. A
    // warning alone does not stop the reading.
    if (reply->Exists("warning message")) tracker_message = as_text(reply->Get("warning message"));
    if (reply->Exists("failure reason")) {
      tracker_message = as_text(reply->Get("failure reason"));
      last_error = "Error " + tracker_message;
      // The failure path returns before "interval" is read, so this value replaces whatever an
      // earlier reply had set.
      interval = 600;
      return false;
    }
    if (reply->Exists("interval")) interval = static_cast<std::int32_t>(as_int(reply->Get("interval")));
    // Read after "interval" into the same field, so it wins when both are sent: 1800 followed by a
    // minimum of 900 leaves 900.
    if (reply->Exists("min interval")) interval = static_cast<std::int32_t>(as_int(reply->Get("min interval")));
    if (reply->Exists("tracker id")) tracker_id = as_text(reply->Get("tracker id"));
    if (reply->Exists("complete")) seeders = static_cast<std::int32_t>(as_int(reply->Get("complete")));
    if (reply->Exists("incomplete")) leechers = static_cast<std::int32_t>(as_int(reply->Get("incomplete")));
  } catch (const std::exception&) {
    // A field of another kind: reading goes on with the peers.
  }
  if (!reply->Exists("peers")) {
    last_error = "Invalid Tracker Response; missing \"peers\" segment";
    return false;
  }
  try {
    TObject* peers = reply->Get("peers");
    // Peers come in two forms: a list of dictionaries, or one string of packed 6-byte entries. An
    // entry that is not a dictionary is noted and skipped, so last_error may be set although the
    // result is true.
    if (auto* list = dynamic_cast<TObjectList*>(peers)) {
      for (auto& item : list->items) {
        auto* peer = dynamic_cast<TObjectHash*>(item.get());
        if (!peer) {
          last_error = "Invalid Tracker Response; info for all peers should be a dictionary";
          continue;
        }
        const ByteString id(as_text(peer->Get("peer id")));
        std::int64_t p = peer->Exists("port") ? as_int(peer->Get("port")) : 80;
        const ByteString ip(as_text(peer->Get("ip")));
        // The result is ignored on purpose of flow: a refused peer must not end the loop.
        // add_source_text turns down port 0, addresses that inet_aton cannot parse (host names
        // among them), and peers already known or banned.
        if (transfer) transfer->add_source_text(ip, static_cast<std::uint16_t>(p), "Tracker", id);
      }
    } else {
      const std::string_view compact = as_text(peers);
      for (std::size_t i = 0; i + 6 <= compact.size(); i += 6) {
        const auto* b = reinterpret_cast<const unsigned char*>(compact.data() + i);
        ByteString ip = num(b[0]) + "." + num(b[1]) + "." + num(b[2]) + "." + num(b[3]);
        if (transfer) transfer->add_source_text(ip, core::be16_at(compact, i + 4), "Tracker", "");
      }
    }
  } catch (const std::exception&) {
    // An entry lacking a field ends the list; the peers so far stay.
  }
  return true;
}

// Accepts only a reply about this transfer's torrent and nothing else. Every check up to the
// counts dictionary returns before seeders or leechers change, so such a failure keeps the
// previous numbers.
bool TBitTorrentTracker::parse_scrape_reply(std::string_view body) {
  last_error.clear();
  ObjectPtr value;
  TObjectHash* reply = reply_dictionary(body, value, last_error);
  if (!reply) return false;
  if (!reply->Exists("files")) {
    last_error = "Error while parsing scrape reply ('files' dictionary missing)";
    return false;
  }
  auto* files = dynamic_cast<TObjectHash*>(reply->Get("files"));
  if (!files) {
    last_error = "Error while parsing scrape reply ('files' not an ojectHash)";
    return false;
  }
  if (files->ItemCount() != 1) {
    last_error = "Error while parsing scrape reply (hash not found..." + std::to_string(files->ItemCount()) +
                 " files returned by tracker)";
    return false;
  }
  // The key is the raw digest, not its hex form. Without a transfer the hash is empty and the
  // reply is refused.
  const ByteString hash = transfer ? transfer->info_hash : ByteString();
  if (hash.empty() || !files->Exists(hash)) {
    last_error = "Invalid Tracker Scrape Response (doesn't exist infohash key/value)";
    return false;
  }
  auto* counts = dynamic_cast<TObjectHash*>(files->Get(hash));
  if (!counts) {
    last_error = "Invalid Tracker Scrape Response (hash is not an TObjectHash)";
    return false;
  }
  try {
    // Unlike an announce reply, nothing is zeroed first: a count that is absent keeps its earlier
    // value.
    if (counts->Exists("complete")) seeders = static_cast<std::int32_t>(as_int(counts->Get("complete")));
    if (counts->Exists("incomplete")) leechers = static_cast<std::int32_t>(as_int(counts->Get("incomplete")));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

ByteString ScrapeUrl(const ByteString& url) {
  auto at = lower(url).find("/announce");
  if (at == ByteString::npos) return url;
  return url.substr(0, at + 1) + "scrape" + url.substr(at + 9);
}

ByteString UrlPathPart(const ByteString& url) {
  ByteString s = url;
  auto at = lower(s).find("http://");
  if (at != ByteString::npos) s = s.substr(at + 7);
  auto slash = s.find('/');
  return slash == ByteString::npos ? ByteString() : s.substr(slash);
}

// Taking the path first keeps the host out of the search for "/announce".
ByteString ScrapePath(const ByteString& url) { return ScrapeUrl(UrlPathPart(url)); }

namespace {
ByteString host_and_port(const ByteString& url) {
  ByteString s = lower(url);
  auto at = s.find("://");
  if (at != ByteString::npos) s = s.substr(at + 3);
  auto slash = s.find('/');
  if (slash != ByteString::npos) s.resize(slash);
  return s;
}
}  // namespace

ByteString UrlHost(const ByteString& url) {
  ByteString s = host_and_port(url);
  auto colon = s.find(':');
  if (colon != ByteString::npos) s.resize(colon);
  return s;
}

std::uint16_t UrlPort(const ByteString& url) {
  ByteString s = host_and_port(url);
  auto colon = s.find(':');
  if (colon == ByteString::npos) return 80;
  s = s.substr(colon + 1);
  // The five-digit limit and the digit test come before std::stol, so it can neither throw nor
  // overflow. What fails them gives 80, as does a number above 65535 such as 70000.
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 80;
  long v = std::stol(s);
  return v > 65535 ? 80 : static_cast<std::uint16_t>(v);
}

// Escapes each byte, letters and digits included ("A" becomes "%41"), so the result is three times
// as long as the input. The unsigned loop variable matters: a negative char would index before the
// table.
ByteString UrlEncodeBytes(const ByteString& bytes) {
  static const char hex[] = "0123456789ABCDEF";
  ByteString out;
  for (unsigned char c : bytes) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

ByteString U32ToBytesBE(std::uint32_t v) {
  ByteString out;
  core::put_be32(out, v);
  return out;
}
ByteString U16ToBytesBE(std::uint16_t v) {
  ByteString out;
  core::put_be16(out, v);
  return out;
}
std::uint32_t BytesToU32BE(std::string_view b) { return core::be32_at(b, 0); }
std::uint16_t BytesToU16BE(std::string_view b) { return core::be16_at(b, 0); }

// An empty separator would match forever without shortening the text, hence the early return. The
// search resumes at the cut, so a match that the cut creates further left stays: "aabb" without
// "ab" gives "ab".
ByteString RemoveAll(const ByteString& text, const ByteString& separator) {
  if (separator.empty()) return text;
  ByteString out = text;
  for (auto at = out.find(separator); at != ByteString::npos; at = out.find(separator, at)) out.erase(at, separator.size());
  return out;
}

// First three digits plus the last: "0.0.1.3054" becomes "0013054", then "001" and "4". Short
// versions repeat a digit ("1.2" gives "122"), and the empty test is needed because back() on an
// empty string is undefined.
ByteString ClientVersionDigits(const ByteString& version) {
  ByteString d = RemoveAll(version, ".");
  if (d.empty()) return d;
  return d.substr(0, 3) + d.back();
}

void AppendRandomAlnum(ByteString& text, int count) {
  std::uniform_int_distribution<int> pick(0, 61);
  for (int i = 0; i < count; ++i) text += kAlnum[pick(rng())];
}

// Both bounds are inclusive, so byte 255 never occurs. Zero bytes can, so the text must be handled
// by its length and not as a C string.
void AppendRandomBytes(ByteString& text, int count) {
  std::uniform_int_distribution<int> pick(0, 254);
  for (int i = 0; i < count; ++i) text += static_cast<char>(pick(rng()));
}

// A false flag empties the target; it does not leave the old text standing.
void AssignWideIf(WideString& target, const WideString& text, bool flag) {
  if (flag) target = text;
  else target.clear();
}

namespace {

struct Code {
  const char* code;
  const char* name;
};

// Codes are case-sensitive: "LT" and "lt" are different clients. Names are 8-bit text, so \xB5 is
// a single byte; a hex escape swallows any hex digits that follow it, which the "T" here is not.
const Code kTwoLetter[] = {
    {"KZ", "KZAR"}, {"AG", "KZAR"}, {"A~", "KZAR"}, {"AR", "Arctic Torrent"}, {"AV", "Avicora"},
    {"AZ", "Azureus"}, {"AX", "BitPump"}, {"BB", "BitBuddy"}, {"BE", "BitTorrent SDK"}, {"BO", "BitsOnWheels"},
    {"BC", "BitComet"}, {"BG", "BTGetit"}, {"BP", "BitTorrent Pro"}, {"BR", "BitRocket"}, {"BF", "Bitflu"},
    {"bk", "BitKitten (libtorrent)"}, {"BS", "BTSlave"}, {"BT", "BitTornado"}, {"BX", "BittorrentX"},
    {"CD", "Enhanced CTorrent"}, {"CT", "CTorrent"}, {"DE", "DelugeTorrent"}, {"DP", "Propagate Data"},
    {"EB", "EBit"}, {"ES", "Electric sheep"}, {"eX", "EXeem"}, {"FC", "FileCroc"}, {"FG", "FlashGet"},
    {"FT", "FoxTorrent"}, {"GS", "GSTorrent"}, {"G3", "G3 Torrent"}, {"HL", "Halite"}, {"HN", "Hydranode"},
    {"KG", "KGet"}, {"KT", "KTorrent"}, {"LH", "LH-ABC"}, {"LP", "Lphant"}, {"LT", "libTorrent (Rasterbar)"},
    {"lt", "libTorrent (Rakshasa)"}, {"LW", "Limewire"}, {"ML", "MLDonkey"}, {"MO", "MonoTorrent"},
    {"MP", "MooPolice"}, {"MR", "Miro"}, {"MT", "MoonlightTorrent"}, {"NX", "Net Transport"}, {"OP", "Opera"},
    {"PC", "CacheLogic"}, {"PD", "Pando"}, {"qB", "qBittorrent"}, {"QD", "QQDownload"}, {"QT", "Qt4 Torrent"},
    {"RC", "RC"}, {"RT", "Retriever"}, {"SB", "Swiftbit"}, {"SD", "Xunlei"}, {"SN", "ShareNET"},
    {"SP", "BitSpirit"}, {"SS", "SwarmScope"}, {"ST", "SymTorrent"}, {"st", "SharkTorrent"}, {"SZ", "Shareaza"},
    {"S~", "Shareaza beta"}, {"TN", "Torrent.NET"}, {"TR", "Transmission"}, {"TS", "TorrentStorm"},
    {"UL", "uLeecher!"}, {"UM", "\xB5Torrent Mac"}, {"UT", "\xB5Torrent"}, {"VG", "Vagaa"}, {"ZT", "ZipTorrent"},
    {"WT", "BitLet"}, {"WY", "FireTorrent"}, {"XL", "Xunlei"}, {"XT", "XanTorrent"}, {"XX", "XTorrent"}};

const Code kOneLetter[] = {{"A", "ABC"},     {"O", "Osprey Permaseed"}, {"Q", "BTQueue"}, {"R", "Tribler"},
                           {"S", "Shadown"}, {"T", "BitTornado"},       {"U", "UPnP NAT"}};

// Whole-string comparison, first match wins. The result points at a string literal and stays
// valid; null means the code is not in the table.
const char* find_code(const Code* table, std::size_t n, std::string_view code) {
  for (std::size_t i = 0; i < n; ++i)
    if (code == table[i].code) return table[i].name;
  return nullptr;
}

}  // namespace

// Tests run from top to bottom and the first match returns, so a narrow pattern must stand above a
// broad one: "S587Plus" comes before the plain "S" test. The length check covers all the fixed
// positions below, the highest being 20.
ByteString PeerIdToClientName(std::string_view id) {
  if (id.size() < 20) return "Unknown";
  const ByteString whole(id);
  // Positions counting from 1, as the pattern table is written.
  auto at = [&](std::size_t pos, std::string_view text) { return id.substr(pos - 1, text.size()) == text; };
  auto byte = [&](std::size_t pos) { return static_cast<unsigned char>(id[pos - 1]); };
  auto range = [&](std::size_t from, std::size_t to) { return ByteString(id.substr(from - 1, to - from + 1)); };

  if (id[0] == '-' && id[1] != '-') {
    const std::string_view code = id.substr(1, 2);
    ByteString version = dotted(id.substr(3, 4));
    if (code == "BO") {
      version = at(4, "WA0C") ? "1.03" : at(4, "WA0B") ? "1.02" : "";
    } else if (code == "ML") {
      // This version already holds its dots: "-ML2.7.2-" gives "2.7.2" from five characters, where
      // dotted() would add more.
      version = range(4, 8);
    } else if (code == "G3") {
      version.clear();
    }
    const char* name = find_code(kTwoLetter, std::size(kTwoLetter), code);
    if (!name) return "Unknown (" + ByteString(code) + " " + version + ")";
    return ByteString(name) + " " + version;
  }
  const auto dashes = id.find("----");
  // One letter, three or four version characters, then the dashes: "T03I----" gives "BitTornado
  // 0.3.I".
  if (dashes == 4 || dashes == 5) {  // byte position 5 or 6, counting from 1
    const char* name = find_code(kOneLetter, std::size(kOneLetter), id.substr(0, 1));
    if (!name) return "Unknown (" + whole + ")";
    return ByteString(name) + " " + dotted(id.substr(1, dashes - 1));
  }
  if (at(1, "AZ2500BT")) return "BitTyrant";
  // Dashes separate the version parts here: "M4-3-6--" is reduced to "436" and shown as 4.3.6.
  if (at(1, "M")) return "BitTorrent " + dotted(RemoveAll(range(2, 8), "-"));
  if (at(6, "Azureus")) return "Azureus 2.0.3.2";
  if (at(1, "A310--")) return "ABC 3.1";
  if (at(1, "OP")) return "Opera " + dotted(range(3, 6));
  if (at(2, "BOW")) return "BitsOnWheels " + range(4, 6);
  if (at(1, "eX")) return "eXeem [" + range(3, 20) + "]";
  if (at(1, "martini")) return "Martini Man";
  if (at(1, "oernu")) return "BTugaXP";
  if (at(1, "BTDWV-")) return "Deadman Walking";
  if (at(1, "PRC.P---")) return "BitTorrent Plus! II";
  if (at(1, "P87.P---")) return "BitTorrent Plus!";
  if (at(1, "S587Plus")) return "BitTorrent Plus!";
  if (at(5, "btfans")) return "SimpleBT";
  if (lower(range(1, 5)) == "btuga") return "BTugaXP";
  if (at(1, "DansClient")) return "XanTorrent";
  if (at(1, "Deadman Walking-")) return "Deadman";
  if (at(1, "LIME")) return "Limewire";
  if (at(1, "Mbrst")) return "Burst " + range(6, 6) + "." + range(8, 8) + "." + range(10, 10);
  if (at(1, "turbobt")) return "TurboBT " + range(8, 12);
  if (at(1, "btpd")) return "BT Protocol Daemon " + range(5, 7);
  if (at(1, "Plus")) return "Plus! " + range(5, 5) + "." + range(6, 6) + "." + range(7, 7);
  if (at(1, "XBT")) return "XBT " + range(4, 4) + "." + range(5, 5) + "." + range(6, 6);
  // The version bytes are numbers, not digits: 0 and 65 read as "0.6.5".
  if (at(3, "RS")) return "Rufus " + num(byte(1)) + "." + num(byte(2) / 10) + "." + num(byte(2) % 10);
  // Three prefixes share this layout, with the version as numbers in bytes 5 and 6: 0 and 59 give
  // "0.59". "LORD" is tested first because it appears behind the same prefixes.
  if (at(1, "exbc") || at(1, "FUTB") || at(1, "xUTB")) {
    if (at(7, "LORD")) {
      if (byte(5) != 0) return "BitLord " + num(byte(5)) + "." + num(byte(6) % 10);
      return "BitLord 0." + num(byte(6) / 10) + num(byte(6) % 10);
    }
    const ByteString version = num(byte(5)) + "." + num(byte(6) / 10) + num(byte(6) % 10);
    if (at(1, "exbc")) return "BitComet " + version;
    if (at(1, "FUTB")) return "BitComet Mod1 " + version;
    return "BitComet Mod2 " + version;
  }
  if (at(3, "BS")) return "BitSpirit v" + num(byte(2));
  if (at(1, "346-")) return "TorrentTopia";
  if (at(1, "271-")) return "GreedBT 2.7.1";
  if (at(11, "BG")) return "BTGetit";
  if (at(1, "a00---0") || at(1, "a02---0")) return "Swarmy";
  if (at(1, "T00---0")) return "Teeweety";
  if (at(1, "10-------")) return "JVTorrent";
  // The explicit length is needed, since a view built from the literal alone would end at its
  // first NUL and be empty. With neither marker the name is empty, not "Unknown".
  if (id.substr(0, 8) == std::string_view("\0\0\0\0\0\0\0\0", 8)) {
    if (at(17, "UDP0")) return "BitComet UDP";
    if (at(15, "HTTPBT")) return "BitComet HTTP";
    return "";
  }
  if (at(1, "S")) {
    if (byte(9) == 0) return "Shad0w " + num(byte(2)) + "." + num(byte(3));
    return "Unknown (" + whole + ")";
  }
  // Recognised by a relation between bytes instead of fixed text: bytes 1 to 16 are all non-zero,
  // and bytes 17 to 20 equal bytes 16 down to 13 XOR bytes 1 to 4. With byte 16 as 5A and byte 1
  // as 0F, byte 17 must be 55.
  bool shareaza = byte(1) != 0;
  for (std::size_t i = 2; i <= 16 && shareaza; ++i) shareaza = byte(i) != 0;
  for (std::size_t k = 0; k <= 3 && shareaza; ++k) shareaza = byte(17 + k) == (byte(16 - k) ^ byte(1 + k));
  if (shareaza) return "Shareaza";
  return "Unknown (" + whole + ")";
}

}  // namespace nelvo::bt
