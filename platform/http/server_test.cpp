#include "platform/http/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/answers.h"
#include "platform/http/guard.h"
#include "platform/http/testing/test_client.h"

namespace http {
namespace {

using testing::Client;
using testing::RequestText;
using testing::TestServer;

using namespace std::chrono_literals;

// Echoes what the server filled in; "/throw" throws, "/html" writes markup, "/big" 40 KB,
// "/ignore" answers without reading the body, "/form" gives the form field "a" and the size
// of the body kept.
void echoHandler(Response& w, Request& r) {
  if (r.path == "/throw") throw std::runtime_error("boom");
  if (r.path == "/ignore") return w.Write("ignored");
  if (r.path == "/form") {
    std::string a = r.FormValue("a");
    return w.Write(fmt::format("{}|{}", a.size(), r.body.size()));
  }
  if (r.path == "/html") return w.Write("<!DOCTYPE html><p>hi</p>");
  if (r.path == "/big") return w.Write(std::string(40 * 1024, 'x'));
  if (r.path == "/close") w.Set("Connection", "close");
  if (r.path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!r.ReadBody(1 << 20)) return Error(w, "too large", 413);
  w.Write(fmt::format("{}|{}|{}|{}|{}|{}|{}", r.method, r.target, r.path, r.raw_query,
                      r.Header("X-Test"), r.body, r.remote_address.starts_with("127.0.0.1:")));
}

// A page of `rows` table rows written as a template would, a row at a time; "/page-throw"
// throws once part of it was sent, "/page-cut" gives up there (Response::cut_short), "/text" is the
// same length of plain text, "/no-content" the same under status 204, which carries no body.
void pageHandler(Response& w, Request& r) {
  int rows = std::atoi(r.QueryValue("rows").c_str());
  if (r.path == "/text") w.Set("Content-Type", "text/plain; charset=utf-8");
  if (r.path == "/no-content") w.status = 204;
  w.Write("<!DOCTYPE html><html><body><table>\n");
  for (int i = 0; i < rows; ++i) {
    w.Write(fmt::format("<tr><td>{}</td><td>Customer {}</td><td>${}.00</td></tr>\n", i, i * 7, i));
    if (r.path == "/page-throw" && w.Started()) throw std::runtime_error("the page broke");
    if (r.path == "/page-cut" && w.Started()) {
      w.cut_short = true;  // a download whose next rows could not be read
      return;
    }
  }
  w.Write("</table></body></html>\n");
}

std::string expectedPage(int rows) {
  std::string page = "<!DOCTYPE html><html><body><table>\n";
  for (int i = 0; i < rows; ++i) {
    page += fmt::format("<tr><td>{}</td><td>Customer {}</td><td>${}.00</td></tr>\n", i, i * 7, i);
  }
  return page + "</table></body></html>\n";
}

// The texts every "/known" page repeats, as a template's style sheet and script would be.
const std::shared_ptr<const StaticText>& knownStyle() {
  static const auto* text = new std::shared_ptr<const StaticText>(
      std::make_shared<const StaticText>("<style>" + std::string(20000, 's') + "</style>"));
  return *text;
}
const std::shared_ptr<const StaticText>& knownScript() {
  static const auto* text = [] {
    std::string script = "<script>";
    for (int i = 0; i < 9000; ++i) script += fmt::format("f({});", i);
    return new std::shared_ptr<const StaticText>(
        std::make_shared<const StaticText>(script + "</script>"));
  }();
  return *text;
}

// expectedPage with the style after its head and the script after every 1,000th row: known
// texts in the first buffer, on the boundary where streaming starts, and in later pieces.
void knownTextHandler(Response& w, Request& r) {
  int rows = std::atoi(r.QueryValue("rows").c_str());
  w.Write("<!DOCTYPE html><html><body><table>\n");
  w.WriteStatic(knownStyle());
  for (int i = 0; i < rows; ++i) {
    w.Write(fmt::format("<tr><td>{}</td><td>Customer {}</td><td>${}.00</td></tr>\n", i, i * 7, i));
    if (i % 1000 == 999) w.WriteStatic(knownScript());
  }
  w.Write("</table></body></html>\n");
}

std::string expectedKnownPage(int rows) {
  std::string page = "<!DOCTYPE html><html><body><table>\n" + knownStyle()->text();
  for (int i = 0; i < rows; ++i) {
    page += fmt::format("<tr><td>{}</td><td>Customer {}</td><td>${}.00</td></tr>\n", i, i * 7, i);
    if (i % 1000 == 999) page += knownScript()->text();
  }
  return page + "</table></body></html>\n";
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
  EXPECT_EQ(reply->Header("X-Content-Type-Options"), "nosniff");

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
  EXPECT_EQ(reply->body, std::string(40 * 1024, 'x'));
}

TEST_F(ServerTest, HeadSendsHeadersWithoutBody) {
  Client client(server_.port());
  auto reply = client.RoundTrip(RequestText("HEAD", "/big"), /*head_request=*/true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Header("Content-Length"), std::to_string(40 * 1024));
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

TEST_F(ServerTest, EmptyLinesBeforeARequestLineAreSkipped) {
  Client client(server_.port());
  // Before the first request, after a body (as some clients send one), a bare LF, and in a
  // separate write after the previous answer.
  ASSERT_TRUE(client.Send("\r\n\r\n" + RequestText("POST", "/one", "", "b") + "\r\n\n" +
                          RequestText("GET", "/two")));
  auto first = client.Read();
  auto second = client.Read();
  ASSERT_TRUE(client.Send("\r"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(client.Send("\n" + RequestText("GET", "/three")));
  auto third = client.Read();
  ASSERT_TRUE(first && second && third);
  EXPECT_TRUE(first->body.starts_with("POST|/one|")) << first->body;
  EXPECT_TRUE(second->body.starts_with("GET|/two|")) << second->body;
  EXPECT_TRUE(third->body.starts_with("GET|/three|")) << third->body;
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

// Pages of 1 KB or more are gzip-encoded when the request allows it and plain otherwise, with
// the same text either way; a long one (past Response::kStreamAfter) is chunked either way.
TEST(ServerEncodingTest, GzipFollowsAcceptEncodingAndDecodesToThePlainPage) {
  TestServer server(pageHandler);
  Client client(server.port());
  struct Case {
    std::string_view accept;  // empty: no Accept-Encoding field
    bool gzip;
  };
  const Case cases[] = {
      {"", false},
      {"gzip, deflate, br", true},
      {"gzip;q=0", false},
      {"identity", false},
      {"*", true},
      {"br", false},
      {"gzip;q=0, *", false},
      {"x-gzip;q=0.5", true},
  };
  for (int rows : {30, 5000}) {  // 1.6 KB whole; 300 KB streamed
    const std::string plain = expectedPage(rows);
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} rows, Accept-Encoding \"{}\"", rows, c.accept));
      std::string field = c.accept.empty() ? "" : fmt::format("Accept-Encoding: {}\r\n", c.accept);
      auto reply = client.RoundTrip(RequestText("GET", fmt::format("/page?rows={}", rows), field));
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->Header("Vary"), "Accept-Encoding");
      EXPECT_EQ(reply->Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(reply->Header("Content-Encoding").has_value(), c.gzip);
      const bool streamed = plain.size() > Response::kStreamAfter;
      EXPECT_EQ(reply->Header("Transfer-Encoding").has_value(), streamed);
      EXPECT_EQ(reply->Header("Content-Length").has_value(), !streamed);
      if (c.gzip) {
        EXPECT_LT(reply->body.size(), plain.size() / 3);
        EXPECT_EQ(testing::Gunzip(reply->body), plain);
      } else {
        EXPECT_EQ(reply->body, plain);
      }
    }
  }
  // Below 1 KB, or not HTML: never encoded. Only HTML says Vary.
  auto small = client.RoundTrip(RequestText("GET", "/page?rows=3", "Accept-Encoding: gzip\r\n"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, expectedPage(3));
  EXPECT_FALSE(small->Header("Content-Encoding"));
  auto text = client.RoundTrip(RequestText("GET", "/text?rows=5000", "Accept-Encoding: gzip\r\n"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->body, expectedPage(5000));
  EXPECT_FALSE(text->Header("Content-Encoding"));
  EXPECT_FALSE(text->Header("Vary"));
}

// Known texts come out the same whether spliced compressed or sent plain, in a page kept
// whole and in one streamed past the first buffer, at the first answer and at later ones.
TEST(ServerEncodingTest, KnownTextsDecodeWithTheRestOfThePage) {
  TestServer server(knownTextHandler);
  Client client(server.port());
  for (int rows : {30, 999, 5000}) {
    const std::string plain = expectedKnownPage(rows);
    for (int round = 0; round < 2; ++round) {
      for (bool gzip : {true, false}) {
        SCOPED_TRACE(fmt::format("{} rows, round {}, gzip {}", rows, round, gzip));
        auto reply = client.RoundTrip(RequestText("GET", fmt::format("/known?rows={}", rows),
                                                  gzip ? "Accept-Encoding: gzip\r\n" : ""));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Header("Transfer-Encoding").has_value(),
                  plain.size() > Response::kStreamAfter);
        EXPECT_EQ(reply->Header("Content-Encoding").has_value(), gzip);
        std::optional<std::string> body = gzip ? testing::Gunzip(reply->body) : reply->body;
        ASSERT_TRUE(body);
        EXPECT_TRUE(*body == plain) << body->size() << " bytes, " << plain.size() << " written";
        if (gzip) {
          EXPECT_LT(reply->body.size(), plain.size() / 3);
        }
      }
    }
  }
}

// A streamed answer leaves the connection ready for the next request; HEAD gets the head
// alone; HTTP/1.0 gets the body up to the close, as it cannot read chunks.
TEST(ServerEncodingTest, StreamedAnswersEndCleanly) {
  TestServer server(pageHandler);
  const std::string plain = expectedPage(5000);
  Client client(server.port());
  auto head = client.RoundTrip(RequestText("HEAD", "/page?rows=5000", "Accept-Encoding: gzip\r\n"),
                               /*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head->Header("Content-Encoding"), "gzip");
  auto get = client.RoundTrip(RequestText("GET", "/page?rows=5000", "Accept-Encoding: gzip\r\n"));
  ASSERT_TRUE(get);
  EXPECT_EQ(testing::Gunzip(get->body), plain);
  auto empty = client.RoundTrip(RequestText("GET", "/no-content?rows=5000"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_FALSE(empty->Header("Transfer-Encoding"));
  EXPECT_EQ(empty->body, "");
  auto next = client.RoundTrip(RequestText("GET", "/page?rows=2"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, expectedPage(2));

  Client old(server.port());
  ASSERT_TRUE(old.Send("GET /page?rows=5000 HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n"));
  std::string raw = old.ReadToClose();
  size_t end = raw.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  std::string_view header(raw.data(), end);
  EXPECT_EQ(header.find("Transfer-Encoding"), std::string_view::npos) << header;
  EXPECT_EQ(header.find("Content-Length"), std::string_view::npos) << header;
  EXPECT_EQ(testing::Gunzip(std::string_view(raw).substr(end + 4)), plain);
}

// Once part of an answer is out, a failure cannot turn it into a 500: the connection ends
// without the end of the body, so the client knows the page is incomplete.
TEST(ServerEncodingTest, AHandlerThatFailsAfterSendingEndsTheConnectionUnfinished) {
  TestServer server(pageHandler);
  for (std::string_view accept : {"", "Accept-Encoding: gzip\r\n"}) {
    for (std::string_view path : {"/page-throw?rows=5000", "/page-cut?rows=5000"}) {
      SCOPED_TRACE(path);
      Client client(server.port());
      ASSERT_TRUE(client.Send(RequestText("GET", path, accept)));
      std::string raw = client.ReadToClose();
      EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw.substr(0, 100);
      EXPECT_GT(raw.size(), size_t{4096});  // the part sent, beyond the head
      EXPECT_FALSE(raw.ends_with("\r\n0\r\n\r\n"));
    }
  }
  Client after(server.port());
  EXPECT_TRUE(after.RoundTrip(RequestText("GET", "/page?rows=2")));
}

// A client that stops reading a long page is cut off by the write deadline: the handler is
// not held up past it, and the connection ends.
TEST(ServerEncodingTest, AClientThatStopsReadingIsCutOff) {
  std::promise<void> done;
  TestServer server(
      [&](Response& w, Request&) {
        w.Set("Content-Type", "text/html");
        std::string row(1024, 'r');
        for (int i = 0; i < 256 * 1024; ++i) w.Write(row);  // 256 MB, far past socket buffers
        done.set_value();
      },
      {.write_timeout = 200ms});
  Client client(server.port());
  ASSERT_TRUE(client.Send(RequestText("GET", "/")));
  ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
  std::string raw = client.ReadToClose();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(raw.size(), size_t{256} << 20);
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
      {"GET / HTTP/1.1\r\nHost: t\r\nHost: evil\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nHost: t\r\nHost: t\r\n\r\n", 400},
      {"\r\n\rGET / HTTP/1.1\r\nHost: t\r\n\r\n", 400},  // a CR alone is no empty line
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999\r\n\r\n", 413},
      {"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n", 431},
      // One field past what a header field can hold, yet within the header limit.
      {"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n", 431},
      // The same in the trailer of a chunked body, met when the handler reads the body, and
      // a chunk line past its limit (Beast would scan the last one again at every read).
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Big: " +
           std::string(100 * 1024, 'a') + "\r\n\r\n",
       431},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" +
           std::string(20 * 1024, 'a') + "\r\na\r\n0\r\n\r\n",
       431},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0;x=" +
           std::string(20 * 1024, 'a') + "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    Client client(server_.port());
    auto reply = client.RoundTrip(c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_EQ(reply->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(client.ClosedByServer());
  }
  auto after = bystander.RoundTrip(RequestText("GET", "/after"));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->body.starts_with("GET|/after|"));
}

TEST_F(ServerTest, TransferEncodingOtherThanChunkedIsRefused) {
  // Were the coding ignored, the body would be read as a second request and answered.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  for (std::string codings :
       {"Transfer-Encoding: chunked, identity\r\n", "Transfer-Encoding: xchunked\r\n",
        "Transfer-Encoding: identity\r\n", "Transfer-Encoding: gzip, chunked\r\n",
        "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"}) {
    SCOPED_TRACE(codings);
    Client client(server_.port());
    auto reply = client.RoundTrip("POST /x HTTP/1.1\r\nHost: t\r\n" + codings + "\r\n" + smuggled);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(client.ClosedByServer());
  }
}

TEST_F(ServerTest, TransferEncodingInHttp10IsRefused) {
  // HTTP/1.0 knows no chunked coding: a proxy may have framed this body otherwise.
  for (std::string framing :
       {"Transfer-Encoding: chunked\r\n", "Transfer-Encoding: chunked\r\nContent-Length: 12\r\n"}) {
    SCOPED_TRACE(framing);
    Client client(server_.port());
    auto reply = client.RoundTrip("POST /x HTTP/1.0\r\nConnection: keep-alive\r\n" + framing +
                                  "\r\n3\r\nabc\r\n0\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(client.ClosedByServer());
  }
}

TEST_F(ServerTest, AnswersWithoutReadingABodyNobodyAskedFor) {
  {
    // 30 MB announced and none sent: the answer comes at once, and the connection ends.
    Client client(server_.port());
    auto reply =
        client.RoundTrip("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 30000000\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "ignored");
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    // A small unread body is skipped, and the next request on the connection is read whole.
    Client client(server_.port());
    auto reply = client.RoundTrip(RequestText("POST", "/ignore", "", "GET /inside HTTP/1.1"));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->Header("Connection"));
    reply = client.RoundTrip(RequestText("GET", "/after"));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->body.starts_with("GET|/after|"));
  }
  {
    // A client that waits for "100 Continue" gets the answer alone, and the connection ends.
    Client client(server_.port());
    auto reply = client.RoundTrip(
        "PUT /ignore HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->Header("Connection"), "close");
  }
}

TEST_F(ServerTest, FormBodyPastTheLimitIsReadAndDropped) {
  const std::string form = "application/x-www-form-urlencoded";
  struct {
    size_t size;
    std::string want;  // length of the field "a" | bytes of the body kept
  } cases[] = {
      // Decoded, the form is held once: the body is given up.
      {kMaxFormBody, fmt::format("{}|0", kMaxFormBody - 2)},
      {kMaxFormBody + 1, "0|0"},
  };
  Client client(server_.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string body = "a=" + std::string(c.size - 2, 'x');
    auto reply =
        client.RoundTrip(RequestText("POST", "/form", "Content-Type: " + form + "\r\n", body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, c.want);
  }
  // The dropped body was read to its end: the connection goes on.
  auto reply = client.RoundTrip(RequestText("GET", "/after"));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->body.starts_with("GET|/after|"));
}

// A capped route refuses a longer body with 413 and ends the connection, reading no more of
// it than the cap: a declared length beyond it is refused unread (before "100 Continue").
TEST(ServerLimitsTest, CappedRouteRefusesLongerBodies) {
  TestServer server(WithBodyLimit(100, echoHandler));
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string chunk = "40\r\n" + std::string(64, 'x') + "\r\n";
  struct {
    std::string name, request;
    int status;
    std::string body;  // of a 200
  } cases[] = {
      {"form at the cap", RequestText("POST", "/form", form, "a=" + std::string(98, 'x')), 200,
       "98|0"},
      {"form past the cap", RequestText("POST", "/form", form, "a=" + std::string(99, 'x')), 413,
       ""},
      {"declared, none sent",
       "POST /form HTTP/1.1\r\nHost: t\r\n" + form + "Content-Length: 1000000\r\n\r\n", 413, ""},
      {"chunked past the cap",
       "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + chunk +
           "0\r\n\r\n",
       413, ""},
      {"waits for 100 Continue",
       "PUT /x HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 101\r\n\r\n", 413,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    auto reply = client.RoundTrip(c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply->body, c.body);
    } else {
      EXPECT_EQ(reply->Header("Connection"), "close");
      EXPECT_TRUE(client.ClosedByServer());
    }
  }
}

TEST(ServerLimitsTest, ChunkedBodyPastTheLimitGets413) {
  TestServer server(echoHandler, {.max_body_bytes = 1000});
  Client client(server.port());
  std::string chunk = std::string(600, 'x');
  auto reply = client.RoundTrip("PUT /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk) +
                                fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", chunk.size(), chunk));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_TRUE(client.ClosedByServer());
}

TEST(ServerLimitsTest, IdleAndSlowConnectionsAreClosed) {
  TestServer server(echoHandler, {.read_timeout = 300ms, .idle_timeout = 300ms});
  {
    Client never_sends(server.port());
    EXPECT_TRUE(never_sends.ClosedByServer());
  }
  {
    Client kept_alive(server.port());
    ASSERT_TRUE(kept_alive.RoundTrip(RequestText("GET", "/x")));
    EXPECT_TRUE(kept_alive.ClosedByServer());
  }
  {
    // A byte at a time: the request is never whole within its time, however steady the bytes.
    Client trickle(server.port());
    std::string request = RequestText("GET", "/x", "X-Slow: " + std::string(200, 'a') + "\r\n");
    for (char c : request) {
      if (!trickle.Silent() || !trickle.Send(std::string_view(&c, 1))) break;
      std::this_thread::sleep_for(20ms);
    }
    auto reply = trickle.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 408);
    EXPECT_TRUE(trickle.ClosedByServer());
  }
}

TEST(ServerLimitsTest, AtTheCapANewConnectionWaitsWhileEveryOneIsBusy) {
  TestServer server(echoHandler, {.max_connections = 2});
  // Busy: a request's first bytes came, the rest has not.
  auto first = std::make_unique<Client>(server.port());
  Client second(server.port());
  ASSERT_TRUE(first->Send("GET /a HTTP/1.1\r\n"));
  ASSERT_TRUE(second.Send("GET /b HTTP/1.1\r\n"));
  std::this_thread::sleep_for(100ms);

  Client third(server.port());
  ASSERT_TRUE(third.Send(RequestText("GET", "/c")));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(third.Silent()) << "a third connection was served past the cap of two";
  first.reset();  // a slot frees
  auto reply = third.Read();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->body.starts_with("GET|/c|"));
  EXPECT_TRUE(second.Silent()) << "a busy connection is never closed to make room";
}

TEST(ServerLimitsTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  TestServer server(echoHandler, {.max_connections = 2});
  Client older(server.port());
  ASSERT_TRUE(older.RoundTrip(RequestText("GET", "/older")));
  std::this_thread::sleep_for(50ms);
  // The other slot is held by a connection that has asked nothing yet: an answer in the last
  // slot would say "Connection: close" and free it by itself.
  Client newer(server.port());
  std::this_thread::sleep_for(50ms);

  Client wanted(server.port());
  auto reply = wanted.RoundTrip(RequestText("GET", "/wanted"));
  ASSERT_TRUE(reply) << "served at once, not after the idle deadline (60 s)";
  EXPECT_TRUE(reply->body.starts_with("GET|/wanted|"));
  EXPECT_TRUE(older.ClosedByServer()) << "the one idle longest was closed";
  auto again = newer.RoundTrip(RequestText("GET", "/again"));
  ASSERT_TRUE(again) << "the other one is still served";
  EXPECT_TRUE(again->body.starts_with("GET|/again|"));
}

std::string repeated(const std::string& request, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += request;
  return out;
}

// Near the cap (its last eighth) answers stop keeping connections alive, and at the cap, with
// a client waiting, the busy keep-alive connection held longest ends after its answer: a
// client asking back to back cannot keep its place for good.
TEST(ServerLimitsTest, NearTheCapConnectionsAreNotKeptAliveAndBusyOnesMakeRoom) {
  TestServer server(echoHandler, {.max_connections = 8});
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::optional<std::string>> connection;
  for (int i = 0; i < 7; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    auto reply = clients.back()->RoundTrip(RequestText("GET", "/x"));
    ASSERT_TRUE(reply);
    connection.push_back(reply->Header("Connection"));
  }
  // Six of eight: kept alive; the seventh: past the last eighth.
  EXPECT_EQ(connection[5], std::nullopt);
  EXPECT_EQ(connection[6], "close");
  EXPECT_TRUE(clients[6]->ClosedByServer());
  clients.pop_back();
}

TEST(ServerLimitsTest, AtTheCapBusyKeepAliveConnectionsEndAfterTheirAnswer) {
  TestServer server(echoHandler, {.max_connections = 4});
  // Every connection always has its next request waiting: 60 answers of 100 ms each.
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(busy.back()->Send(repeated(RequestText("GET", "/slow"), 60)));
  }
  std::this_thread::sleep_for(50ms);
  Client newcomer(server.port());
  auto reply = newcomer.RoundTrip(RequestText("GET", "/newcomer"));
  ASSERT_TRUE(reply) << "not served within the client's 5 s";
  EXPECT_TRUE(reply->body.starts_with("GET|/newcomer|"));
  // The room came from one ended after an answer that said so, long before its 60 (the
  // others may go on once nobody waits).
  int ended_early = 0;
  for (auto& client : busy) {
    int answers = 0;
    std::optional<std::string> last;
    for (std::optional<testing::Reply> r; answers < 10 && (r = client->Read()); ++answers) {
      last = r->Header("Connection");
    }
    if (answers < 10) {
      EXPECT_EQ(last, "close");
      EXPECT_TRUE(client->ClosedByServer());
      ++ended_early;
    }
  }
  EXPECT_GE(ended_early, 1);
}

// A client with a small receive buffer that sends `requests` and reads nothing: the server's
// answers soon fill both sides' buffers. The socket is non-blocking; -1 when it cannot connect.
int pipelineWithoutReading(int port, const std::string& requests) {
  int fd = testing::ConnectLoopback(port, {.receive_buffer = 4096, .nonblocking = true});
  if (fd < 0) return -1;
  pollfd writable{fd, POLLOUT, 0};
  ::poll(&writable, 1, 5000);
  // As much as the server takes; the rest stays unsent once it stops reading.
  for (std::string_view left = requests; !left.empty();) {
    ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    left.remove_prefix(static_cast<size_t>(n));
  }
  return fd;
}

// Waits up to `bound` for the server to end one of the connections without reading from
// them: the reset it gets shows as POLLERR or POLLHUP.
bool endedWithin(std::initializer_list<int> fds, std::chrono::milliseconds bound) {
  std::vector<pollfd> watch;
  for (int fd : fds) watch.push_back({fd, 0, 0});
  for (auto until = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < until;) {
    if (::poll(watch.data(), watch.size(), 50) <= 0) continue;
    for (const pollfd& p : watch) {
      if ((p.revents & (POLLERR | POLLHUP)) != 0) return true;
    }
  }
  return false;
}

// The write deadline spans the answers a client pipelined: one that reads nothing, and one
// that reads a trickle (each answer would come within the deadline, the whole never), are
// both ended with a reset once it has passed, while other clients are served.
TEST(ServerWriteDeadlineTest, StalledClientsEndWhateverTheyPipelined) {
  TestServer server(echoHandler, {.write_timeout = 500ms});
  const std::string pipeline = repeated(RequestText("GET", "/big"), 100);  // 4 MB of answers
  {
    int silent = pipelineWithoutReading(server.port(), pipeline);
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(endedWithin({silent}, 10s)) << "a client that reads nothing";
    ::close(silent);
  }
  {
    int trickle = pipelineWithoutReading(server.port(), pipeline);
    ASSERT_GE(trickle, 0);
    // 2 KB every 10 ms: 200 KB/s, so the 4 MB would take 20 s.
    size_t received = 0;
    bool ended = false;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !ended && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
      char chunk[2048];
      ssize_t n = ::recv(trickle, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) received += static_cast<size_t>(n);
      ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    }
    EXPECT_TRUE(ended) << "a client that reads a trickle";
    EXPECT_LT(received, 100u * 40 * 1024) << "it was cut off before the last answer";
    ::close(trickle);
  }
  Client reader(server.port());
  auto reply = reader.RoundTrip(RequestText("GET", "/big"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.size(), 40u * 1024);
}

TEST(ServerWriteDeadlineTest, AtTheCapAClientThatDoesNotReadMakesRoom) {
  TestServer server(echoHandler, {.write_timeout = 60s, .max_connections = 2});
  const std::string pipeline = repeated(RequestText("GET", "/big"), 50);
  int a = pipelineWithoutReading(server.port(), pipeline);
  int b = pipelineWithoutReading(server.port(), pipeline);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  Client wanted(server.port());
  auto reply = wanted.RoundTrip(RequestText("GET", "/wanted"));
  ASSERT_TRUE(reply) << "served while both slots are held, not after the write deadline (60 s)";
  EXPECT_TRUE(reply->body.starts_with("GET|/wanted|"));
  EXPECT_TRUE(endedWithin({a, b}, 5s)) << "one of them was ended for it";
  ::close(a);
  ::close(b);
}

TEST(ServerLogTest, HandlerFailureLogsOneLineWithoutSecrets) {
  TestServer server(echoHandler);
  Client client(server.port());
  ::testing::internal::CaptureStderr();
  auto reply = client.RoundTrip(
      RequestText("POST", "/throw?token=q-secret", "Cookie: s=c-secret\r\n", "b-secret"));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_TRUE(log.ends_with(" Handler failed: POST /throw: boom\n")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST(ServerDrainTest, RequestInFlightFinishesIdleOnesEnd) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestServer server([&](Response& w, Request& r) {
    if (r.path == "/slow") released.wait();
    w.Write("done " + r.path);
  });
  Client idle(server.port());
  ASSERT_TRUE(idle.RoundTrip(RequestText("GET", "/first")));
  Client busy(server.port());
  ASSERT_TRUE(busy.Send(RequestText("GET", "/slow")));
  std::this_thread::sleep_for(100ms);  // the slow request reaches its handler

  auto drained = std::async(std::launch::async, [&] { return server.listener().Drain(5s); });
  EXPECT_TRUE(idle.ClosedByServer());
  release.set_value();
  auto reply = busy.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "done /slow");
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(drained.get());
}

TEST(ListenTest, EmptyHostTakesIPv4Loopback) {
  auto listener = Listener::Listen(":0");
  ASSERT_TRUE(listener) << listener.error().Message();
  // Dropped: Serve ends with an error when the test closes the listener.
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
