/*
 * Keeps what other nodes publish to this node, answers their searches from it, and reads the
 * answers to this node's own searches. Two peer tables map a file hash to its sources and its
 * requesters, while a keyword index links files and words in both directions: m_files owns the
 * files, m_keywords owns the words, and raw pointers join them. A search request goes through
 * read_query, is resolved to indexed words and leaves as finished datagrams, whose layouts
 * read_search_results and read_source_results parse on the other side. Nothing here takes a lock
 * or reads a clock; the caller passes the time in, and old entries go only when an expiry method
 * runs.
 */
#include "share/dht_store.h"

#include <algorithm>

#include "core/bytes.h"
#include "core/url.h"
#include "core/util.h"
#include "share/dht_wire.h"

namespace nelvo::share {

using overlay::Comparison;
using overlay::Criterion;
using overlay::QueryTerm;

// An entry of type other with size 2 whose file name contains this text is dropped from search
// results by read_search_results.
const char* const kProbeMarker = "nelvo-router-";

// Half the peer count, kept within 1 to 255 so that it fits the single byte it takes in an answer:
// 0 or 1 peers give 1, 90 give 45, and 600 give 300, which is cut to 255.
std::uint8_t popularity_of(std::size_t count) {
  const std::size_t p = count * 100 / 200;
  return static_cast<std::uint8_t>(std::clamp<std::size_t>(p, 1, 255));
}

// --- queries ---

bool DhtQuery::has_usable_terms() const {
  // read_query clears field_search as soon as it meets a general term, so a query mixing both
  // kinds counts as general and needs just one general term here.
  if (!field_search) {
    for (const auto& t : terms)
      if (t.type == QueryTerm::general) return true;
    return false;
  }
  for (const auto& t : terms)
    if (overlay::is_field_term(t.type)) return true;
  // Without any field term, word5 or word6 alone can carry a field search, provided it has at
  // least two bytes.
  return (word5 && word5->word.size() >= 2) || (word6 && word6->word.size() >= 2);
}

// Reads tagged conditions until fewer than three bytes remain. A size condition takes 9 bytes (tag
// and 64-bit value), value1 takes 3 and the remaining kind 5. A condition cut short ends the
// reading, and those read before it stay in force.
overlay::SearchCriteria read_conditions(std::string_view t) {
  overlay::SearchCriteria c;
  std::size_t at = 0;
  while (t.size() - at >= 3) {
    const auto tag = overlay::criterion_tag(static_cast<std::uint8_t>(t[at]));
    if (!tag) {
      // An unknown byte is stepped over singly, since its length is unknown; reading resumes at
      // the next byte that is a valid tag.
      ++at;
      continue;
    }
    if (tag->what == Criterion::size) {
      if (t.size() - at - 1 < 8) break;
      c.set_size(tag->how, core::le64_at(t, at + 1));
      at += 9;
    } else if (tag->what == Criterion::value1) {
      // No length check is needed here: the loop condition already guarantees the tag and its two
      // value bytes.
      c.value1_op = tag->how;
      c.value1 = core::le16_at(t, at + 1);
      at += 3;
    } else {
      if (t.size() - at - 1 < 4) break;
      c.set_value3(tag->how, core::le32_at(t, at + 1));
      at += 5;
    }
  }
  return c;
}

// Parses a keyword search request: media filter at byte 2, search id at bytes 3 and 4, then terms
// of type, length, 16-bit key and word. Only a request under 5 bytes gives nullopt; a malformed
// term merely ends the reading and the earlier terms are kept, so callers must still ask
// has_usable_terms.
std::optional<DhtQuery> read_query(std::string_view d) {
  if (d.size() < 5) return std::nullopt;
  DhtQuery q;
  q.media_filter = static_cast<std::uint8_t>(d[2]);
  q.search_id = core::le16_at(d, 3);
  std::size_t at = 5;
  while (d.size() - at > 2) {
    const auto type = static_cast<QueryTerm>(d[at]);
    const std::size_t c = static_cast<std::uint8_t>(d[at + 1]);
    if (type == QueryTerm::criteria) {
      // A criteria block has no key, so its length counts from the third byte, and it is the last
      // thing read: terms placed after it are ignored.
      if (c < 3 || at + 2 + c > d.size()) break;
      q.criteria = read_conditions(d.substr(at + 2, c));
      break;
    }
    if (c < 2 || c > 120 || at + 4 + c > d.size()) break;
    DhtQuery::Term term{type, core::le16_at(d, at + 2), ByteString(d.substr(at + 4, c))};
    // Advancing before the type is examined lets terms of an unknown type be skipped by their
    // length. The check above keeps the position within the datagram, so the unsigned subtraction
    // in the loop condition cannot wrap.
    at += 4 + c;
    if (overlay::is_field_term(type))
      q.terms.push_back(std::move(term));
    else if (type == QueryTerm::word_5)
      q.word5 = std::move(term);
    else if (type == QueryTerm::word_6)
      q.word6 = std::move(term);
    else if (type == QueryTerm::general) {
      q.field_search = false;
      q.terms.push_back(std::move(term));
    }
  }
  return q;
}

// --- peer tables ---

DhtPeerTable::Entry* DhtPeerTable::find(const ByteString& hash) {
  auto it = m_entries.find(hash);
  return it == m_entries.end() ? nullptr : &it->second;
}

// Call find first: a full table gives null even for a hash it already holds. New hashes are
// refused at the limit and no old one is evicted, so callers must handle null.
DhtPeerTable::Entry* DhtPeerTable::make(const ByteString& hash) {
  if (m_entries.size() >= kMaxStoreHashes) return nullptr;
  return &m_entries[hash];
}

void DhtPeerTable::expire(std::uint32_t now, std::uint32_t age) {
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    auto& e = it->second;
    // Storing a peer renews the entry's time too, so an entry this old holds no fresher peer and
    // can go whole.
    if (now - e.time > age) {
      it = m_entries.erase(it);
      continue;
    }
    // A live entry can still hold peers that have not renewed themselves; they go one by one, and
    // the entry follows when none is left, so no empty entry survives a sweep.
    e.peers.remove_if([&](const DhtSource& s) { return now - s.time > age; });
    if (e.peers.empty())
      it = m_entries.erase(it);
    else
      ++it;
  }
}

