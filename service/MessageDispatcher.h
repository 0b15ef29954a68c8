#pragma once

class ClientDescriptor;
template <typename T>
class SmartBuffer;

// Handling of received client messages. The messages that connection threads read go to the main
// executor's inbox (MainExecutor.h), which tasks "clientThread" drain in order; the messages of all
// connections are therefore handled one at a time, those of one connection in the order read.
//
// Today the dispatcher counts op 5 and ends the connection (netError) on an op code the protocol
// does not define for clients; the pipeline operations (1, 2, 3, 6, 7 and 10) are accepted and
// dropped with a debug line.

// Hands one received message to the main executor. The message must have been admitted for
// `client` (admitMessage, MessageAdmission.h). Takes ownership of `buffer` (a pooled buffer holding
// the header in host order and the payload) and adds one reference on `client`. Whether the
// message is handled or dropped (no executor, executor stopping), the buffer goes back to the pool,
// the reference is released and the admission is given back, each exactly once. False when the
// message was dropped at once; true when it was queued (a stopping executor may still drop it).
// Throws std::bad_alloc, with all three given back, when the message cannot be recorded. Any
// thread.
bool submitClientMessage(ClientDescriptor* client, SmartBuffer<unsigned char>* buffer);

// The dispatcher: acts on one message. Does not release the buffer or the reference; its caller
// does. Main executor.
void processClientMessage(ClientDescriptor* client, SmartBuffer<unsigned char>* buffer);
