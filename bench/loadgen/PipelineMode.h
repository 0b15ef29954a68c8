#pragma once

#include "Options.h"

namespace LoadGen {

// --pipeline: the whole speech path. For each N of --clients it starts a daemon whose speech and
// Translator services are stubs inside this program (PipelineStub), answering at once. Each of N
// streams sends op 1 with two targets, then B bursts of 2 s of real-time tone between op 6 and
// op 7, each followed by a 1 s pause. Per N it reports the daemon's CPU share, peak resident memory
// and threads, the utterances that did not come back whole (final transcription, and per target
// the first audio block and the caption), and p50/p99 of the latency the daemon adds: "in" from
// op 7 sent to the recognition reaching the stub; "final" from the recognition answer to the final
// op 9 read by the client; "audio" from a synthesis answer to the first op 4 of that audio.
// "create ms" is the CPU time the daemon spent per stream from the first op 1 to the end of the
// set-up wait (1 s + 10 ms per stream, idle time included).
//
// --engine picks the daemon's recognition engine (rest when not given). With rest the stub answers
// one REST request per utterance, and "in" ends when the request's first byte arrives. With
// streaming the daemon keeps one WebSocket per stream to SpeechStreamServer, and "in" ends when the
// audio message carrying the utterance's last mark (its last tone frame, which the client sends
// with op 7) reaches the stub; the phrase's answer time starts "final". The streaming rows also
// give the share of a core that the daemon's sdkStream thread (the recognisers' I/O) used.
//
// With more than one server (--engine streaming,rest, --compare relay, or both) every round runs
// each server in turn on a fresh daemon with the same clients and plan, the order rotated every
// round, and prints the CPU time ratio (the whole run, late outputs included) and each server's
// figures as median (min-max) over the rounds. The relay (bench/relay/vtl_relay: one thread, epoll,
// libcurl's multi interface, the same HTTP calls and the same upsampler) always speaks REST.
//
// The generator's CPU line shows each client and stub thread's share of a core; another line the
// time the server's threads spent waiting for a core (their run-queue time, summed), which shows a
// server starved by a loaded machine. Returns the exit status; from the main thread.
int runPipelineMode(const Options& options);

}  // namespace LoadGen