// --- store ---

DhtStore::~DhtStore() = default;

// Keeps one source per IPv4 address: a second publication from the same address replaces the data
// of the first. The popularity returned is counted before a new source is added, so the 91st
// source of a hash is told 45, from the 90 before it. The first source gets 1, also when the table
// is full and nothing was stored.
std::uint8_t DhtStore::store_source(const ByteString& hash, std::string_view data, std::uint32_t ipv4,
                                    std::uint32_t now) {
  if (auto* e = m_sources.find(hash)) {
    e->time = now;
    const std::uint8_t popularity = popularity_of(e->peers.size());
    for (auto it = e->peers.begin(); it != e->peers.end(); ++it) {
      if (it->ipv4 != ipv4) continue;
      it->time = now;
      it->data = ByteString(data);
      // Renewed sources move to the front, which keeps the list in order of last publication. The
      // full list can therefore drop its back entry as the stalest, and find_sources_answer lists
      // the freshest first.
      e->peers.splice(e->peers.begin(), e->peers, it);
      return popularity;
    }
    if (e->peers.size() >= kMaxSourcesPerHash) e->peers.pop_back();
    e->peers.push_front({ipv4, ByteString(data), now});
    return popularity;
  }
  if (auto* e = m_sources.make(hash)) {
    e->time = now;
    e->peers.push_front({ipv4, ByteString(data), now});
  }
  return 1;
}

