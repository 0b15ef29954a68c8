#include "service/MessageAdmission.h"

#include <chrono>
#include <deque>
#include <mutex>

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
// Threads inside the slow path (for diagnostics).
std::atomic<size_t> waitingThreads{0};

// Takes one place under the process-wide bound, if there is one.
bool reserveTotal() {
  size_t total = totalInFlight.load();
  while (total < kMaxMessagesInFlight) {
    if (totalInFlight.compare_exchange_weak(total, total + 1)) return true;
  }
  return false;
}

bool mustStop(const ClientDescriptor* client) {
  return !running.load() || client->netError.load();
}

// admissionMutex held: lets the first queued connection check for room again.
void wakeFirstQueued() {
  if (!queuedForRoom.empty()) queuedForRoom.front()->admissionChanged.notify_one();
}

}  // namespace

bool admitMessage(ClientDescriptor* client) {
  // Only this thread raises its connection's count, so the check cannot be overtaken.
  // Nobody queued for room: newcomers never pass a connection that waits for the process bound.
  if (queuedCount.load() == 0 &&
      client->messagesInFlight.load() < kMaxMessagesInFlightPerConnection && reserveTotal()) {
    client->messagesInFlight.fetch_add(1);
    return true;
  }
  std::unique_lock<std::mutex> lock(admissionMutex);
  // Announced before the counts are read again: a release that lowers a count after this point
  // sees the waiter and wakes it under the lock, so no wake-up is lost.
  client->waitingForRoom.store(true);
  waitingThreads.fetch_add(1);
  bool queued = false;
  bool admitted = false;
  for (;;) {
    if (mustStop(client)) break;
    // A connection at its own bound waits outside the queue: it must not hold up the others.
    if (client->messagesInFlight.load() < kMaxMessagesInFlightPerConnection) {
      if (!queued && queuedForRoom.empty() && reserveTotal()) {
        admitted = true;
        break;
      }
      if (!queued) {
        queuedForRoom.push_back(client);
        queuedCount.store(queuedForRoom.size());
        queued = true;
      }
      if (queuedForRoom.front() == client && reserveTotal()) {
        admitted = true;
        break;
      }
    }
    client->admissionChanged.wait_for(lock, kRecheckInterval);
  }
  if (queued) {
    for (auto it = queuedForRoom.begin(); it != queuedForRoom.end(); ++it) {
      if (*it == client) {
        queuedForRoom.erase(it);
        queuedCount.store(queuedForRoom.size());
        break;
      }
    }
    if (totalInFlight.load() < kMaxMessagesInFlight) wakeFirstQueued();
  }
  if (admitted) client->messagesInFlight.fetch_add(1);
  waitingThreads.fetch_sub(1);
  client->waitingForRoom.store(false);
  return admitted;
}

void releaseMessage(ClientDescriptor* client) {
  client->messagesInFlight.fetch_sub(1);
  totalInFlight.fetch_sub(1);
  // Only a waiting thread is worth the lock: the main executor releases every message it handles.
  const bool ownWaits = client->waitingForRoom.load();
  if (!ownWaits && queuedCount.load() == 0) return;
  std::lock_guard<std::mutex> lock(admissionMutex);
  if (ownWaits) client->admissionChanged.notify_one();
  wakeFirstQueued();
}

void wakeAdmissionWaiter(ClientDescriptor* client) {
  std::lock_guard<std::mutex> lock(admissionMutex);
  client->admissionChanged.notify_one();
}

size_t messagesInFlight() { return totalInFlight.load(); }

size_t threadsWaitingForRoom() { return waitingThreads.load(); }
