#include "platform/http/request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace http {
namespace {

constexpr const char* kUrlEncoded = "application/x-www-form-urlencoded";
constexpr const char* kMultipart = "multipart/form-data; boundary=XyZ";

std::string multipartBody() {
  return "preamble\r\n"
         "--XyZ\r\n"
         "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
         "line one\r\nline two\r\n"
         "--XyZ\r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
         "Content-Type: text/plain\r\n\r\n"
         "file text\r\n"
         "--XyZ\r\n"
         "content-disposition: form-data; name=\"a\"\r\n\r\n"
         "from multipart\r\n"
         "--XyZ--\r\n";
}

TEST(FormValueTest, SourcesAndDecoding) {
  struct {
    const char* method;
    std::string content_type;
    std::string body;
    std::string query;
    const char* field;
    std::string want;
  } cases[] = {
      {"POST", kUrlEncoded, "a=1&a=2", "", "a", "1"},
      {"POST", kUrlEncoded, "a=body", "a=query", "a", "body"},
      {"POST", kUrlEncoded, "x=1", "a=query", "a", "query"},
      {"POST", "application/x-www-form-urlencoded; charset=UTF-8", "a=1", "", "a", "1"},
      {"PUT", kUrlEncoded, "name=Acme+Corp", "", "name", "Acme Corp"},
      {"PATCH", kUrlEncoded, "a=1", "", "a", "1"},
      {"DELETE", kUrlEncoded, "a=1", "", "a", "1"},
      {"GET", kUrlEncoded, "a=body", "", "a", ""},  // a GET body is no form
      {"POST", "text/plain", "a=body", "", "a", ""},
      {"POST", kUrlEncoded, "a=%41%2b%26", "", "a", "A+&"},
      {"POST", kUrlEncoded, "a=+%20x%20+", "", "a", "  x  "},  // nothing trimmed
      {"POST", kUrlEncoded, "a=%zz&b=2", "", "a", ""},         // bad escape: pair left out
      {"POST", kUrlEncoded, "a=%zz&b=2", "", "b", "2"},
      {"POST", kUrlEncoded, "a=%4", "a=q", "a", "q"},
      {"POST", kUrlEncoded, "a=1;b=2", "", "a", ""},  // semicolons are no separator
      {"POST", kUrlEncoded, "flag&b=", "", "flag", ""},
      {"POST", kUrlEncoded, "=x&k=v", "", "k", "v"},
      {"POST", kUrlEncoded, "a=1", "", "missing", ""},
      {"POST", kUrlEncoded, "a=" + std::string(10 << 20, 'x'), "b=q", "b", "q"},
      {"POST", kUrlEncoded, "a=1&" + std::string(10 << 20, 'x'), "", "a", ""},  // over 10 MB
      {"POST", kMultipart, multipartBody(), "", "note", "line one\r\nline two"},
      {"POST", kMultipart, multipartBody(), "a=query", "a", "query"},  // query comes first
      {"POST", kMultipart, multipartBody(), "", "a", "from multipart"},
      {"POST", kMultipart, multipartBody(), "", "file", ""},  // files are not fields
      {"POST", "multipart/form-data; boundary=\"XyZ\"", multipartBody(), "", "a", "from multipart"},
      {"POST", kMultipart, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end", "",
       "a", ""},  // broken framing contributes nothing
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.headers.emplace("content-type", c.content_type);
    r.body = c.body;
    r.raw_query = c.query;
    EXPECT_EQ(r.FormValue(c.field), c.want)
        << c.method << " " << c.content_type << " " << c.body.substr(0, 60) << " ?" << c.query
        << " field " << c.field;
  }
}

TEST(ParseIDTest, Table) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"abc", 0},
      {"1.5", 0},
      {" 1", 0},
      {"1 ", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"--1", 0},
      {"99999999999999999999x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseID(c.text), c.want) << '"' << c.text << '"';
}