// Registers the sender as a requester of the hash and returns a datagram listing the others, or an
// empty string when there are none, as on the first request for a hash.
ByteString DhtStore::record_requester(const ByteString& hash, std::uint16_t port, std::uint32_t ipv4,
                                      std::uint32_t now) {
  ByteString port_bytes;
  core::put_le16(port_bytes, port);
  auto* e = m_requesters.find(hash);
  if (!e) {
    if (auto* made = m_requesters.make(hash)) {
      made->time = now;
      made->peers.push_front({ipv4, port_bytes, now});
    }
    return {};
  }
  e->time = now;
  ByteString out;
  out.push_back(static_cast<char>(kFramePlain));
  out.push_back(static_cast<char>(dht_requesters_res));
  out += hash;
  out.push_back(static_cast<char>(popularity_of(e->peers.size())));
  // Placeholder for the entry count. It sits at offset 23, after two frame bytes, the 20-byte hash
  // and the popularity byte, and is filled in once the entries are written.
  out.push_back(0);
  std::size_t count = 0;
  bool listed = false;
  for (const auto& r : e->peers) {
    if (r.ipv4 == ipv4) {
      listed = true;
      continue;
    }
    // Each entry adds 7 bytes (address, length 2, port) to the 24-byte head. At 717 bytes one more
    // is still added, giving 724 bytes and 100 entries as the most. The loop goes on instead of
    // breaking because the sender may stand further back; missing it would register it twice.
    if (out.size() > 723 || count == 255) continue;
    put_ipv4(out, r.ipv4);
    out.push_back(2);
    out += r.data;
    ++count;
  }
  if (!listed) {
    if (e->peers.size() >= kMaxRequestersPerHash) e->peers.pop_back();
    e->peers.push_front({ipv4, port_bytes, now});
  } else {
    for (auto it = e->peers.begin(); it != e->peers.end(); ++it)
      if (it->ipv4 == ipv4) {
        it->time = now;
        it->data = port_bytes;
        break;
      }
  }
  if (count == 0) return {};
  out[23] = static_cast<char>(count);
  return out;
}

// Lists sources from the front of the list until the next one would pass the limit. Empty means
// there is nothing to send. A limit of 0 yields nothing here, whereas in answer_keyword_search 0
// means no limit.
ByteString DhtStore::find_sources_answer(const ByteString& hash, std::size_t limit) const {
  // The table's find is not const; the cast only allows the lookup, and nothing is changed through
  // it.
  auto* self = const_cast<DhtStore*>(this);
  auto* e = self->m_sources.find(hash);
  if (!e || e->peers.empty()) return {};
  ByteString out;
  out.push_back(static_cast<char>(kFramePlain));
  out.push_back(static_cast<char>(dht_find_sources_res));
  out += hash;
  out.push_back(static_cast<char>(popularity_of(e->peers.size())));
  out.push_back(0);
  std::size_t count = 0;
  for (const auto& s : e->peers) {
    // The 5 bytes are the address and the length byte in front of the source's data.
    if (out.size() + 5 + s.data.size() > limit || count == 255) break;
    put_ipv4(out, s.ipv4);
    out.push_back(static_cast<char>(s.data.size()));
    out += s.data;
    ++count;
  }
  if (count == 0) return {};
  out[23] = static_cast<char>(count);
  return out;
}

std::size_t DhtStore::source_count(const ByteString& hash) {
  auto* e = m_sources.find(hash);
  return e ? e->peers.size() : 0;
}

std::uint16_t DhtStore::publisher_count(const ByteString& hash) const {
  auto it = m_files.find(hash);
  return it == m_files.end() ? 0 : it->second->publishers;
}

// Different words can share a 16-bit key, so the key only narrows the search and the word itself
// decides.
DhtStore::Keyword* DhtStore::find_keyword(std::uint16_t key, const ByteString& word) const {
  auto [a, b] = m_keywords.equal_range(key);
  for (; a != b; ++a)
    if (a->second->word == word) return a->second.get();
  return nullptr;
}

