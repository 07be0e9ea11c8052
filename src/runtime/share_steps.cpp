#include "runtime/share_steps.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/util.h"
#include "fs/file_process.h"
#include "fs/fs.h"
#include "overlay/kzar.h"
#include "overlay/session.h"
#include "overlay/share_transfer.h"
#include "overlay/tprotocol.h"
#include "platform/locked_file.h"
#include "progress/transfer.h"
#include "runtime/share_file.h"
#include "uid/uid.h"

namespace nelvo::runtime {

namespace st = overlay::share_transfer;

namespace {

// The session an offer went or came under, as the worker and the tiles use
// it: its id, and its head with the user's uid first and the contact's last.
class OfferSession final : public nelvo::fs::ShareSession {
 public:
  OfferSession(ByteString id, ByteString head) : m_id(std::move(id)), m_head(std::move(head)) {}
  ByteString Id() const override { return m_id; }
  ByteString AsText() const override { return m_head; }

 private:
  ByteString m_id, m_head;
};

}  // namespace

struct ShareSteps::Transfer {
  // offered: sent (or shown) and waiting for the other side (the reader) or
  // the person (the receiver); running: bytes move; whole and failed: over.
  enum class Stage { offered, running, whole, failed };
  bool receive = false;
  ByteString id;
  std::uint32_t thread_id = 0;
  std::int64_t item = 0;
  ByteString contact;
  ByteString head;
  ByteString name;
  std::int64_t size = 0;
  std::int64_t moved = 0;  // bytes written (receive) or sent (send)
  Stage stage = Stage::offered;
  std::uint64_t heard = 0;  // ticks of the last word from the contact
  bool peer_paused = false;
  // Receive: what was asked (the first read went with the person's
  // Receive), and when the open reads were last asked again.
  st::Asks asks;
  bool asking = false;
  std::uint64_t reasked = 0;
  // Send: the reads that came while paused, answered in order on the
  // resume.
  std::deque<std::pair<std::uint32_t, std::uint32_t>> waiting;
  std::unique_ptr<IncomingFile> file;
  std::unique_ptr<platform::LockedFile> source;
};

ShareSteps::ShareSteps(uid::tuid& store, overlay::tprotocol& protocol, progress::TTransferWindow& window)
    : m_store(store), m_protocol(protocol), m_window(window), m_timer(kTickMs, [this] { tick(); }) {
  m_protocol.on_share_request = [this](overlay::TYOXNetworkSession* s, const ByteString& text, std::int64_t n) {
    if (s != nullptr) on_request(s, text, n);
  };
  m_protocol.on_share_read = [this](overlay::TYOXNetworkSession* s, std::uint32_t offset, std::uint32_t length) {
    if (s != nullptr) on_read(s, offset, length);
  };
  m_protocol.on_share_write = [this](overlay::TYOXNetworkSession* s, std::uint32_t offset, std::uint32_t length,
                                     std::uint32_t size, const ByteString& data) {
    if (s != nullptr) on_write(s, offset, length, size, data);
  };
  m_protocol.on_share_done = [this](overlay::TYOXNetworkSession* s, const ByteString& text) {
    if (s != nullptr) on_done(s, text);
  };
  m_protocol.on_share_pause = [this](overlay::TYOXNetworkSession* s, const ByteString& text) {
    if (s != nullptr) on_pause(s, text);
  };
  m_protocol.on_share_cancel = [this](overlay::TYOXNetworkSession* s, const ByteString& text) {
    if (s != nullptr) on_cancel(s, text);
  };
  m_timer.set_enabled(true);
}

ShareSteps::~ShareSteps() {
  m_timer.set_enabled(false);
  // Only while the hub that holds the protocol is still there (a test's
  // hub may go first).
  if (overlay::g_kzar != nullptr && &overlay::g_kzar->protocol() == &m_protocol) {
    m_protocol.on_share_request = nullptr;
    m_protocol.on_share_read = nullptr;
    m_protocol.on_share_write = nullptr;
    m_protocol.on_share_done = nullptr;
    m_protocol.on_share_pause = nullptr;
    m_protocol.on_share_cancel = nullptr;
  }
  // Nobody answers for them any more: they end (their tiles say cancel to
  // the contacts), and what a receive wrote goes with its file.
  for (auto& [id, t] : m_transfers) {
    nelvo::fs::TFileProcess* p = process_of(*t);
    if (p != nullptr && t->stage != Transfer::Stage::whole) p->Cancel();
  }
  m_transfers.clear();
}

void ShareSteps::write_log(const ByteString& line) const {
  if (log)
    log(line);
  else
    std::fprintf(stderr, "share: %s\n", line.c_str());
}

nelvo::fs::TFileProcess* ShareSteps::process_of(const Transfer& t) const { return m_window.ProcessByTag(t.thread_id); }

ShareSteps::Transfer* ShareSteps::find(const ByteString& session_id, const overlay::TYOXNetworkSession* s,
                                       bool receive) {
  const auto it = m_transfers.find(session_id);
  if (it == m_transfers.end() || it->second->receive != receive) return nullptr;
  Transfer& t = *it->second;
  // Whoever else names the session (its id is no secret from the routers)
  // speaks for nothing here.
  if (s->uid_b != t.contact) {
    write_log("a share text for a session of " + t.contact + " came from " + s->uid_b + ": dropped");
    return nullptr;
  }
  return &t;
}

void ShareSteps::send(const Transfer& t, const ByteString& verb) {
  m_store.send_to_contact(t.contact, "share|" + t.head + "|" + verb);
}

// ---- the timer ------------------------------------------------------------------------------

void ShareSteps::tick() {
  const std::uint64_t now = core::ticks();
  // A share's worker that stands on a file item it has not offered yet.
  const std::vector<nelvo::fs::TFileProcess*> processes = m_window.Processes;
  for (nelvo::fs::TFileProcess* p : processes) {
    if (p->Operation() != nelvo::fs::TYOXProcessType::ptShare) continue;
    const nelvo::fs::FileProcessState& s = p->Shared();
    // While an item waits the worker stays one before it (index) and names
    // it as the item it works on (current).
    if (s.scanning || s.cancelled || s.current < 0 || s.index + 1 != s.current) continue;
    const nelvo::fs::TAdapterFileInfo item = p->ItemAt(s.current);
    if (item.is_folder) continue;
    const bool offered = std::any_of(m_transfers.begin(), m_transfers.end(), [&](const auto& e) {
      return !e.second->receive && e.second->thread_id == p->ThreadID() && e.second->item == s.current;
    });
    if (!offered) offer(*p, s.current, item);
  }

  for (auto it = m_transfers.begin(); it != m_transfers.end();) {
    Transfer& t = *it->second;
    nelvo::fs::TFileProcess* p = process_of(t);
    if (p == nullptr) {
      // The operation is over (finished, skipped or cancelled): what was
      // not whole goes with its file.
      it = m_transfers.erase(it);
      continue;
    }
    ++it;
    if (p->Shared().cancelled) {
      t.file.reset();
      t.source.reset();
      if (t.stage != Transfer::Stage::whole) t.stage = Transfer::Stage::failed;
      continue;
    }
    if (t.receive && t.stage == Transfer::Stage::offered && !p->Shared().destination_root.empty()) {
      // Accepted: the chooser's Receive sent the first read.
      t.stage = Transfer::Stage::running;
      t.heard = now;
      start_asking(t);
    }
    if (t.stage != Transfer::Stage::running) continue;
    if (p->Shared().paused) {
      t.heard = now;
      continue;
    }
    if (t.receive) ask_more(t);  // after the person's pause, say
    if (!t.receive && !t.waiting.empty()) {
      t.heard = now;
      while (!t.waiting.empty() && t.stage == Transfer::Stage::running) {
        const auto [offset, length] = t.waiting.front();
        t.waiting.pop_front();
        answer(t, *p, offset, length);
      }
      if (t.stage != Transfer::Stage::running) continue;
    }
    if (t.peer_paused) {
      t.heard = now;
      continue;
    }
    if (t.receive && !t.asks.open.empty() && now - t.heard >= kAskAgainMs && now - t.reasked >= kAskAgainMs) {
      // Nothing came for a while: a read or its write may be lost (a
      // sender that kept only its last read while paused, a router gone).
      // Each open range is asked again, once every kAskAgainMs while the
      // silence lasts; a copy that comes twice is dropped.
      t.reasked = now;
      for (const auto& [offset, length] : t.asks.open) send(t, st::read_text(offset, length));
    }
    if (now - t.heard >= kSilenceMs)
      fail(t, t.receive ? "The contact stopped sending the file" : "The contact stopped asking for the file");
  }
}

// ---- sending --------------------------------------------------------------------------------

void ShareSteps::offer(nelvo::fs::TFileProcess& p, std::int64_t index, const nelvo::fs::TAdapterFileInfo& item) {
  auto owned = std::make_unique<Transfer>();
  Transfer& t = *owned;
  overlay::TYOXNetworkSession session;
  session.uid_a = wide_to_utf8(m_store.alias);
  session.uid_b = wide_to_utf8(p.Shared().contact);
  t.id = session.id;
  t.head = session.AsText();
  t.thread_id = p.ThreadID();
  t.item = index;
  t.contact = session.uid_b;
  t.name = wide_to_utf8(core::tutil::extract_file_name(item.path));
  t.size = std::max<std::int64_t>(0, item.size);
  // The tile's pause and cancel, and the worker's last word, go under the
  // session of the file on its way.
  p.Session = std::make_shared<OfferSession>(t.id, t.head);
  m_transfers.emplace(t.id, std::move(owned));
  if (dynamic_cast<nelvo::fs::tfs*>(item.adapter) == nullptr) return fail(t, "Only files of this computer can be shared");
  if (!st::is_plain_name(t.name)) return fail(t, "The file's name cannot be sent: " + t.name);
  auto source = platform::LockedFile::open(wide_to_utf8(item.path), platform::FileAccess::Read,
                                           platform::FileShare::ReadWrite);
  if (!source) return fail(t, "The file cannot be read: " + source.error().message);
  t.source = std::move(*source);
  send(t, st::request_text(t.size, t.name));
}

void ShareSteps::on_read(overlay::TYOXNetworkSession* s, std::uint32_t offset, std::uint32_t length) {
  Transfer* t = find(s->id, s, false);
  if (t == nullptr || t->stage == Transfer::Stage::whole || t->stage == Transfer::Stage::failed) return;
  nelvo::fs::TFileProcess* p = process_of(*t);
  if (p == nullptr) return;
  t->stage = Transfer::Stage::running;
  t->heard = core::ticks();
  answer(*t, *p, offset, length);
}

void ShareSteps::answer(Transfer& t, nelvo::fs::TFileProcess& p, std::uint32_t offset, std::uint32_t length) {
  if (p.Shared().paused) {
    // Answered when the person goes on, in the order they came.
    if (t.waiting.size() >= kMaxWaitingReads) return fail(t, "The contact asked for too many parts at once");
    t.waiting.emplace_back(offset, length);
    return;
  }
  const st::ReadCheck r = st::check_read(t.moved, t.size, offset, length);
  if (!r.ok) return fail(t, r.why);
  if (r.length == 0) {
    // Asked at the end: nothing more (a 0-byte file ends here).
    send(t, st::done_text(t.size));
    t.stage = Transfer::Stage::whole;
    t.source.reset();
    p.SetTransferred(t.item, t.size);
    p.EndTransfer(t.item);
    return;
  }
  ByteString bytes(r.length, '\0');
  const auto got = t.source ? t.source->read_at(bytes.data(), bytes.size(), r.offset)
                            : std::expected<std::size_t, platform::Error>(std::size_t{0});
  if (!got) return fail(t, "The file cannot be read: " + got.error().message);
  if (*got != bytes.size()) return fail(t, "The file became shorter while it was sent");
  send(t, st::write_text(r.offset, bytes, t.size));
  t.moved = std::max(t.moved, r.offset + r.length);
  p.SetTransferred(t.item, t.moved);
  if (t.moved == t.size) {
    send(t, st::done_text(t.size));
    t.stage = Transfer::Stage::whole;
    t.source.reset();
  }
}

// ---- receiving ------------------------------------------------------------------------------

void ShareSteps::on_request(overlay::TYOXNetworkSession* s, const ByteString& name, std::int64_t size) {
  if (!m_store.profile_signed_in()) return;
  const ByteString peer = s->uid_b;
  const WideString pin = utf8_to_wide(peer);
  // Only a contact the user accepted may offer a file.
  if (peer == wide_to_utf8(m_store.alias) || !m_store.contact_exists(pin) ||
      uid::variant_to_int(m_store.contact_value(pin, "auth")) != 2) {
    write_log("an offer from " + peer + ", who is no accepted contact: dropped");
    return;
  }
  if (m_transfers.contains(s->id)) return;  // the same offer again (through a second router)
  // A refused offer makes nothing (no operation, no tile, no worker): the
  // sender hears "cancel" under its own head.
  auto refuse = [&](const ByteString& why) {
    m_store.send_to_contact(peer, "share|" + s->AsText() + "|cancel|true");
    write_log("an offer from " + peer + " refused: " + why);
  };
  if (!st::is_plain_name(name)) return refuse("a name that is no plain file name");
  if (size < 0) return refuse("a file of no size");
  // Every offer whose tile is still listed counts, whether it waits, runs
  // or ended in an error the person has not skipped yet: a contact cannot
  // pile up tiles and workers by offers that fail.
  const std::size_t listed = static_cast<std::size_t>(std::count_if(
      m_transfers.begin(), m_transfers.end(), [this](const auto& e) { return e.second->receive && process_of(*e.second) != nullptr; }));
  if (listed >= kMaxListedOffers) return refuse(std::to_string(listed) + " offers listed already");
  nelvo::fs::TAdapterFileInfo item;
  item.path = utf8_to_wide(name);
  item.size = size;
  item.counted = true;
  item.adapter = nelvo::fs::g_fs;
  nelvo::fs::TFileProcess* p = progress::StartFileProcess(m_window, nelvo::fs::TYOXProcessType::ptReceive, {item}, item.size, u"", 0);
  auto owned = std::make_unique<Transfer>();
  Transfer& t = *owned;
  t.receive = true;
  t.id = s->id;
  t.head = s->AsText();
  t.thread_id = p->ThreadID();
  t.contact = peer;
  t.name = name;
  t.size = item.size;
  p->Session = std::make_shared<OfferSession>(t.id, t.head);
  p->Shared().contact = pin;
  m_transfers.emplace(t.id, std::move(owned));
  // The tile offers Accept and Cancel, both naming the session.
  if (progress::TVisualProcess* tile = m_window.TileByTag(p->ThreadID())) {
    tile->Outer->set_height(tile->Inner->height() + 48);
    float left = tile->Outer->width();
    for (auto [b, colour] : {std::pair{tile->CancelChoiceButton, u"gray"}, std::pair{tile->AcceptButton, u"green"}}) {
      b->set_tag(p->ThreadID());
      b->KeyText = utf8_to_wide(t.id);
      b->SetColor(colour);
      b->set_visible(true);
      left -= b->width() + 8;
      b->set_position(left, tile->Outer->height() - b->height() - 8);
    }
    progress::LayoutProcessTiles(m_window);
    progress::LayoutTransferWindow(m_window);
  }
}

void ShareSteps::on_write(overlay::TYOXNetworkSession* s, std::uint32_t offset, std::uint32_t length,
                          std::uint32_t size, const ByteString& data) {
  Transfer* t = find(s->id, s, true);
  if (t == nullptr) {
    if (!m_transfers.contains(s->id)) write_log("bytes from " + s->uid_b + " for no offer: dropped");
    return;
  }
  if (t->stage == Transfer::Stage::whole || t->stage == Transfer::Stage::failed) return;
  if (process_of(*t) == nullptr) return;
  take_write(*t, offset, length, size, data);
}

void ShareSteps::take_write(Transfer& t, std::uint32_t offset, std::uint32_t length, std::uint32_t size,
                            const ByteString& data) {
  nelvo::fs::TFileProcess& p = *process_of(t);
  const WideString root = p.Shared().destination_root;
  if (root.empty()) return fail(t, "The contact sent bytes before the share was accepted");
  t.stage = Transfer::Stage::running;
  t.heard = core::ticks();
  // A write can come before the timer's next look saw the Receive: the
  // reads that look would have sent go first.
  start_asking(t);
  ask_more(t);
  const st::WriteCheck c = st::check_write(t.asks, t.size, offset, length, size, data);
  if (c.verdict == st::WriteCheck::Verdict::repeat) return;
  if (c.verdict == st::WriteCheck::Verdict::refuse) return fail(t, c.why);
  if (!t.file) {
    auto made = IncomingFile::create(wide_to_utf8(root), t.name, t.id.substr(0, 8));
    if (!made)
      return fail(t, made.error().code == EEXIST ? "A file named " + t.name + " is in the folder already"
                                                 : "The file cannot be made: " + made.error().message);
    t.file = std::move(*made);
  }
  if (auto w = t.file->write(c.offset, c.bytes); !w) return fail(t, "The file cannot be written: " + w.error().message);
  t.asks.open.erase(c.offset);
  t.moved += static_cast<std::int64_t>(c.bytes.size());
  p.SetTransferred(t.item, t.moved);
  if (t.moved == t.size) return complete(t);
  ask_more(t);
}

void ShareSteps::start_asking(Transfer& t) {
  if (t.asking) return;
  // The chooser's Receive asked "read|0|32000".
  t.asking = true;
  const auto first = static_cast<std::uint32_t>(std::min<std::int64_t>(st::kFirstRead, t.size));
  if (first > 0) t.asks.open.emplace(0, first);
  t.asks.asked_to = first;
}

void ShareSteps::ask_more(Transfer& t) {
  if (!t.asking || t.stage != Transfer::Stage::running) return;
  nelvo::fs::TFileProcess* p = process_of(t);
  if (p == nullptr || p->Shared().paused) return;
  while (t.asks.open.size() < st::kReadsInFlight && t.asks.asked_to < t.size) {
    const auto length = static_cast<std::uint32_t>(std::min<std::int64_t>(st::kChunk, t.size - t.asks.asked_to));
    // The file's last range goes alone: a sender that ends the file with
    // its answer ("done") ends it only once every other range is here.
    if (t.asks.asked_to + length == t.size && !t.asks.open.empty()) break;
    t.asks.open.emplace(t.asks.asked_to, length);
    send(t, st::read_text(t.asks.asked_to, length));
    t.asks.asked_to += length;
  }
}

void ShareSteps::complete(Transfer& t) {
  nelvo::fs::TFileProcess* p = process_of(t);
  if (!t.file) {
    auto made = IncomingFile::create(wide_to_utf8(p->Shared().destination_root), t.name, t.id.substr(0, 8));
    if (!made)
      return fail(t, made.error().code == EEXIST ? "A file named " + t.name + " is in the folder already"
                                                 : "The file cannot be made: " + made.error().message);
    t.file = std::move(*made);
  }
  if (auto done = t.file->finish(); !done)
    return fail(t, done.error().code == EEXIST ? "A file named " + t.name + " is in the folder already"
                                               : "The file cannot be kept: " + done.error().message);
  t.file.reset();
  t.stage = Transfer::Stage::whole;
  if (t.size == 0) p->EndTransfer(t.item);
}

void ShareSteps::on_done(overlay::TYOXNetworkSession* s, const ByteString&) {
  Transfer* t = find(s->id, s, true);
  if (t == nullptr || t->stage == Transfer::Stage::whole || t->stage == Transfer::Stage::failed) return;
  nelvo::fs::TFileProcess* p = process_of(*t);
  if (p == nullptr) return;
  if (p->Shared().destination_root.empty()) return fail(*t, "The contact ended the file before the share was accepted");
  if (t->moved != t->size) return fail(*t, "The contact ended the file before its last byte");
  complete(*t);
}

// ---- both sides -----------------------------------------------------------------------------

void ShareSteps::on_pause(overlay::TYOXNetworkSession* s, const ByteString& text) {
  const auto it = m_transfers.find(s->id);
  if (it == m_transfers.end()) return;
  Transfer* t = find(s->id, s, it->second->receive);
  if (t == nullptr) return;
  t->peer_paused = text == "true";
  t->heard = core::ticks();
}

void ShareSteps::on_cancel(overlay::TYOXNetworkSession* s, const ByteString&) {
  const auto it = m_transfers.find(s->id);
  if (it == m_transfers.end()) return;
  Transfer* t = find(s->id, s, it->second->receive);
  // Once whole, the contact's cancel is only its tile ending.
  if (t == nullptr || t->stage == Transfer::Stage::whole || t->stage == Transfer::Stage::failed) return;
  t->stage = Transfer::Stage::failed;
  t->file.reset();
  t->source.reset();
  write_log("the contact " + t->contact + " cancelled " + t->name);
  if (nelvo::fs::TFileProcess* p = process_of(*t)) p->Cancel();
}

void ShareSteps::fail(Transfer& t, const ByteString& why) {
  if (t.stage == Transfer::Stage::whole || t.stage == Transfer::Stage::failed) return;
  t.stage = Transfer::Stage::failed;
  t.file.reset();
  t.source.reset();
  send(t, "cancel|true");
  write_log((t.receive ? "receiving " : "sending ") + t.name + " ended: " + why);
  nelvo::fs::TFileProcess* p = process_of(t);
  if (p == nullptr) return;
  // An offer that failed is no longer there to accept.
  if (progress::TVisualProcess* tile = m_window.TileByTag(t.thread_id)) {
    tile->AcceptButton->set_visible(false);
    tile->CancelChoiceButton->set_visible(false);
  }
  p->EndTransfer(t.item, utf8_to_wide(why));
}

}  // namespace nelvo::runtime
