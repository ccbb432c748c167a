#include "platform/http/answers.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

TEST(SniffTest, Table) {
  constexpr const char* kHtml = "text/html; charset=utf-8";
  constexpr const char* kText = "text/plain; charset=utf-8";
  struct {
    std::string body;
    const char* want;
  } cases[] = {
      {"<!DOCTYPE html>\n<html>", kHtml},
      {"<!doctype HTML><p>", kHtml},
      {"  \r\n\t<html lang=\"en\">", kHtml},
      {"<HEAD>", kHtml},
      {"<div class=\"x\">", kHtml},
      {"<table>", kHtml},
      {"<a href=\"/\">", kHtml},
      {"<p>", kHtml},
      {"<b>bold</b>", kHtml},
      {"<br>", kHtml},
      {"<h1>", kHtml},
      {"<script>", kHtml},
      {"<!-- note -->", kHtml},
      {"<tr><td>", kText},  // not a signature
      {"<span class=\"x\">", kText},
      {"<divx>", kText},  // the tag must end in a blank or '>'
      {"<html", kText},   // nothing follows the signature
      {"plain words", kText},
      {"   ", kText},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\x0D\x0A\x1A\x0A....", "image/png"},
      {std::string("bin\0ary", 7), "application/octet-stream"},
      {"\x01\x02", "application/octet-stream"},
      {std::string(600, 'a') + std::string(1, '\0'), kText},  // only the first 512 bytes count
  };
  for (const auto& c : cases) EXPECT_EQ(SniffContentType(c.body), c.want) << c.body.substr(0, 30);
}

Request withMethod(const char* method, const char* hx = nullptr) {
  Request r;
  r.method = method;
  if (hx != nullptr) r.headers.emplace("hx-request", hx);
  return r;
}

TEST(AnswersTest, ErrorReplacesBodyAndKeepsOtherHeaders) {
  Response w;
  w.Add("Set-Cookie", "a=1");
  w.Set("Content-Type", "text/html");
  w.Set("Content-Length", "99");
  w.Write("partial page");
  Error(w, "sql: no rows in result set", 404);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "sql: no rows in result set\n");
  EXPECT_EQ(w.Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.Get("Set-Cookie"), "a=1");
  EXPECT_FALSE(w.Has("Content-Length"));
}

TEST(AnswersTest, Redirects) {
  struct {
    const char* method;
    const char* hx;
    int status;
    const char* location;
    const char* hx_redirect;
    const char* body;
  } cases[] = {
      {"GET", nullptr, 303, "/a?x=1&y=\"2\"", "",
       "<a href=\"/a?x=1&amp;y=&#34;2&#34;\">See Other</a>.\n"},
      {"HEAD", nullptr, 303, "/a?x=1&y=\"2\"", "",
       "<a href=\"/a?x=1&amp;y=&#34;2&#34;\">See Other</a>.\n"},
      {"POST", nullptr, 303, "/a?x=1&y=\"2\"", "", ""},
      {"POST", "True", 303, "/a?x=1&y=\"2\"", "", ""},  // htmx only for exactly "true"
      {"PUT", "true", 200, "", "/a?x=1&y=\"2\"", ""},
      {"GET", "true", 200, "", "/a?x=1&y=\"2\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " hx=" + (c.hx ? c.hx : "-"));
    Request r = withMethod(c.method, c.hx);
    Response w;
    w.Write("leftover");
    RedirectAfterChange(w, r, "/a?x=1&y=\"2\"");
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.Get("Location"), c.location);
    EXPECT_EQ(w.Get("HX-Redirect"), c.hx_redirect);
    EXPECT_EQ(w.body, c.body);
  }
  EXPECT_TRUE(IsHtmx(withMethod("GET", "true")));
  EXPECT_FALSE(IsHtmx(withMethod("GET", "1")));
  EXPECT_FALSE(IsHtmx(withMethod("GET")));
}

}  // namespace
}  // namespace http
