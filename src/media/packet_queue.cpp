/*
 * Hands packets from one thread to another in order, stamping each with the serial in force when
 * it was queued. A flush marker raises that serial, so packets from before a seek can be told from
 * later ones. Put takes the packet over even when it fails, Get passes it on, and Flush frees what
 * nobody took. Start has to come before the first Put, since a new queue refuses packets.
 */
#include "media/packet_queue.h"

namespace nelvo::media {

TAVPacketQueue::TAVPacketQueue(AVPacket* flush_pkt, AVPacket* eof_pkt) : m_flush(flush_pkt), m_eof(eof_pkt) {}

TAVPacketQueue::~TAVPacketQueue() { Flush(); }

void TAVPacketQueue::Start() {
  std::lock_guard lock(m_mutex);
  m_abort = false;
  // On a new queue this raises the serial from 0 to 1, and the reader meets a flush before it sees
  // data.
  put_private(m_flush);
}

void TAVPacketQueue::Abort() {
  std::lock_guard lock(m_mutex);
  m_abort = true;
  // Wakes each waiting Get, which then returns -1 even if packets are still queued.
  m_cond.notify_all();
}

int TAVPacketQueue::put_private(AVPacket* pkt) {
  if (m_abort) return -1;
  // Raised before the node is stored, so the marker itself already carries the new serial.
  if (pkt == m_flush) ++m_serial;
  m_nodes.push_back({pkt, m_serial});
  ++m_nb_packets;
  m_size += pkt->size + kNodeOverhead;
  m_cond.notify_one();
  return 0;
}

int TAVPacketQueue::Put(AVPacket* pkt) {
  // An empty packet (the end-of-stream null packet) stays without data: the
  // decoders tell it by its null data and zero size.
  if (!is_marker(pkt) && pkt->data != nullptr && av_packet_make_refcounted(pkt) < 0) {
    av_packet_free(&pkt);
    return -1;
  }
  int ret;
  try {
    std::lock_guard lock(m_mutex);
    ret = put_private(pkt);
  } catch (...) {
    ret = -1;  // no memory for the node
  }
  if (ret < 0 && !is_marker(pkt)) av_packet_free(&pkt);
  return ret;
}

int TAVPacketQueue::put_nullpacket(int stream_index) {
  AVPacket* pkt = av_packet_alloc();
  if (pkt == nullptr) return -1;
  pkt->stream_index = stream_index;
  return Put(pkt);
}

int TAVPacketQueue::Get(AVPacket*& pkt, bool block, int* serial) {
  std::unique_lock lock(m_mutex);
  for (;;) {
    if (m_abort) return -1;
    if (!m_nodes.empty()) {
      Node n = m_nodes.front();
      m_nodes.pop_front();
      --m_nb_packets;
      m_size -= n.pkt->size + kNodeOverhead;
      pkt = n.pkt;
      if (serial != nullptr) *serial = n.serial;
      return 1;
    }
    if (!block) return -1;
    m_cond.wait(lock);
  }
}

void TAVPacketQueue::Flush() {
  std::lock_guard lock(m_mutex);
  for (Node& n : m_nodes)
    if (!is_marker(n.pkt)) av_packet_free(&n.pkt);
  m_nodes.clear();
  m_nb_packets = 0;
  m_size = 0;
}

bool TAVPacketQueue::AbortRequest() const {
  std::lock_guard lock(m_mutex);
  return m_abort;
}
std::int32_t TAVPacketQueue::NbPackets() const {
  std::lock_guard lock(m_mutex);
  return m_nb_packets;
}
std::int32_t TAVPacketQueue::Size() const {
  std::lock_guard lock(m_mutex);
  return m_size;
}
std::int32_t TAVPacketQueue::Serial() const {
  std::lock_guard lock(m_mutex);
  return m_serial;
}

}  // namespace nelvo::media
