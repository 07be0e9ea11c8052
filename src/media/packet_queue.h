// TAVPacketQueue: the thread-safe packet queue between the player's read
// thread and its decoders, and of the "air" input.
//
// Invariants:
//  1. Serial rises by one with each flush marker put in and is never reset.
//  2. Size is the sum of the queued payloads plus 88 bytes per packet.
//  3. The two marker packets are recognised by identity and never freed by
//     the queue; every other packet put in belongs to the queue until Get
//     hands it out (the caller then frees it with av_packet_free).
//  4. A new queue is aborted until Start.
//
// States: aborted (new, or after Abort) <--Start/Abort--> started.
//
// Locks: one mutex guards the packets, the counters, the serial and the
// abort flag; Get waits on its condition. It is a leaf: nothing else is
// taken under it, and no caller holds it. SerialRef is the one read
// without it (a clock compares the serial as a single word).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

extern "C" {
#include <libavcodec/packet.h>
}

namespace nelvo::media {

class TAVPacketQueue {
 public:
  static constexpr std::int32_t kNodeOverhead = 88;

  TAVPacketQueue(AVPacket* flush_pkt, AVPacket* eof_pkt);
  TAVPacketQueue(const TAVPacketQueue&) = delete;
  TAVPacketQueue& operator=(const TAVPacketQueue&) = delete;
  ~TAVPacketQueue();

  void Start();
  void Abort();
  // Takes `pkt` (a marker, or a heap packet that the queue then owns): 0, or
  // -1 when aborted or out of memory (an ordinary packet is then freed).
  int Put(AVPacket* pkt);
  int put_nullpacket(int stream_index);
  // 1 with `pkt` set (the caller owns it unless it is a marker); -1 when
  // aborted, or when empty and not blocking. `serial` gets the packet's.
  int Get(AVPacket*& pkt, bool block, int* serial = nullptr);
  void Flush();

  bool AbortRequest() const;
  std::int32_t NbPackets() const;
  std::int32_t Size() const;
  std::int32_t Serial() const;
  // The serial a clock follows (read without the lock, as a single word).
  const std::int32_t* SerialRef() const { return &m_serial; }

  AVPacket* FlushPkt() const { return m_flush; }
  AVPacket* EofPkt() const { return m_eof; }

 private:
  struct Node {
    AVPacket* pkt;
    std::int32_t serial;
  };
  int put_private(AVPacket* pkt);
  bool is_marker(const AVPacket* p) const { return p == m_flush || p == m_eof; }

  AVPacket* m_flush;
  AVPacket* m_eof;
  std::deque<Node> m_nodes;
  std::int32_t m_serial = 0;
  std::int32_t m_nb_packets = 0;
  std::int32_t m_size = 0;
  bool m_abort = true;
  mutable std::mutex m_mutex;
  std::condition_variable m_cond;
};

}  // namespace nelvo::media
