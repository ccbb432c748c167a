#include "platform/http/answers.h"

#include <fmt/format.h>

#include <array>

#include "platform/base/log.h"
#include "platform/http/text.h"
#include "platform/tmpl/tmpl.h"

namespace http {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kTextHtml = "text/html; charset=utf-8";

// Only the first bytes of a body decide its type, as in browsers.
constexpr size_t kSniffLength = 512;

bool isSniffSpace(char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// An HTML signature: the letters match in any case, and a blank or '>' must follow.
bool matchesHtml(std::string_view data, std::string_view signature) {
  if (data.size() < signature.size() + 1) return false;
  for (size_t i = 0; i < signature.size(); ++i) {
    if (detail::ToLower(data[i]) != detail::ToLower(signature[i])) return false;
  }
  char next = data[signature.size()];
  return next == ' ' || next == '>';
}

constexpr std::array<std::string_view, 17> kHtmlSignatures = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

struct ExactSignature {
  std::string_view prefix;
  std::string_view type;
};

// Signatures matched on the bytes as they are, without skipping white space.
constexpr std::array<ExactSignature, 10> kExactSignatures = {{
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"\x1F\x8B\x08", "application/x-gzip"},
}};

// The text with control bytes shown as \xNN, so that a log line stays one line.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

bool IsHtmx(const Request& r) { return r.Header("hx-request") == "true"; }

void LogFailure(const Request& r, std::string_view what, std::string_view label) {
  base::Log(
      fmt::format("{}: {} {}: {}", label, printable(r.method), printable(r.path), printable(what)));
}

void Error(Response& w, std::string_view message, int status) {
  w.status = status;
  std::erase_if(w.headers,
                [](const auto& field) { return detail::EqualFold(field.first, "content-length"); });
  w.Set("Content-Type", kTextPlain);
  w.Set("X-Content-Type-Options", "nosniff");
  w.body.assign(message);
  w.body.push_back('\n');
}

void Redirect(Response& w, const Request& r, std::string_view target, int status) {
  w.status = status;
  w.Set("Location", target);
  w.body.clear();
  if (r.method == "GET" || r.method == "HEAD") {
    std::string_view reason = status == 301   ? "Moved Permanently"
                              : status == 302 ? "Found"
                              : status == 307 ? "Temporary Redirect"
                              : status == 308 ? "Permanent Redirect"
                                              : "See Other";
    w.Set("Content-Type", kTextHtml);
    w.body.append("<a href=\"").append(tmpl::HtmlEscape(target)).append("\">");
    w.body.append(reason).append("</a>.\n");
  }
}

void HtmxRedirect(Response& w, std::string_view target) {
  w.status = 200;
  w.body.clear();
  w.Set("HX-Redirect", target);
}

void RedirectAfterChange(Response& w, const Request& r, std::string_view target) {
  if (IsHtmx(r)) {
    HtmxRedirect(w, target);
  } else {
    Redirect(w, r, target, 303);
  }
}

std::string_view SniffContentType(std::string_view body) {
  std::string_view data = body.substr(0, kSniffLength);
  size_t first = 0;
  while (first < data.size() && isSniffSpace(data[first])) ++first;
  std::string_view trimmed = data.substr(first);

  for (std::string_view signature : kHtmlSignatures) {
    if (matchesHtml(trimmed, signature)) return kTextHtml;
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const ExactSignature& signature : kExactSignatures) {
    if (data.starts_with(signature.prefix)) return signature.type;
  }
  if (data.starts_with(std::string_view("PK\x03\x04", 4))) return "application/zip";
  for (char c : trimmed) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return kTextPlain;
}

}  // namespace http
