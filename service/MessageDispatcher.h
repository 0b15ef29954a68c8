#pragma once

class ClientDescriptor;
template <typename T>
class SmartBuffer;

// Handling of received client messages. Each message a connection thread reads becomes one task
// "clientThread" on the main executor; the tasks of all connections therefore run one at a time.
//
// The dispatcher hands ops 1, 2, 3, 6, 7 and 10 to their handlers (ClientOperations.h), counts
// op 5 and ends the connection (netError) on an op code the protocol does not define for clients.

// Hands one received message to the main executor. Takes ownership of `buffer` (a pooled buffer
// holding the header in host order and the payload) and adds one reference on `client` for the
// task. Whether the task runs or is dropped (no executor, executor stopping), the buffer goes back
// to the pool and the reference is released exactly once. False when the message was dropped.
// Any thread.
bool submitClientMessage(ClientDescriptor* client, SmartBuffer<unsigned char>* buffer);

// The dispatcher: acts on one message. Does not release the buffer or the reference; its caller
// does. Main executor.
void processClientMessage(ClientDescriptor* client, SmartBuffer<unsigned char>* buffer);