// Stores one published file: hash, length L of the word block, the block from offset 22, then
// category, size, two 32-bit values and a tail of at least 4 bytes. False means the entry is
// malformed or has no usable word. True does not prove it was stored, as a full table also gives
// true.
bool DhtStore::store_keyword_entry(std::string_view e, std::uint32_t ipv4, std::uint16_t port, std::uint32_t now) {
  if (e.size() < 22) return false;
  const ByteString hash(e.substr(0, 20));
  if (auto it = m_files.find(hash); it != m_files.end()) {
    auto& f = *it->second;
    f.time = now;
    // Only a change from the last publisher's address counts, so a node that republishes alone
    // does not raise the number. A known file keeps its first words, size and tail; just the time,
    // address, port and count are updated.
    if (f.ipv4 != ipv4) {
      f.ipv4 = ipv4;
      if (f.publishers < 100) ++f.publishers;
    }
    f.port = port;
    return true;
  }
  if (m_files.size() >= kMaxStoreHashes) return true;
  const std::size_t L = core::le16_at(e, 20);
  if (L > 400 || e.size() < L + 43) return false;
  const auto category = static_cast<std::uint8_t>(e[22 + L]);
  const std::uint64_t size = core::le64_at(e, 23 + L);
  if (!is_dht_category(category) || size == 0) return false;

  struct Field {
    std::uint8_t type;
    std::uint16_t key;
    ByteString word;
  };
  std::vector<Field> fields;
  const std::string_view block = e.substr(22, L);
  std::size_t at = 0;
  while (fields.size() < 20 && block.size() - at >= 4) {
    const auto type = static_cast<std::uint8_t>(block[at]);
    const std::size_t b = static_cast<std::uint8_t>(block[at + 3]);
    if (!overlay::is_keyword_field(type)) break;
    if (b < 2 || at + 4 + b > block.size()) break;
    // A word over 120 bytes is left out but still stepped over, so the words behind it are read.
    // read_query accepts no longer word, so it could not be searched for anyway.
    if (b <= 120) fields.push_back({type, core::le16_at(block, at + 1), ByteString(block.substr(at + 4, b))});
    at += 4 + b;
  }
  if (fields.empty()) return false;

  auto f = std::make_unique<FileEntry>();
  f->hash = hash;
  f->category = category;
  f->size = size;
  f->value1 = core::le32_at(e, 31 + L);
  f->value2 = core::le32_at(e, 35 + L);
  f->ipv4 = ipv4;
  f->port = port;
  f->time = now;
  f->tail = ByteString(e.substr(39 + L));
  for (auto& fld : fields) {
    Keyword* k = find_keyword(fld.key, fld.word);
    if (!k) {
      auto made = std::make_unique<Keyword>();
      made->word = fld.word;
      made->key = fld.key;
      k = made.get();
      m_keywords.emplace(fld.key, std::move(made));
    }
    // A word can occur in two fields of one file, for example title and artist. The file is then
    // already at the front of the word's list, so comparing the front is enough to list it once,
    // while both links are kept for searches by field.
    if (k->files.empty() || k->files.front() != f.get()) k->files.push_front(f.get());
    f->links.push_back({k, fld.type});
  }
  m_files.emplace(hash, std::move(f));
  return true;
}

// Drops files not republished within kSourceAge, along with words no file uses any more. The file
// must leave every word's list before it is erased, or those lists would keep a pointer to freed
// memory.
void DhtStore::expire_keyword_index(std::uint32_t now) {
  for (auto it = m_files.begin(); it != m_files.end();) {
    auto& f = *it->second;
    if (now - f.time > kSourceAge) {
      // remove_file tolerates links cleared on the way
      for (auto& link : f.links) {
        if (!link.keyword) continue;
        Keyword* k = link.keyword;
        k->files.remove(&f);
        if (k->files.empty()) {
          // The word is about to be freed. Other links of this file may point to it through
          // another field, so they are cleared first; otherwise a later turn of the loop would use
          // the freed word.
          for (auto& other : f.links)
            if (&other != &link && other.keyword == k) other.keyword = nullptr;
          auto [a, b] = m_keywords.equal_range(k->key);
          for (; a != b; ++a)
            if (a->second.get() == k) {
              m_keywords.erase(a);
              break;
            }
        }
        link.keyword = nullptr;
      }
      it = m_files.erase(it);
      continue;
    }
    // Pulls the count down at each sweep, so a file at 100 falls to 30 and must be published from
    // changing addresses to climb again.
    if (f.publishers > 30) f.publishers = 30;
    ++it;
  }
}

