// The loopback HTTP stub that the REST tests (and later end-to-end tests) stand on.
#include <gtest/gtest.h>

#include "speechsdk/AudioDsp.h"
#include "speechsdk/HttpClient.h"
#include "support/HttpStub.h"

namespace {

using namespace std::chrono_literals;
using SpeechEngine::HttpClient;
using TestSupport::HttpStub;
using TestSupport::HttpStubResponse;

HttpClient::Result post(HttpClient& client, const std::string& url, const std::string& body,
                        std::vector<std::string> headers, std::string* received,
                        std::chrono::milliseconds total = 5s) {
  HttpClient::Request request;
  request.url = url;
  request.headers = std::move(headers);
  request.body = body.data();
  request.bodySize = body.size();
  request.totalTimeout = total;
  return client.post(request, [&](const HttpClient::Head&, const char* data, size_t size) {
    received->append(data, size);
    return true;
  });
}

TEST(HttpStubTest, RecordsRequestsAndAnswersInOrder) {
  HttpStub stub;
  HttpStubResponse streamed;
  streamed.body = "one,";
  streamed.parts = {"two,", "three"};
  streamed.chunked = true;
  stub.enqueue(streamed);
  HttpStubResponse closing = HttpStubResponse::withStatus(201, "made");
  closing.close = true;
  stub.enqueue(closing);

  HttpClient client;
  std::string first;
  std::string second;
  std::string third;
  auto r1 = post(client, stub.url() + "/a/b?x=1&name=J%C3%BCrgen+K&flag", "chunked body",
                 {"Transfer-Encoding: chunked", "X-Test: Yes"}, &first);
  auto r2 = post(client, stub.url() + "/c", "plain", {}, &second);
  auto r3 = post(client, stub.url() + "/d", "", {}, &third);
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(first, "one,two,three");
  EXPECT_EQ(r2.status, 201);
  EXPECT_EQ(second, "made");
  EXPECT_EQ(r3.status, 404);  // the script is used up

  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/a/b");
  EXPECT_EQ(requests[0].queryParam("x"), "1");
  EXPECT_EQ(requests[0].queryParam("name"), "J\xC3\xBCrgen K");
  EXPECT_EQ(requests[0].queryParam("missing"), "");
  EXPECT_EQ(requests[0].header("x-test"), "Yes");
  EXPECT_EQ(requests[0].body, "chunked body");
  EXPECT_EQ(requests[1].body, "plain");
  // Kept alive until the response that closed it.
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_NE(requests[2].connection, requests[1].connection);
}

TEST(HttpStubTest, HandlerDelaysAndStop) {
  HttpStub stub;
  stub.setHandler([](const TestSupport::HttpStubRequest& request) {
    HttpStubResponse response = HttpStubResponse::json(200, "{\"path\":\"" + request.path + "\"}");
    if (request.path == "/slow") response.headerDelay = 5s;
    return response;
  });
  HttpClient client;
  std::string body;
  EXPECT_EQ(post(client, stub.url() + "/fast", "", {}, &body).status, 200);
  EXPECT_EQ(body, "{\"path\":\"/fast\"}");
  std::string none;
  EXPECT_EQ(post(client, stub.url() + "/slow", "", {}, &none, 200ms).outcome,
            HttpClient::Outcome::Timeout);
  EXPECT_TRUE(stub.waitForRequests(2, 1s));
  stub.stop();  // ends at once although a delay of 5 s may still be pending
  std::string after;
  EXPECT_EQ(post(client, stub.url() + "/fast", "", {}, &after).outcome,
            HttpClient::Outcome::ConnectFailed);
}

TEST(HttpStubTest, ParsesWavBodies) {
  std::string wav;
  SpeechEngine::appendWavHeader(wav, 16000, 4);
  const int16_t samples[] = {-1, 2};
  SpeechEngine::appendPcm(wav, samples, 2);
  const auto info = TestSupport::parseWav(wav);
  ASSERT_TRUE(info.valid);
  EXPECT_EQ(info.sampleRate, 16000u);
  EXPECT_EQ(info.samples, (std::vector<int16_t>{-1, 2}));
  EXPECT_FALSE(TestSupport::parseWav(wav.substr(0, 30)).valid);
  EXPECT_FALSE(TestSupport::parseWav(wav.substr(0, wav.size() - 1)).valid);
  EXPECT_FALSE(TestSupport::parseWav("RIFF....WAVX").valid);
}

}  // namespace
