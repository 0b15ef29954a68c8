#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "service/ClientConnections.h"
#include "service/ClientDescriptor.h"
#include "service/MainExecutor.h"
#include "service/ServiceState.h"
#include "service/azure/AzureServices.h"
#include "shared/TaskExecutor.h"
#include "speechsdk/testing/ScriptedSpeechService.h"
#include "support/Eventually.h"

// ServiceFixture: the service in this process, as the daemon runs it minus the main loop: the main
// executor "vtlMainQ", the speech services module initialised on it with the configuration, and
// the accept thread listening on a loopback port of the system's choice. Every recogniser and
// synthesiser uses the scripted speech service `speech`, so no network is needed beyond loopback.
//
// Use it as a test fixture (or a member of one); one instance at a time per process, since the
// service's state is process-wide. The destructor ends the connections, shuts the module down and
// stops the main executor, in the daemon's order. Header-only: a test program that uses it links
// vtlservice (with the module) and speechsdk_scripted.
class ServiceFixture {
 public:
  static constexpr std::chrono::milliseconds kPatience{20000};

  // `azure`: settings.azure of the configuration (speech key and region are filled in when
  // missing, so that recognisers and synthesisers can be made).
  explicit ServiceFixture(nlohmann::json azure = nlohmann::json::object()) {
    if (!azure.contains("authentication")) {
      azure["authentication"]["speech"] = {{"key", "test-key"}, {"region", "test"}};
    }
    g_config = {{"settings",
                 {{"general", {{"maxRunSecs", 0}}},
                  {"networking", {{"listenPort", 0}}},
                  {"azure", azure}}}};
    running.store(true);
    startMainExecutor();
    submitToMainExecutorAndWait("initialize",
                                [] { AzureServices::initialize(TaskExecutor::current, g_config); });
    server = std::thread(serverThread);
    EXPECT_TRUE(eventually([] { return listeningPort() != 0; }));
    port = listeningPort();
  }

  ~ServiceFixture() {
    running.store(false);
    server.join();
    EXPECT_TRUE(endClientConnections(kPatience));
    bool down = false;
    submitToMainExecutorAndWait("shutdown", [&down] { down = AzureServices::shutdown(); });
    EXPECT_TRUE(down);
    stopMainExecutor();
  }

  ServiceFixture(const ServiceFixture&) = delete;
  ServiceFixture& operator=(const ServiceFixture&) = delete;

  // Returns once everything queued on the main executor before the call has run.
  static void drainMainExecutor() {
    submitToMainExecutorAndWait("drain", [] {});
  }

  // The service's descriptor of the connection whose client side is the socket `clientFd`, with a
  // reference the caller gives back; null when it does not appear in time.
  static ClientDescriptor* descriptorFor(int clientFd) {
    const uint16_t clientPort = portOf(clientFd, getsockname);
    ClientDescriptor* found = nullptr;
    eventually([&] {
      std::lock_guard<std::mutex> lock(clientsMutex);
      for (_tagClientInfo_t* info : clientList) {
        if (clientPort != 0 && portOf(info->client->fd, getpeername) == clientPort) {
          found = info->client;
          found->addReference();
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The pipeline of a connection now (under clientsMutex), with a reference the caller gives back.
  static AzureServices::IPipeline* pipelineOf(ClientDescriptor* client) {
    std::lock_guard<std::mutex> lock(clientsMutex);
    if (client->pipeline != nullptr) client->pipeline->addReference();
    return client->pipeline;
  }

  SpeechEngine::Testing::ScriptedSpeechService speech;
  uint16_t port = 0;

 private:
  static uint16_t portOf(int fd, int (*name)(int, sockaddr*, socklen_t*)) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (name(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
  }

  std::thread server;
};
