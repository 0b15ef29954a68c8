#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "service/ClientDescriptor.h"
#include "service/azure/IPipeline.h"

namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A pipeline that records how it ends: released references and deletion.
class FakePipeline : public AzureServices::IPipeline {
 public:
  explicit FakePipeline(std::atomic<int>* deletions) : _deletions(deletions) {}
  ~FakePipeline() override { _deletions->fetch_add(1); }
  void performHousekeeping() override {}

 private:
  std::atomic<int>* _deletions;
};

// The socket of a connection stays reserved while any holder may still use the descriptor: after
// the connection thread shuts it down, the peer sees the end and sends fail, but the number is not
// given back (and so cannot be reused by a new connection) until the last reference goes.
TEST(ClientDescriptorTest, ClosesTheSocketOnlyWithTheLastReference) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto* client = new ClientDescriptor(fds[0]);
  client->addReference();  // the connection thread
  client->addReference();  // a send task still queued

  client->shutdownSocket();
  char byte = 0;
  EXPECT_EQ(read(fds[1], &byte, 1), 0) << "the peer sees the end of the connection";
  EXPECT_LT(send(fds[0], "x", 1, MSG_NOSIGNAL), 0) << "a late send fails on the shut socket";
  client->releaseReference();
  EXPECT_TRUE(isOpen(fds[0])) << "the number stays reserved while a task holds the descriptor";

  client->releaseReference();
  EXPECT_FALSE(isOpen(fds[0]));
  close(fds[1]);
}

TEST(ClientDescriptorTest, ReleasesAPipelineItStillHoldsWithoutDeletingIt) {
  std::atomic<int> deletions{0};
  auto* pipeline = new FakePipeline(&deletions);
  pipeline->addReference();  // the speech module's registry
  pipeline->addReference();  // the connection

  auto* client = new ClientDescriptor(-1);
  client->pipeline = pipeline;
  client->addReference();
  client->releaseReference();
  EXPECT_EQ(deletions.load(), 0) << "the module still holds the pipeline";
  EXPECT_EQ(pipeline->referenceCount(), 1);

  pipeline->releaseReference();
  EXPECT_EQ(deletions.load(), 1);
}

}  // namespace
