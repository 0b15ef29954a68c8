/*
 * Sets up and tears down a connection's descriptor and its socket and wake-up controls: the
 * eventfd made here lets other threads wake the connection thread, and the destructor releases the
 * held pipeline and unsent buffers before closing both descriptors.
 */
#include "service/ClientDescriptor.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/azure/IPipeline.h"
#include "shared/ILogger.h"
#include "shared/SmartBuffer.h"

// The eventfd is non-blocking, so writes and reads never stall a caller.
ClientDescriptor::ClientDescriptor(int socket)
    : fd(socket), wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ClientDescriptor::~ClientDescriptor() {
  VTL_LOGD("T1",
           "client on socket %d closed: bytesRead=%lu op5Count=%lu selectCount=%lu "
           "pcmBytesPushed=%lu bytesSent=%lu",
           fd, static_cast<unsigned long>(bytesRead.load()),
           static_cast<unsigned long>(op5Count.load()),
           static_cast<unsigned long>(selectCount.load()),
           static_cast<unsigned long>(pcmBytesPushed.load()),
           static_cast<unsigned long>(bytesSent.load()));
  // The pipeline is shared with its own executor and jobs: give back our reference only.
  if (AzureServices::IPipeline* held = pipeline) {
    pipeline = nullptr;
    held->releaseReference();
  }
  for (SmartBuffer<unsigned char>* unsent : outbound) releaseBuffer(unsent);
  if (wakeFd >= 0) close(wakeFd);
  if (fd >= 0) close(fd);
}

void ClientDescriptor::shutdownSocket() {
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void ClientDescriptor::endConnection() {
  netError.store(true);
  // Only the read side is shut, so queued output can still be sent.
  if (fd >= 0) shutdown(fd, SHUT_RD);
}

void ClientDescriptor::wakeConnectionThread() {
  // A full counter (EAGAIN) already wakes the thread.
  if (wakeFd >= 0) (void)eventfd_write(wakeFd, 1);
}

void ClientDescriptor::clearWakeUps() {
  eventfd_t count = 0;
  // One read resets the counter to zero however many wake-ups were written (no semaphore mode); an
  // empty counter returns at once.
  if (wakeFd >= 0) (void)eventfd_read(wakeFd, &count);
}
