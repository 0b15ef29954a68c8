// The loopback HTTP stub that the REST tests (and later end-to-end tests) stand on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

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
  EXPECT_TRUE(stub.waitForRequests(2, 10s));
  stub.stop();  // ends at once although a delay of 5 s may still be pending
  std::string after;
  EXPECT_EQ(post(client, stub.url() + "/fast", "", {}, &after).outcome,
            HttpClient::Outcome::ConnectFailed);
}

// A client that sends a request and then never reads must not keep stop() from returning,
// although the stub's send of a large answer is blocked.
TEST(HttpStubTest, StopEndsASendThatTheClientDoesNotRead) {
  HttpStub stub;
  // More than the stub's send buffer and the client's small receive buffer hold together.
  stub.enqueue(HttpStubResponse::withStatus(200, std::string(8 << 20, 'x')));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(stub.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(stub.waitForRequests(1, 10s));
  stub.stop();  // returns although the answer cannot be sent
  ::close(fd);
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

TEST(HttpStubTest, ParsesSsmlBodies) {
  const auto ok = TestSupport::parseSsml(
      "<speak version='1.0' xml:lang='de-DE'><voice name='v&apos;1'>a &lt;b&gt; &amp; "
      "&quot;c&quot;</voice></speak>");
  ASSERT_TRUE(ok.valid);
  EXPECT_EQ(ok.language, "de-DE");
  EXPECT_EQ(ok.voice, "v'1");
  EXPECT_EQ(ok.text, "a <b> & \"c\"");
  for (const char* bad : {
           "<speak version='1.0' xml:lang='de-DE'><voice name='v'>a<b</voice></speak>",
           "<speak version='1.0' xml:lang='de-DE'><voice name='v'>a & b</voice></speak>",
           "<speak version='1.0' xml:lang='de-DE'><voice name=''>a</voice></speak>",
           "<speak version='1.0' xml:lang='de-DE'><voice name='v'>a</voice></speak>x",
           "<speak xml:lang='de-DE'><voice name='v'>a</voice></speak>",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(TestSupport::parseSsml(bad).valid);
  }
}

// The request checks refuse each way a request can differ from what the service accepts.
TEST(HttpStubTest, RequestChecksNameWhatIsWrong) {
  TestSupport::HttpStubRequest stt;
  stt.method = "POST";
  stt.path = TestSupport::kRecognitionPath;
  stt.query = "language=en-US&format=simple&profanity=raw";
  stt.headers = {{"Content-Type", "audio/wav; codecs=audio/pcm; samplerate=16000"},
                 {"Ocp-Apim-Subscription-Key", "k"}};
  SpeechEngine::appendWavHeader(stt.body, 16000, 4);
  const int16_t samples[] = {1, 2};
  SpeechEngine::appendPcm(stt.body, samples, 2);
  ASSERT_EQ(TestSupport::checkRecognitionRequest(stt, "k"), "");

  TestSupport::HttpStubRequest tts;
  tts.method = "POST";
  tts.path = TestSupport::kSynthesisPath;
  tts.headers = {{"Content-Type", "application/ssml+xml"},
                 {"X-Microsoft-OutputFormat", "riff-8khz-16bit-mono-pcm"},
                 {"User-Agent", "t"}};
  tts.body = "<speak version='1.0' xml:lang='en-US'><voice name='v'>hi</voice></speak>";
  ASSERT_EQ(TestSupport::checkSynthesisRequest(tts, ""), "");

  struct Case {
    const char* name;
    std::function<void(TestSupport::HttpStubRequest&)> spoil;
    bool synthesis;
  };
  const Case cases[] = {
      {"GET", [](auto& r) { r.method = "GET"; }, false},
      {"no profanity", [](auto& r) { r.query = "language=en-US&format=simple"; }, false},
      {"8 kHz WAV",
       [](auto& r) {
         r.body.clear();
         SpeechEngine::appendWavHeader(r.body, 8000, 0);
       },
       false},
      {"wrong key", [](auto& r) { r.headers.back().second = "other"; }, false},
      {"other path", [](auto& r) { r.path = "/v1"; }, true},
      {"other format", [](auto& r) { r.headers[1].second = "riff-16khz-16bit-mono-pcm"; }, true},
      {"unescaped text", [](auto& r) { r.body.insert(r.body.find("hi"), "&"); }, true},
      {"a key where none is set",
       [](auto& r) { r.headers.emplace_back("Ocp-Apim-Subscription-Key", "k"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::HttpStubRequest request = c.synthesis ? tts : stt;
    c.spoil(request);
    EXPECT_NE(c.synthesis ? TestSupport::checkSynthesisRequest(request, "")
                          : TestSupport::checkRecognitionRequest(request, "k"),
              "");
  }
}

}  // namespace