// Tests one file against the whole query; all its words must match. A general search accepts a
// word in any field and ignores the criteria, while a field search applies the criteria and wants
// each word in its own field.
bool DhtStore::entry_matches(const FileEntry& f, const DhtQuery& q,
                             const std::vector<std::pair<Keyword*, QueryTerm>>& resolved) const {
  if (is_dht_category(q.media_filter) && f.category != q.media_filter) return false;
  auto linked = [&](Keyword* k, int field) {
    for (const auto& l : f.links)
      if (l.keyword == k && (field == 0 || l.field == field)) return true;
    return false;
  };
  if (!q.field_search) {
    for (const auto& [k, type] : resolved)
      if (!linked(k, 0)) return false;
    return true;
  }
  const auto& c = q.criteria;
  if (!overlay::meets<std::uint64_t>(c.size_op, f.size, c.size, c.size_low, c.size_high)) return false;
  if (c.value1_op != Comparison::none) {
    // Zero is treated as unknown: a file without the value fails any condition on it, even one
    // that zero would satisfy.
    if (f.value1 == 0) return false;
    if (!overlay::meets<std::uint32_t>(c.value1_op, f.value1, c.value1, c.value1, c.value1)) return false;
  }
  if (c.value3_op != Comparison::none) {
    if (f.value2 == 0) return false;
    if (!overlay::meets<std::uint32_t>(c.value3_op, f.value2, c.value3, c.value3_low, c.value3_high)) return false;
  }
  for (const auto& [k, type] : resolved)
    if (!linked(k, overlay::published_field(type))) return false;
  return true;
}

// Builds the answer datagrams for a keyword search. With a limit it gives at most one datagram of
// that size; with 0 it gives as many as needed, up to kMaxSearchResults records. The result is
// empty when the query is unusable or nothing matches.
std::vector<ByteString> DhtStore::answer_keyword_search(std::string_view request, std::size_t limit,
                                                        const std::function<void()>& pause) {
  std::vector<ByteString> out;
  auto q = read_query(request);
  if (!q || !q->has_usable_terms()) return out;
  std::vector<std::pair<Keyword*, QueryTerm>> resolved;
  auto resolve = [&](const DhtQuery::Term& t) {
    Keyword* k = find_keyword(t.key, t.word);
    resolved.emplace_back(k, t.type);
    return k != nullptr;
  };
  for (const auto& t : q->terms) {
    if (q->field_search ? overlay::is_field_term(t.type) : t.type == QueryTerm::general) {
      // Every word must match, so one word missing from the index already rules out all files.
      if (!resolve(t)) return out;
    }
  }
  if (q->field_search) {
    if (q->word5 && q->word5->word.size() >= 2 && !resolve(*q->word5)) return out;
    if (q->word6 && q->word6->word.size() >= 2 && !resolve(*q->word6)) return out;
  }
  if (resolved.empty()) return out;
  // Any match must be in the list of each word, so walking the shortest is enough: with lists of
  // 5000 and 12 files, 12 are looked at.
  Keyword* rarest = resolved.front().first;
  for (const auto& [k, type] : resolved)
    if (k->files.size() < rarest->files.size()) rarest = k;
  // For a single general word without a category filter, being in the word's list is already the
  // match, so the test is skipped.
  const bool test = q->field_search || is_dht_category(q->media_filter) || resolved.size() > 1;

  auto head = [&] {
    ByteString d;
    d.push_back(static_cast<char>(kFramePlain));
    d.push_back(static_cast<char>(dht_keyword_search_res));
    core::put_le16(d, q->search_id);
    return d;
  };
  const std::size_t max_plain = limit ? limit : kMaxDatagram;
  ByteString d = head();
  bool has_result = false;
  std::size_t sent = 0, walked = 0;
  for (FileEntry* f : rarest->files) {
    if (sent >= kMaxSearchResults) break;
    // The callback runs while the file list is being walked, so it must not store or expire
    // keyword entries.
    if (++walked % 100 == 0 && pause) pause();
    if (test && !entry_matches(*f, *q, resolved)) continue;
    ByteString rec = f->hash;
    rec.push_back(static_cast<char>(f->category));
    core::put_le64(rec, f->size);
    core::put_le32(rec, f->value1);
    core::put_le32(rec, f->value2);
    put_ipv4(rec, f->ipv4);
    core::put_le16(rec, f->port);
    // The 3 extra bytes are the availability field appended below: length 1, its type and the
    // publisher count.
    core::put_le16(rec, static_cast<std::uint16_t>(f->tail.size() + 3));
    rec += f->tail;
    rec.push_back(1);
    rec.push_back(static_cast<char>(tail_field_byte(DhtTailField::availability)));
    rec.push_back(static_cast<char>(f->publishers & 0xFF));
    if (4 + rec.size() > max_plain) continue;  // a record that can never fit one datagram
    if (d.size() + rec.size() > max_plain) {
      // With a limit the answer ends at the first record that does not fit; without one the full
      // datagram is put away and a new one begun.
      if (limit) break;
      out.push_back(std::move(d));
      d = head();
      has_result = false;
    }
    d += rec;
    has_result = true;
    ++sent;
    if (!limit && d.size() > 9000) {
      out.push_back(std::move(d));
      d = head();
      has_result = false;
    }
  }
  if (has_result) out.push_back(std::move(d));
  return out;
}

