#include "service/ClientDescriptor.h"

#include <sys/socket.h>
#include <unistd.h>

#include "service/azure/IPipeline.h"
#include "shared/ILogger.h"

ClientDescriptor::ClientDescriptor(int socket) : fd(socket) {}

ClientDescriptor::~ClientDescriptor() {
  if (g_logger && g_logger->shouldLog(ILogger::kDebug)) {
    g_logger->d("T1",
                "client on socket %d closed: bytesRead=%lu op5Count=%lu selectCount=%lu "
                "pcmBytesPushed=%lu bytesSent=%lu",
                fd, static_cast<unsigned long>(bytesRead.load()),
                static_cast<unsigned long>(op5Count.load()),
                static_cast<unsigned long>(selectCount.load()),
                static_cast<unsigned long>(pcmBytesPushed.load()),
                static_cast<unsigned long>(bytesSent.load()));
  }
  // The pipeline is shared with its own executor and jobs: give back our reference only.
  if (AzureServices::IPipeline* held = pipeline) {
    pipeline = nullptr;
    held->releaseReference();
  }
  if (fd >= 0) close(fd);
}

void ClientDescriptor::shutdownSocket() {
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void ClientDescriptor::endConnection() {
  netError.store(true);
  if (fd >= 0) shutdown(fd, SHUT_RD);
}
