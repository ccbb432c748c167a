#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/http/answers.h"
#include "platform/http/test_client.h"

namespace http {
namespace {

using testing::Client;
using testing::RequestText;
using testing::TestServer;

// Echoes what the server filled in; "/throw" throws, "/html" writes markup, "/big" 100 KB.
void echoHandler(Response& w, Request& r) {
  if (r.path == "/throw") throw std::runtime_error("boom");
  if (r.path == "/html") return w.Write("<!DOCTYPE html><p>hi</p>");
  if (r.path == "/big") return w.Write(std::string(100 * 1024, 'x'));
  if (r.path == "/close") w.Set("Connection", "close");
  if (!r.ReadBody(1 << 20)) return Error(w, "too large", 413);
  w.Write(fmt::format("{}|{}|{}|{}|{}|{}|{}", r.method, r.target, r.path, r.raw_query,
                      r.Header("X-Test"), r.body, r.remote_address.starts_with("127.0.0.1:")));
}

class ServerTest : public ::testing::Test {
 protected:
  TestServer server_{echoHandler};
};

TEST_F(ServerTest, FillsTheRequestAndFramesTheAnswer) {
  Client client(server_.port());
  auto reply = client.RoundTrip(RequestText("POST", "/a%20b?q=%41", "x-TEST: one\r\n", "payload"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "POST|/a%20b?q=%41|/a b|q=%41|one|payload|true");
  EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(reply->Header("Date").value_or("").ends_with(" GMT"));

  reply = client.RoundTrip(
      "PUT /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "PUT|/c|/c|||abcde|true");

  reply = client.RoundTrip(RequestText("GET", "/html"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Header("Content-Type"), "text/html; charset=utf-8");

  // Bodies beyond the copy threshold go out in a second piece and must arrive whole.
  reply = client.RoundTrip(RequestText("GET", "/big"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, std::string(100 * 1024, 'x'));
}

TEST_F(ServerTest, HeadSendsHeadersWithoutBody) {
  Client client(server_.port());
  auto reply = client.RoundTrip(RequestText("HEAD", "/big"), /*head_request=*/true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Header("Content-Length"), std::to_string(100 * 1024));
  // Had any body bytes been sent, they would now be read as the next answer's status line.
  reply = client.RoundTrip(RequestText("GET", "/x"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->body.starts_with("GET|/x|"));
}

TEST_F(ServerTest, KeepAliveRules) {
  struct {
    const char* request;
    bool stays_open;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nHost: t\r\n\r\n", true},
      {"GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false},
      {"GET /x HTTP/1.0\r\n\r\n", false},
      {"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET /close HTTP/1.1\r\nHost: t\r\n\r\n", false},  // the handler asked for it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(server_.port());
    auto reply = client.RoundTrip(c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    if (c.stays_open) {
      EXPECT_TRUE(client.RoundTrip(RequestText("GET", "/again")).has_value());
    } else {
      EXPECT_EQ(reply->Header("Connection"), "close");
      EXPECT_TRUE(client.ClosedByServer());
    }
  }
}

TEST_F(ServerTest, PipelinedRequestsAnswerInOrder) {
  Client client(server_.port());
  ASSERT_TRUE(client.Send(RequestText("GET", "/one") + RequestText("POST", "/two", "", "b")));
  auto first = client.Read();
  auto second = client.Read();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->body.starts_with("GET|/one|"));
  EXPECT_TRUE(second->body.starts_with("POST|/two|"));
}

TEST_F(ServerTest, ExpectContinueGetsInterimAnswer) {
  Client client(server_.port());
  ASSERT_TRUE(client.Send(
      "PUT /up HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = client.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.Send("data"));
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->body.starts_with("PUT|/up|/up|||data|"));
}

TEST_F(ServerTest, HandlerExceptionGives500AndServingGoesOn) {
  Client client(server_.port());
  auto reply = client.RoundTrip(RequestText("GET", "/throw"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "Internal Server Error\n");
  EXPECT_EQ(reply->Header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(client.RoundTrip(RequestText("GET", "/x")).has_value());
}

TEST_F(ServerTest, BadRequestsCloseOnlyTheirOwnConnection) {
  Client bystander(server_.port());
  ASSERT_TRUE(bystander.RoundTrip(RequestText("GET", "/before")));

  struct {
    std::string request;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999\r\n\r\n", 413},
      {"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    Client client(server_.port());
    auto reply = client.RoundTrip(c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(client.ClosedByServer());
  }
  auto after = bystander.RoundTrip(RequestText("GET", "/after"));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->body.starts_with("GET|/after|"));
}

TEST(ListenTest, EmptyHostTakesIPv4Loopback) {
  auto listener = Listener::Listen(":0");
  ASSERT_TRUE(listener) << listener.error().Message();
  std::thread serving([&] { (void)listener->Serve(echoHandler); });
  {
    Client client(listener->Port());
    auto reply = client.RoundTrip(RequestText("GET", "/x"));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->body.ends_with("|true"));  // the peer reads as 127.0.0.1, not ::ffff:
  }
  listener->Close();
  serving.join();
}

TEST(ListenTest, ErrorsNameTheAddress) {
  auto taken = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  std::string busy = "127.0.0.1:" + std::to_string(taken->Port());
  struct {
    std::string address;
    std::string message;
  } cases[] = {
      {":notaport", "listen tcp :notaport: unknown port"},
      {":70000", "listen tcp :70000: invalid port"},
      {"8080", "listen tcp 8080: missing port in address"},
      {busy, "listen tcp " + busy + ": bind: address already in use"},
  };
  for (const auto& c : cases) {
    auto listener = Listener::Listen(c.address);
    ASSERT_FALSE(listener) << c.address;
    EXPECT_EQ(listener.error().Message(), c.message);
    EXPECT_EQ(ListenAndServe(c.address, [](Response&, Request&) {}).Message(), c.message);
  }
}

}  // namespace
}  // namespace http
