#include "service/MessageAdmission.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "service/ClientDescriptor.h"
#include "service/ServiceState.h"

namespace {

constexpr std::chrono::seconds kRecheckInterval{1};

std::mutex admissionMutex;
// Connections held back by the process-wide bound, in order of arrival; guarded by admissionMutex.
// A descriptor in here is alive: its connection thread holds a reference while it waits.
std::deque<ClientDescriptor*> queuedForRoom;
std::atomic<size_t> queuedCount{0};  // the size of queuedForRoom, for the common path
std::atomic<size_t> totalInFlight{0};
// Threads that have gone to sleep for room and not yet left (for diagnostics and tests): counted
// under the lock just before the first sleep, so a thread counted here stands in line, if it is to.
std::atomic<size_t> waitingThreads{0};

thread_local AdmissionReleaseBatch* currentBatch = nullptr;

// Takes one place under the process-wide bound, if there is one.
bool reserveTotal() {
  size_t total = totalInFlight.load();
  while (total < kMaxMessagesInFlight) {
    if (totalInFlight.compare_exchange_weak(total, total + 1)) return true;
  }
  return false;
}

bool mustStop(const ClientDescriptor* client) { return !running.load() || client->netError.load(); }

// admissionMutex held: admits queued connections, first come first served, as long as there is
// room. The grant is made here rather than by the woken thread, so admissions go on at the rate of
// releases instead of one per wake-up of the next thread in line. Each granted connection is woken
// here, or, with `toWake`, handed over (with a reference) to be woken once the lock is released.
void grantQueued(std::vector<ClientDescriptor*>* toWake = nullptr) {
  while (!queuedForRoom.empty() && reserveTotal()) {
    ClientDescriptor* first = queuedForRoom.front();
    queuedForRoom.pop_front();
    // Queued only below its own bound, which no other thread raises. The connection gets what room
    // its own bound leaves, as far as the process bound allows: its thread then goes on with its
    // next messages instead of waiting in line (and being woken) once per message.
    uint32_t granted = 1;
    while (first->messagesInFlight.load() + granted < kMaxMessagesInFlightPerConnection &&
           reserveTotal()) {
      ++granted;
    }
    first->messagesInFlight.fetch_add(granted);
    first->admissionCredits.store(granted - 1);
    first->admissionGranted = true;
    if (toWake != nullptr) {
      first->addReference();
      toWake->push_back(first);
    } else {
      first->admissionChanged.notify_one();
    }
  }
  queuedCount.store(queuedForRoom.size());
}

bool isQueued(const ClientDescriptor* client) {
  return std::find(queuedForRoom.begin(), queuedForRoom.end(), client) != queuedForRoom.end();
}

// admissionMutex held: a release has brought the messages of a connection held by its own bound
// down to kResumeAtOrBelow. While others wait for the process bound, the connection would only
// wake to join their line: it joins it here instead, still asleep, and is woken once, by its grant.
// Otherwise (nobody in line, or it no longer waits) it is to be woken now: true.
bool lineUpOwnWaiter(ClientDescriptor* client) {
  if (queuedForRoom.empty() || !client->waitingForRoom.load() || client->admissionGranted) {
    return true;
  }
  if (!isQueued(client)) {
    queuedForRoom.push_back(client);
    queuedCount.store(queuedForRoom.size());
  }
  return false;
}

void removeFromQueue(ClientDescriptor* client) {
  for (auto it = queuedForRoom.begin(); it != queuedForRoom.end(); ++it) {
    if (*it == client) {
      queuedForRoom.erase(it);
      break;
    }
  }
  queuedCount.store(queuedForRoom.size());
}

}  // namespace

// A connection thread that waits at its own bound goes on once its messages in flight are down
// to this many: it is woken once per run of releases rather than once per message, and then hands
// over a run of messages without waiting.
constexpr uint32_t kResumeAtOrBelow = kMaxMessagesInFlightPerConnection / 2;

