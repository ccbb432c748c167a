// The system's standard answers: plain-text errors, redirects and their htmx form, and the
// log line of a failure met while answering.
//
// Thread safety: every function may be called from any number of threads at once, each on its
// own request and response.
#pragma once

#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace http {

// True when the request's "HX-Request" header is exactly "true".
[[nodiscard]] bool IsHtmx(const Request& r);

// The plain-text error answer: the status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and the message plus a line feed as the whole body
// (anything written before is discarded).
void Error(Response& w, std::string_view message, int status);

// The redirect answer: the status (303 unless given) with Location set to the target as
// given; for a GET or HEAD a short HTML body that links to the (HTML-escaped) target, such as
// <a href="/login">See Other</a>. and a line feed, no body otherwise.
void Redirect(Response& w, const Request& r, std::string_view target, int status = 303);

// The htmx form of a redirect after a change: status 200, empty body, "HX-Redirect" = target.
void HtmxRedirect(Response& w, std::string_view target);

// Redirects after a change: HtmxRedirect for an htmx request, Redirect (303) otherwise.
void RedirectAfterChange(Response& w, const Request& r, std::string_view target);

// Logs the one line that a failure the operator must learn of gets while answering r:
//   "<label>: <METHOD> <path>: <what>"
// with the decoded path alone (no query) and control bytes of any part shown as \xNN, so that
// the entry stays one line. Nothing else of the request is written (no query, form value,
// header or cookie): `what` is an error's text, never a value the client sent.
void LogFailure(const Request& r, std::string_view what, std::string_view label = "Request failed");

// The content type sniffed from the first 512 bytes of a body, by the browsers' rules:
// after leading white space, one of the HTML signatures (<!DOCTYPE HTML, <HTML, <HEAD,
// <SCRIPT, <IFRAME, <H1, <DIV, <FONT, <TABLE, <A, <STYLE, <TITLE, <B, <BODY, <BR, <P, <!--,
// in any case, followed by a blank or '>') gives "text/html; charset=utf-8"; "<?xml" gives
// "text/xml; charset=utf-8"; PDF, PostScript, byte-order marks, GIF, PNG, JPEG, gzip and zip
// have their types; other text "text/plain; charset=utf-8", binary bytes
// "application/octet-stream".
[[nodiscard]] std::string_view SniffContentType(std::string_view body);

}  // namespace http
