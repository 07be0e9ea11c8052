#include "upload_targets.h"

#include <cstdlib>

#include "share/upload_wire.h"

namespace nelvo::share::fuzz {

namespace {

// A broken promise of a reader is a crash, so the fuzzer reports it.
void check(bool ok) {
  if (!ok) std::abort();
}

void check_request(const TransferRequest& r, std::string_view fields) {
  check(r.hash.empty() || r.hash.size() == 20);
  check(r.push_hosts.size() % 6 == 0 && r.push_hosts.size() <= fields.size());
  check(r.alt_sources.size() <= fields.size());
  check(r.build >= 0);
  check(!r.unsupported_mode || r.hash.empty() || r.order.size() > 0);
}

}  // namespace

void transfer_frame(std::string_view data) {
  const Frame f = read_frame(data);
  if (f.status == FrameStatus::complete) {
    check(f.body.size() + 1 <= data.size());
    check_request(parse_request(f.body), f.body);
  }
  // The same bytes as the body of a well-formed frame read back whole.
  if (data.size() >= kMinBodyLength && data.size() < 65536) {
    const Frame g = read_frame(build_frame(data));
    check(g.status == FrameStatus::complete && g.kind == static_cast<std::uint8_t>(data[0]) &&
          g.body == data.substr(1));
  }
}

void transfer_fields(std::string_view data) {
  std::size_t total = 0;
  for (const TypedField& f : read_typed_fields(data, 3)) total += 3 + f.value.size();
  check(total <= data.size());
  check_request(parse_request(data), data);
  if (auto text = push_handoff_text(data)) {
    check(text->rfind("PUSH SHA1:", 0) == 0 && text->size() >= 52 && text->size() <= 52 + data.size());
    check(text->substr(text->size() - 2) == "\n\n");
  }
  (void)client_name_of(data);
  (void)build_number_of(data);
}

void transfer_opening(std::string_view data) {
  const Opening o = classify_opening(data);
  if (o == Opening::bittorrent) check(data.size() == kBitTorrentHandshakeSize);
  if (o == Opening::probe) check(data.size() == 7);
  if (o == Opening::text_push) check(data.substr(0, 5) == "PUSH ");
  if (o == Opening::wait) {
    const std::string_view head = data.substr(0, 4);
    const bool text = head == "GET " || head == "CHAT" || head == "PUSH";
    check((data.size() < 10 && data.size() != 7) ||
          (text && data.find("\r\n\r\n") == std::string_view::npos && data.find("\n\n") == std::string_view::npos));
  }
}

}  // namespace nelvo::share::fuzz
