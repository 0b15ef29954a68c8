/*
 * Keeps one record per stream and utterance in a flat array. Other threads write the records
 * through relaxed atomics, and read() hands them back as time points, where a zero count gives the
 * default time point that isWhole and finals treat as unset. nextRecognition numbers each stream's
 * recognitions in turn. readMarker pulls the stream and utterance out of a text, and isWhole tells
 * whether an utterance went all the way through.
 */
#include "UtteranceBook.h"

#include <cstdio>
#include <string>

namespace LoadGen {

UtteranceBook::UtteranceBook(size_t streams, size_t utterancesPerStream)
    : _streams(streams),
      _perStream(utterancesPerStream),
      _records(std::make_unique<Record[]>(streams * utterancesPerStream)),
      _recognitions(std::make_unique<std::atomic<uint32_t>[]>(streams)) {}

UtteranceBook::Record* UtteranceBook::find(uint32_t stream, uint32_t utterance) {
  // Ids out of range give null, so a stray marker is dropped instead of writing outside the array.
  if (stream >= _streams || utterance >= _perStream) return nullptr;
  // Records are laid out row by row: with 10 utterances per stream, stream 2, utterance 3 is
  // record 23.
  return &_records[stream * _perStream + utterance];
}

void UtteranceBook::recognised(uint32_t stream, uint32_t utterance, Clock::time_point lastAudio,
                               Clock::time_point answered) {
  if (Record* r = find(stream, utterance)) {
    // Relaxed order: each field is read on its own, and readers get no order between fields.
    r->recognitionArrived.store(stamp(lastAudio), std::memory_order_relaxed);
    r->recognitionAnswered.store(stamp(answered), std::memory_order_relaxed);
  }
}

bool UtteranceBook::nextRecognition(uint32_t stream, uint32_t* utterance) {
  if (stream >= _streams) return false;
  *utterance = _recognitions[stream].fetch_add(1);
  return true;
}

Utterance UtteranceBook::read(uint32_t stream, uint32_t utterance) {
  Utterance u;
  const Record* r = find(stream, utterance);
  // Unknown ids read as an utterance with every field unset.
  if (r == nullptr) return u;
  const auto time = [](const std::atomic<int64_t>& at) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(at.load(std::memory_order_relaxed))));
  };
  u.op7Sent = time(r->op7Sent);
  u.recognitionArrived = time(r->recognitionArrived);
  u.recognitionAnswered = time(r->recognitionAnswered);
  u.finalReceived = time(r->finalReceived);
  for (int t = 0; t < kTargets; ++t) {
    u.synthesisAnswered[t] = time(r->synthesisAnswered[t]);
    u.firstAudioReceived[t] = time(r->firstAudioReceived[t]);
    u.caption[t] = r->caption[t].load(std::memory_order_relaxed);
  }
  return u;
}

bool readMarker(std::string_view text, uint32_t* stream, uint32_t* utterance) {
  const size_t hash = text.find('#');
  if (hash == std::string_view::npos) return false;
  // At most 24 characters after '#' are copied, so sscanf gets a terminated string.
  const std::string rest(text.substr(hash + 1, 24));
  unsigned s = 0;
  unsigned u = 0;
  // Expects "S.U" after the '#'. For example, "hi #3.17# there" yields stream 3, utterance 17. The
  // closing '#' is not checked, because sscanf returns 2 as soon as both numbers are read.
  if (std::sscanf(rest.c_str(), "%u.%u#", &s, &u) != 2) return false;
  *stream = s;
  *utterance = u;
  return true;
}

bool isWhole(const Utterance& u) {
  const Clock::time_point unset;
  bool whole = u.op7Sent != unset && u.recognitionArrived != unset && u.finalReceived != unset;
  for (int t = 0; t < kTargets; ++t) {
    // The utterance is whole only when every target also has a caption and first audio.
    whole = whole && u.caption[t] && u.firstAudioReceived[t] != unset;
  }
  return whole;
}

}  // namespace LoadGen
