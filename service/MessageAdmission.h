#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class ClientDescriptor;

// Admission of received messages to the main executor: the bounds that keep a flood of client
// messages from growing memory without limit. A connection thread reads a message, then asks for
// admission before handing it over; while its connection has kMaxMessagesInFlightPerConnection
// messages waiting, or the whole process has kMaxMessagesInFlight, it waits (and reads nothing, so
// TCP slows its sender). Nothing is dropped, and a connection at its own bound slows no other.
// Connections held back by the process-wide bound go on in the order they arrived at it.
//
// Wake-ups come in runs, never one per message. A connection waiting at the process-wide bound is
// granted, when its turn comes, all the room its own bound leaves (as far as the process bound
// allows): its next messages go on without another wait, so that a saturated process costs one
// wake-up per grant rather than one per message. Room granted ahead counts as in flight until
// used, or given back when the connection ends. A connection at its own bound is woken once half
// of its messages are done (8 of 16), and then hands over messages until it meets a bound again;
// while others wait for the process bound, that release puts it in their line instead, asleep, so
// that it is woken once, by its grant, rather than once to join the line and once more to go on.
//
// A message counts from its admission until it has been handled or dropped (releaseMessage, called
// by whoever ends it). Worst case resident: 4096 messages of at most 64 KiB each, about 256 MiB,
// whatever the number of connections.
//
// Threads: admitMessage only on the connection's own thread (one per connection); releaseMessage
// and wakeAdmissionWaiter from any thread. The common path is two atomic additions; the lock is
// taken only while someone waits.

constexpr uint32_t kMaxMessagesInFlightPerConnection = 16;
constexpr size_t kMaxMessagesInFlight = 4096;

// Counts one more message of `client`, first waiting while a bound is reached. The wait ends
// without counting, with false, once the service stops running or the connection has failed
// (netError); those are checked at every wake-up and at least once a second.
bool admitMessage(ClientDescriptor* client);

// A message of `client` has been handled or dropped; wakes a connection waiting for room.
void releaseMessage(ClientDescriptor* client);

// AdmissionReleaseBatch: while one lives on a thread, releaseMessage on that thread only lowers the
// counts and notes whom to wake; the waiting threads are woken (and queued connections granted
// their room) with one lock per 64 releases and when the batch ends. For the thread that handles
// messages in runs (the main executor's inbox): it must not fight every waiting connection thread
// for the admission lock once per message, least of all when the process bound is reached. Lives on
// the stack of the thread that made it; an inner batch collects until it ends.
class AdmissionReleaseBatch {
 public:
  AdmissionReleaseBatch();
  ~AdmissionReleaseBatch();
  AdmissionReleaseBatch(const AdmissionReleaseBatch&) = delete;
  AdmissionReleaseBatch& operator=(const AdmissionReleaseBatch&) = delete;

  // Notes a release that may have to wake someone; holds a reference on `waiter` (or null).
  void note(ClientDescriptor* waiter);
  void flush();

 private:
  static constexpr size_t kCapacity = 64;
  std::vector<ClientDescriptor*> _toWake;   // each with a reference, woken at the next flush
  std::vector<ClientDescriptor*> _linedUp;  // each with a reference: put in line, not woken
  size_t _notes = 0;
  AdmissionReleaseBatch* _previous;
};

// Connection thread, at its end: gives back the room that was granted ahead and not used.
void returnAdmissionCredits(ClientDescriptor* client);

// Wakes the connection thread of `client` if it waits for room, so that it sees the service stop
// or its connection fail at once. Any thread.
void wakeAdmissionWaiter(ClientDescriptor* client);

// Messages admitted and not yet released, in the whole process.
size_t messagesInFlight();

// Connection threads waiting for room now (for tests and diagnostics). A thread counts from its
// first sleep, by when it stands in the line for the process bound if it is to, until it goes on.
size_t threadsWaitingForRoom();
