// ShareSteps: what every signed-in program does with a file shared between
// two contacts, on both sides: the text protocol's share handlers
// (on_share_request, _read, _write, _done, _pause, _cancel) and a timer of
// its own, over the program's transfer window. The wire form is
// overlay/share_transfer.h.
//
// Sending. A share operation (a drop on a contact, the panel's send
// control, a node's "share") offers its files one after another, each under
// a session of its own: when the worker stands on a file item, the item is
// offered ("request|<size>|<name>", the file's own name) and the process's
// session becomes the offer's, so the tile's pause and cancel reach the
// receiver. Each read is answered with one write of the local file's bytes
// (at most kChunk), in the order the reads came (those that came during a
// pause, on the resume); the read at the end, or the write of the last
// byte, is followed by "done". The item's transferred count is the bytes
// sent.
//
// Receiving. An accepted contact's offer of a plain name becomes a receive
// operation whose tile offers Accept and Cancel; Accept opens the
// destination chooser, whose Receive sends the first read (the shared
// content panel's StartReceive). Up to share_transfer's kReadsInFlight
// reads go out at once, each range asked once (again only after a
// silence, kAskAgainMs); each write for a range asked and not yet held
// goes to the unnamed file at its offset (runtime/share_file.h) and the
// next read follows; the last byte names the file in the chosen folder. The item's transferred count is the
// bytes written; the worker takes it on its next pass (SetTransferred,
// EndTransfer), so the tile shows the progress.
//
// What must stay true:
//  1. Every "share" text is outside input. Only the contact an offer came
//     from speaks for it: a text for that session from anyone else is
//     dropped and changes nothing (it cannot end the transfer either). An
//     offer counts only from an accepted contact; bytes before the person
//     accepted, outside the offer, not asked for or not matching their
//     length end the item with an error the tile shows (Skip), write
//     nothing, and tell the sender "cancel". Replies always use the head kept from the offer, never the
//     head of the text that came last.
//  2. No partial file: a cancel from either side, an error, the program's
//     end and a sender silent for kSilenceMs (a lost link) leave nothing
//     in the chosen folder; only a whole file gets its name.
//  3. A silent peer ends the item with an error after kSilenceMs (a sender
//     from the first read on, a receiver from the first ask); a pause on
//     either side stops that clock. Before the person accepts, an offer
//     waits as long as it takes.
//  4. An offer of a name that is no plain file name or of a negative size
//     is answered "cancel" before anything is made for it (no operation,
//     tile or worker). At most kMaxListedOffers received offers have a
//     tile listed at once (waiting, running, or ended and not yet
//     skipped); more are answered "cancel" the same way.
//  5. Main thread only; the protocol's sessions are never kept across
//     events (only their ids), and processes are looked up by ThreadID in
//     the window each time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "core/timer.h"
#include "core/types.h"

namespace nelvo::uid {
class tuid;
}
namespace nelvo::overlay {
class tprotocol;
class TYOXNetworkSession;
}  // namespace nelvo::overlay
namespace nelvo::progress {
class TTransferWindow;
}
namespace nelvo::fs {
class TFileProcess;
struct TAdapterFileInfo;
}  // namespace nelvo::fs

namespace nelvo::runtime {

class ShareSteps {
 public:
  static constexpr std::uint64_t kSilenceMs = 60'000;
  // A receiver that heard nothing this long asks its open reads again.
  static constexpr std::uint64_t kAskAgainMs = 10'000;
  // The most reads a paused sender keeps to answer on the resume.
  static constexpr std::size_t kMaxWaitingReads = 64;
  static constexpr std::size_t kMaxListedOffers = 32;
  static constexpr std::uint32_t kTickMs = 100;

  // Sets the protocol's share handlers; the destructor takes them out, ends
  // the transfers it holds and drops their unfinished files.
  ShareSteps(uid::tuid& store, overlay::tprotocol& protocol, progress::TTransferWindow& window);
  ~ShareSteps();
  ShareSteps(const ShareSteps&) = delete;
  ShareSteps& operator=(const ShareSteps&) = delete;

  // One look at the window's share and receive operations (the timer's
  // handler, every kTickMs): offers to make, accepted receives, pauses
  // ended, silent peers, operations gone.
  void tick();

  // One line per refused text and per ended transfer (never file bytes).
  std::function<void(const ByteString& line)> log;

 private:
  struct Transfer;

  nelvo::fs::TFileProcess* process_of(const Transfer& t) const;
  Transfer* find(const ByteString& session_id, const overlay::TYOXNetworkSession* s, bool receive);
  void offer(nelvo::fs::TFileProcess& p, std::int64_t index, const nelvo::fs::TAdapterFileInfo& item);
  void answer(Transfer& t, nelvo::fs::TFileProcess& p, std::uint32_t offset, std::uint32_t length);
  void start_asking(Transfer& t);
  void ask_more(Transfer& t);
  void take_write(Transfer& t, std::uint32_t offset, std::uint32_t length, std::uint32_t size, const ByteString& data);
  void complete(Transfer& t);
  void fail(Transfer& t, const ByteString& why);
  void send(const Transfer& t, const ByteString& verb);
  void write_log(const ByteString& line) const;

  void on_request(overlay::TYOXNetworkSession* s, const ByteString& name, std::int64_t size);
  void on_read(overlay::TYOXNetworkSession* s, std::uint32_t offset, std::uint32_t length);
  void on_write(overlay::TYOXNetworkSession* s, std::uint32_t offset, std::uint32_t length, std::uint32_t size,
                const ByteString& data);
  void on_done(overlay::TYOXNetworkSession* s, const ByteString& text);
  void on_pause(overlay::TYOXNetworkSession* s, const ByteString& text);
  void on_cancel(overlay::TYOXNetworkSession* s, const ByteString& text);

  uid::tuid& m_store;
  overlay::tprotocol& m_protocol;
  progress::TTransferWindow& m_window;
  std::map<ByteString, std::unique_ptr<Transfer>> m_transfers;  // by session id
  core::Timer m_timer;
};

}  // namespace nelvo::runtime
