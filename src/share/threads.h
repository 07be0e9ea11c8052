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

namespace nelvo::share {

// Installs the start and stop into the hub (the process start-up).
void install_share_threads();
// Takes them out again; a running network keeps its threads until it stops.
void remove_share_threads();

// Whether the threads of the current run exist (tests).
bool upload_server_running();
bool indexing_running();

}  // namespace nelvo::share
