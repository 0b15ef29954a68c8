#pragma once

#include "shared/LogLimiter.h"

// The lines a client connection writes that a client can repeat at will, across connections as
// well as within one: by reconnecting and sending a definition that is refused, asking for a
// pipeline it cannot have (over the limit, a second one), or making its connection end in error.
// Each line passes one limiter for the whole process (the first, then at most one an interval
// with the count left out), whichever connection writes it; its text and level stay as they are.
// Lines that only repeat within one connection (ClientDescriptor::repeatableLines) keep a limiter
// of their own per connection.
//
// Threads: the limiters may be used from any thread (LogLimiter). forgetConnectionLogLimits
// (ClientConnections.h) resets every one of them.
struct ConnectionLogLimits {
  // The accept thread (ClientConnections.cpp).
  LogLimiter refusedOverTheCap;  // "client connection refused: limit of %lu connections reached"
  LogLimiter setUpFailed;        // "cannot set up client connection %p on socket %d: %s"
  // The connection thread (ClientConnections.cpp).
  LogLimiter endedByNetError;  // "clientThread %p: existing netError, break"
  LogLimiter threadFailed;     // "clientThread %p failed: %s"
  // Op 1 (ClientOperations.cpp).
  LogLimiter pipelineExists;        // "pipeline already exists"
  LogLimiter invalidDefinition;     // "createPipeline: invalid definition: %s"
  LogLimiter moduleFailed;          // "AzureServices::createPipeline failed"
  LogLimiter creationException;     // "createPipeline exception"
  LogLimiter creationExceptionWhy;  // "createPipeline: %s" (debug: what the exception says)
  LogLimiter pipelineLimit;         // "createPipeline: %s" (the pipeline limit reached)
  LogLimiter creationFailed;        // "createPipeline failed - closing socket"
  // Dispatch and output (MessageDispatcher.cpp, PipelineOutput.cpp).
  LogLimiter unsupportedOp;  // "unsupported op code %u"
  LogLimiter sendFailure;    // "send failure"

  void reset();
};

extern ConnectionLogLimits connectionLogLimits;