TEST(RequestTest, HeadersCookiesAndQuery) {
  Request r;
  r.headers.emplace("hx-request", "true");
  r.headers.emplace("cookie", "a=1; ostrell-session=\"abc\"; bad=x\\y");
  r.headers.emplace("cookie", "second=2; a=later");
  r.raw_query = "search=acme+co&partial=true&search=other&bad=%z";
  r.path_values.emplace("id", "7");

  EXPECT_EQ(r.Header("HX-Request"), "true");
  EXPECT_EQ(r.Header("X-Missing"), "");
  EXPECT_EQ(r.Cookie("a"), "1");
  EXPECT_EQ(r.Cookie("ostrell-session"), "abc");
  EXPECT_EQ(r.Cookie("second"), "2");
  EXPECT_EQ(r.Cookie("bad"), std::nullopt);  // a backslash is no cookie value
  EXPECT_EQ(r.Cookie("none"), std::nullopt);
  EXPECT_EQ(r.QueryValue("search"), "acme co");
  EXPECT_EQ(r.QueryValue("partial"), "true");
  EXPECT_EQ(r.QueryValue("bad"), "");
  EXPECT_EQ(r.PathValue("id"), "7");
  EXPECT_EQ(r.PathValue("lineID"), "");
}

TEST(RequestTest, ReadBodyKeepsItWithinTheLimitAndDropsItBeyond) {
  struct {
    size_t size, limit;
    bool kept;
  } cases[] = {{0, 0, true}, {5, 5, true}, {6, 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    StringBodySource source(std::string(c.size, 'b'));
    Request r;
    r.SetBodySource(&source);
    EXPECT_TRUE(r.body.empty()) << "nothing is read before it is asked for";
    EXPECT_EQ(r.ReadBody(c.limit), c.kept);
    EXPECT_EQ(r.body.size(), c.kept ? c.size : 0);
    // The first read decides: a dropped body does not come back for a larger limit.
    EXPECT_EQ(r.ReadBody(100), c.kept);
  }
  // Past a cap the body is refused, not dropped: the server answers 413.
  StringBodySource source(std::string(6, 'b'));
  Request r;
  r.SetBodySource(&source);
  r.LimitBody(5);
  r.LimitBody(100);  // a cap only comes down
  try {
    (void)r.ReadBody(100);
    ADD_FAILURE() << "a body past the cap was read";
  } catch (const BodyError& e) {
    EXPECT_EQ(e.status(), 413);
  }
}

TEST(FormValues, GivesEveryValueBodyFirstThenQuery) {
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nfrom-multipart\r\n--b--\r\n";
  constexpr size_t kLimit = 10485760;
  // A form body of exactly the limit, and one byte more: "a=1&pad=xxx...".
  const std::string at_limit = "a=1&pad=" + std::string(kLimit - 8, 'x');
  const std::string over_limit = at_limit + "x";
  const std::string urlencoded = "application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    std::string method;
    std::string content_type;
    std::string body;
    std::string query;
    std::vector<std::string> want;  // all values of "a"
  } cases[] = {
      {"repeated in order", "POST", urlencoded, "a=3&b=x&a=1&a=", "", {"3", "1", ""}},
      {"body before query", "POST", urlencoded, "a=2", "a=9&a=8", {"2", "9", "8"}},
      {"media type in any case, with parameters",
       "POST",
       "Application/X-WWW-Form-Urlencoded; charset=UTF-8",
       "a=1",
       "",
       {"1"}},
      {"escapes decoded, bad pairs left out",
       "POST",
       urlencoded,
       "a=%31+2&a=%zz&a=%2B",
       "",
       {"1 2", "+"}},
      {"multipart contributes nothing",
       "POST",
       "multipart/form-data; boundary=b",
       multipart,
       "a=q",
       {"q"}},
      {"a body of the limit is read", "POST", urlencoded, at_limit, "", {"1"}},
      {"a body over the limit is not, the query is", "POST", urlencoded, over_limit, "a=q", {"q"}},
      {"no content type: query only", "POST", "", "a=1", "a=q", {"q"}},
      {"a GET body is not read", "GET", urlencoded, "a=1", "", {}},
      {"nothing sent", "POST", urlencoded, "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = c.method;
    if (!c.content_type.empty()) r.headers.emplace("content-type", c.content_type);
    r.body = c.body;
    r.raw_query = c.query;
    EXPECT_EQ(r.FormValues("a"), c.want);
    // FormValue reads the same parse; its first value is the list's first.
    EXPECT_EQ(r.FormValue("a"), c.want.empty() ? "" : c.want.front());
  }
}

}  // namespace
}  // namespace http