// --- own searches ---

ByteString dht_nick(std::uint32_t random) {
  static const char* digits = "0123456789abcdef";
  ByteString n = "dht";
  for (int i = 3; i >= 0; --i) n.push_back(digits[(random >> (i * 4)) & 0xF]);
  return n + "@????";
}

namespace {

ByteString extension_of(const ByteString& name) {
  const auto dot = name.rfind('.');
  if (dot == ByteString::npos) return {};
  // The dot stays in the result and only the last one counts: Song.MP3 gives .mp3, a.tar.gz gives
  // .gz.
  ByteString ext = name.substr(dot);
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext;
}

}  // namespace

// Turns one answer datagram into results, dropping those the filters reject. Each record has 45
// fixed bytes, the last two giving the length of its tail. A record cut short ends the reading,
// while a damaged tail only loses its remaining fields.
std::vector<DhtSearchResult> read_search_results(std::string_view d, overlay::MediaType wanted_media,
                                                 const ResultFilters& filters) {
  std::vector<DhtSearchResult> results;
  if (d.size() < 4) return results;
  const std::uint16_t search_id = core::le16_at(d, 2);
  std::size_t at = 4;
  while (d.size() - at > 40) {
    if (d.size() - at < 45) break;
    const std::size_t T = core::le16_at(d, at + 43);
    if (at + 45 + T > d.size()) break;
    DhtSearchResult r;
    r.search_id = search_id;
    r.hash = ByteString(d.substr(at, 20));
    r.key = core::tutil::hash_sum16(r.hash);
    const auto category = static_cast<std::uint8_t>(d[at + 20]);
    r.size = core::le64_at(d, at + 21);
    r.value1 = core::le32_at(d, at + 29);
    r.value2 = core::le32_at(d, at + 33);
    r.publisher_ipv4 = get_ipv4(d, at + 37);
    r.publisher_port = core::le16_at(d, at + 41);
    const std::string_view tail = d.substr(at + 45, T);
    // The position moves on before any filter runs, so each continue below skips just this record.
    at += 45 + T;
    std::size_t p = 0;
    while (tail.size() - p >= 2) {
      const std::size_t n = static_cast<std::uint8_t>(tail[p]);
      const auto type = static_cast<std::uint8_t>(tail[p + 1]);
      if (p + 2 + n > tail.size()) break;
      const std::string_view v = tail.substr(p + 2, n);
      p += 2 + n;
      switch (static_cast<DhtTailField>(type)) {
        case DhtTailField::availability:
          if (n >= 1) r.availability = static_cast<std::uint8_t>(v[0]);
          break;
        case DhtTailField::title: r.title = ByteString(v); break;
        case DhtTailField::artist: r.artist = ByteString(v); break;
        case DhtTailField::album: r.album = ByteString(v); break;
        case DhtTailField::category: r.category = ByteString(v); break;
        case DhtTailField::language: r.language = ByteString(v); break;
        case DhtTailField::year: r.year = ByteString(v); break;
        case DhtTailField::media_value:
          if (n >= 4) {
            std::uint32_t value = core::le32_at(v, 0);
            // Accepts both byte orders for values up to 65535. Bytes D0 07 00 00 read
            // little-endian as 2000; 00 00 07 D0 starts with two zero bytes, so it is read
            // big-endian, also 2000.
            if (v[0] == 0 && v[1] == 0)
              value = core::be32_at(v, 0);
            r.typed_value7 = value;
          }
          break;
        case DhtTailField::comments: r.comments = ByteString(v); break;
        case DhtTailField::url: r.url = ByteString(v); break;
        case DhtTailField::file_name: r.file_name = ByteString(v); break;
        case DhtTailField::extra_text: r.extra_text = ByteString(v); break;
        default: break;
      }
    }
    r.media_type = overlay::media_type_of(core::tutil::category_to_media_type(category));
    r.dht_category = core::tutil::media_type_to_dht_category(overlay::media_byte(r.media_type));
    r.nick = dht_nick(filters.random ? filters.random() : 0);
    if (filters.is_blocked && filters.is_blocked(r.publisher_ipv4)) continue;
    // Magnet records are recognised by this exact name and two zero values. This must come before
    // the check that drops names containing smplayer. The continue at its end also bypasses the
    // other filters below, so a magnet is returned whatever media type was wanted.
    if (r.value1 == 0 && r.value2 == 0 && r.file_name == "smplayer.magnet") {
      ByteString trackers;
      std::size_t start = 0;
      for (std::size_t i = 0; i < r.comments.size(); ++i)
        if (r.comments[i] == '\0') {
          trackers += "&tr=" + r.comments.substr(start, i - start);
          start = i + 1;
        }
      r.magnet = "magnet:?xt=urn:btih:" + core::tutil::bytes_to_hex(r.hash) + "&dn=" +
                 core::turl::encode(r.title) + trackers + "&sm=" +
                 std::to_string(overlay::media_byte(r.media_type));
      r.value1 = r.typed_value7;
      r.value2 = 0;
      r.typed_value7 = 0;
      r.publisher_ipv4 = 0;
      r.publisher_port = 0;
      r.artist.clear();
      r.album.clear();
      r.extra_text.clear();
      r.file_name = r.title + ".torrent";
      r.is_magnet = true;
      results.push_back(std::move(r));
      continue;
    }
    const ByteString ext = extension_of(r.file_name);
    // The category the record claims must agree with the one its file extension gives.
    if (filters.file_category && filters.file_category(ext) != overlay::media_byte(r.media_type)) continue;
    if (r.media_type == overlay::MediaType::other && r.size == 2 && r.file_name.find(kProbeMarker) != ByteString::npos) continue;
    if (r.file_name.find("smplayer") != ByteString::npos) continue;
    if (ext == ".wmv" && r.size < 1048576) continue;
    if (r.media_type == overlay::MediaType::archive && r.size >= 10240222 && r.size <= 10339630) continue;
    // A search for any type drops archives and other files under 1024 bytes; a search for one type
    // checks only that the type is equal.
    if (wanted_media == overlay::MediaType::search_any) {
      if ((r.media_type == overlay::MediaType::archive || r.media_type == overlay::MediaType::other) && r.size < 1024) continue;
    } else if (r.media_type != wanted_media) {
      continue;
    }
    results.push_back(std::move(r));
  }
  return results;
}

