#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The client side of the generator's loopback connections to a server under test: blocking sockets
// with Nagle's delay off, which the caller owns and closes. Any thread may call these.
namespace LoadGen {

// A connection to 127.0.0.1:`port`; -1 when it could not be made.
int connectTo(uint16_t port);

// Sends all of `data` (blocking); false when the connection failed.
bool sendAll(int fd, const uint8_t* data, size_t size);

// Opens `clients` connections to the port, one every millisecond, so that no server's listen
// backlog ever overflows (an overflow costs the client a one-second SYN retransmission); the
// failures are counted in *failed.
std::vector<int> openConnections(uint16_t port, int clients, int* failed);

}  // namespace LoadGen
