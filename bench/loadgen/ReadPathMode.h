#pragma once

#include "Options.h"

namespace LoadGen {

// The read path (no other mode given): starts the daemon (or attaches to one, --attach PID
// --port PORT), then for each client count N opens N connections and has every connection send one
// 20-ms op 3 frame (320 bytes of 8 kHz 16-bit mono audio) every 20 ms, at real-time pace, from 4
// sender threads, for --seconds S. Per N it reports:
//   - frames/s sent by the clients and the target (N x 50),
//   - frames/s read by the daemon: the bytes sent less those still in flight when the clients stop
//     (in the clients' send queues and in the daemon's receive queues, from /proc/net/tcp),
//   - the daemon's CPU time as a share of one core, its resident memory and its thread count.
// When the daemon's sockets back up (it reads more slowly than the clients send), the sends block
// and the sent rate falls below the target: the two rates together show whether it kept up.
//
// --compare starts a comparison server from bench/servers beside the daemon (vtl_threadserver: one
// thread per connection, two blocking recv() per frame; vtl_epollserver: one epoll thread) and, for
// each N, runs R rounds that load the daemon and the comparison server in turn (the order swapped
// every round). It prints each round's CPU shares and the median ratio daemon / comparison with its
// range. --idle N holds N connections that send nothing and reports the daemon's CPU. --flood N
// has N connections send op 5 frames back to back and reports the daemon's resident memory during
// the flood and after the clients have gone.
//
// Every connection that a send failed on, or that the server had closed or reset by the end of its
// run, is lost: the "lost" column (and --idle's and --flood's lines) counts them per run, and a
// line on standard error gives the whole run's count.
//
// Returns the exit status: 1 when the daemon or the comparison server did not start (or the
// attached process is not there), a connection could not be made, a connection was lost, or the
// daemon ended during the run or did not end in order when asked; from the main thread.
int runReadPathMode(const Options& options);

}  // namespace LoadGen