// Reads the entries behind the 24-byte head that find_sources_answer writes. The count byte is not
// consulted: reading goes on until the data ends or an entry is malformed, and sources found
// before that are kept.
std::vector<DhtFoundSource> read_source_results(std::string_view d,
                                                const std::function<bool(std::uint32_t)>& is_blocked) {
  std::vector<DhtFoundSource> out;
  std::size_t at = 24;
  // The first comparison guards the subtraction, which would wrap for a datagram shorter than the
  // head.
  while (d.size() >= at && d.size() - at >= 7) {
    const std::uint32_t publisher = get_ipv4(d, at);
    const std::size_t e = static_cast<std::uint8_t>(d[at + 4]);
    if (e < 6 || at + 5 + e > d.size()) break;
    const std::string_view data = d.substr(at + 5, e);
    at += 5 + e;
    if (is_blocked && is_blocked(publisher)) continue;
    DhtFoundSource s;
    s.publisher_ipv4 = publisher;
    s.local_ipv4 = get_ipv4(data, 0);
    s.port = core::le16_at(data, 4);
    // The first 6 bytes are the local address and port. Router records are taken only when at
    // least 6 more follow, so with 8 bytes the last 2 are ignored.
    if (e >= 12) s.router_records = ByteString(data.substr(6));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace nelvo::share
