// The share threads of one network run: the indexing run and the upload
// server, made when the hub starts the network and ended and freed when it
// stops it (through the hub's share-thread seam).
//
// Invariants:
//  1. Everything here runs on the main thread.
//  2. An indexing run frees its thread object when it has finished, so the
//     upload server stops answering "rehashing" once the index is complete;
//     a run's late notice never frees the run of a later network start.
#pragma once

#include "platform/socket.h"

namespace nelvo::share {

// How the next network start makes the threads. The program keeps the
// defaults; the multi-node test program runs several nodes on one machine,
// each on its own 127.0.0.x, and some of them act as firewalled.
struct ShareThreadOptions {
  // The local address of the DHT's UDP socket, the upload server's listener
  // and UDP socket and the download client's UDP sockets and outgoing
  // connections (a router sees a node at the address it connects from);
  // 0.0.0.0: every address.
  platform::Ipv4 bind_address;
  // No TCP listener at all: inbound connections are refused by the system,
  // so the routers' and the DHT's firewall tests find the node unreachable.
  bool refuse_inbound = false;
  // Tests only: the upload server corrupts what it serves (see
  // UploadEnvironment::corrupt_stride); 0: off.
  std::uint64_t corrupt_stride = 0;
};
void set_share_thread_options(ShareThreadOptions options);

// Installs the start and stop into the hub (the process start-up).
void install_share_threads();
// Takes them out again; a running network keeps its threads until it stops.
void remove_share_threads();

// Whether the threads of the current run exist (tests).
bool upload_server_running();
bool indexing_running();

}  // namespace nelvo::share