bool admitMessage(ClientDescriptor* client) {
  // Room granted ahead: already counted.
  if (const uint32_t credits = client->admissionCredits.load(); credits > 0) {
    client->admissionCredits.store(credits - 1);
    return true;
  }
  // Nobody queued for room: newcomers never pass a connection that waits for the process bound.
  // Only this thread raises its connection's count, so the check cannot be overtaken.
  if (queuedCount.load() == 0 &&
      client->messagesInFlight.load() < kMaxMessagesInFlightPerConnection && reserveTotal()) {
    client->messagesInFlight.fetch_add(1);
    return true;
  }
  std::unique_lock<std::mutex> lock(admissionMutex);
  // Announced before the counts are read again: a release that lowers a count after this point
  // sees the waiter and wakes it under the lock, so no wake-up is lost.
  client->waitingForRoom.store(true);
  // Held by its own bound: it goes on only once half of its messages are done (see
  // kResumeAtOrBelow), the mark at which releaseMessage wakes it.
  const uint32_t goOnBelow = client->messagesInFlight.load() >= kMaxMessagesInFlightPerConnection
                                 ? kResumeAtOrBelow + 1
                                 : kMaxMessagesInFlightPerConnection;
  bool queued = false;
  bool admitted = false;
  bool slept = false;
  for (;;) {
    if (client->admissionGranted) {  // counted by the release that granted it
      client->admissionGranted = false;
      queued = false;
      admitted = true;
      break;
    }
    if (mustStop(client)) break;
    // A connection at its own bound waits outside the queue: it must not hold up the others.
    if (!queued && client->messagesInFlight.load() < goOnBelow) {
      // Put in line, asleep, by the release that brought its count down (lineUpOwnWaiter).
      if (isQueued(client)) {
        queued = true;
        continue;
      }
      if (queuedForRoom.empty() && reserveTotal()) {
        client->messagesInFlight.fetch_add(1);
        admitted = true;
        break;
      }
      queuedForRoom.push_back(client);
      queued = true;
      // Published before the room is looked at again: a release that comes first is seen here,
      // and one that comes after sees the line and grants under the lock. Room freed between the
      // check above and this point has nobody else left to grant it.
      queuedCount.store(queuedForRoom.size());
      grantQueued();
      continue;
    }
    if (!slept) {
      slept = true;
      waitingThreads.fetch_add(1);
    }
    client->admissionChanged.wait_for(lock, kRecheckInterval);
  }
  // Not admitted: it may still stand in line, put there by itself or by a release.
  if (!admitted) removeFromQueue(client);
  if (slept) waitingThreads.fetch_sub(1);
  client->waitingForRoom.store(false);
  return admitted;
}

void releaseMessage(ClientDescriptor* client) {
  const uint32_t left = client->messagesInFlight.fetch_sub(1) - 1;
  totalInFlight.fetch_sub(1);
  // Only a waiting thread is worth the lock: the main executor releases every message it handles.
  // A thread held by its own bound waits for the release that brings its count down to
  // kResumeAtOrBelow (only its own thread raises the count, so that release comes, and only one);
  // one held by the process bound is granted its room by grantQueued.
  const bool ownWaits = left == kResumeAtOrBelow && client->waitingForRoom.load();
  if (!ownWaits && queuedCount.load() == 0) return;
  if (currentBatch != nullptr) {
    currentBatch->note(ownWaits ? client : nullptr);
    return;
  }
  std::lock_guard<std::mutex> lock(admissionMutex);
  if (ownWaits && lineUpOwnWaiter(client)) client->admissionChanged.notify_one();
  grantQueued();
}

AdmissionReleaseBatch::AdmissionReleaseBatch() : _previous(std::exchange(currentBatch, this)) {}

AdmissionReleaseBatch::~AdmissionReleaseBatch() {
  flush();
  currentBatch = _previous;
}

void AdmissionReleaseBatch::note(ClientDescriptor* waiter) {
  // The reference keeps the descriptor alive until it has been woken, after the message that
  // held it is gone.
  if (waiter != nullptr) {
    waiter->addReference();
    _toWake.push_back(waiter);
  }
  if (++_notes == kCapacity) flush();
}

void AdmissionReleaseBatch::flush() {
  if (_notes == 0) return;
  {
    std::lock_guard<std::mutex> lock(admissionMutex);
    // Waiters held by their own bound that join the line sleep on until their grant.
    size_t woken = 0;
    for (ClientDescriptor* waiter : _toWake) {
      if (lineUpOwnWaiter(waiter)) {
        _toWake[woken++] = waiter;
      } else {
        _linedUp.push_back(waiter);
      }
    }
    _toWake.resize(woken);
    grantQueued(&_toWake);
  }
  // Woken outside the lock, so that the woken threads do not block on it at once.
  for (ClientDescriptor* waiter : _toWake) {
    waiter->admissionChanged.notify_one();
    waiter->releaseReference();
  }
  for (ClientDescriptor* waiter : _linedUp) waiter->releaseReference();
  _toWake.clear();
  _linedUp.clear();
  _notes = 0;
}

void returnAdmissionCredits(ClientDescriptor* client) {
  for (uint32_t credits = client->admissionCredits.exchange(0); credits > 0; --credits) {
    releaseMessage(client);
  }
}

void wakeAdmissionWaiter(ClientDescriptor* client) {
  std::lock_guard<std::mutex> lock(admissionMutex);
  client->admissionChanged.notify_one();
}

size_t messagesInFlight() { return totalInFlight.load(); }

size_t threadsWaitingForRoom() { return waitingThreads.load(); }
