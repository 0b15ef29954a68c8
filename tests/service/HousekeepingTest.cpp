#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "service/ClientConnections.h"
#include "service/ClientDescriptor.h"
#include "service/Service.h"
#include "service/azure/IPipeline.h"

namespace {

class CountingPipeline : public AzureServices::IPipeline {
 public:
  void performHousekeeping() override { calls.fetch_add(1); }
  std::atomic<int> calls{0};
};

// Housekeeping asks every listed connection's pipeline for its periodic work and skips connections
// that have none.
TEST(HousekeepingTest, ReachesThePipelineOfEveryConnectionThatHasOne) {
  CountingPipeline first;
  CountingPipeline second;
  first.addReference();
  second.addReference();
  ClientDescriptor withFirst(-1);
  ClientDescriptor without(-1);
  ClientDescriptor withSecond(-1);
  _tagClientInfo_t records[3];
  records[0].client = &withFirst;
  records[1].client = &without;
  records[2].client = &withSecond;
  {
    std::lock_guard<std::mutex> lock(clientsMutex);
    withFirst.pipeline = &first;
    withSecond.pipeline = &second;
    for (_tagClientInfo_t& record : records) clientList.push_back(&record);
  }

  housekeeping();
  housekeeping();

  {
    std::lock_guard<std::mutex> lock(clientsMutex);
    for (_tagClientInfo_t& record : records) clientList.remove(&record);
    // The descriptors live on the stack: take the pipelines back before they are destroyed.
    withFirst.pipeline = nullptr;
    withSecond.pipeline = nullptr;
  }
  EXPECT_EQ(first.calls.load(), 2);
  EXPECT_EQ(second.calls.load(), 2);
}

}  // namespace
