// HTML escaping of text for an element's content or a quoted attribute value.
//
// The rule: & < > " ' become &amp; &lt; &gt; &#34; &#39;, and NUL becomes U+FFFD (a browser
// would drop or mangle it); every other byte, invalid UTF-8 included, passes as it is. This is
// for text that handlers and answers write by hand; the template engine escapes by context
// with rules of its own and does not use it.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace http {

// Appends the escaped text to out: AppendHtmlEscaped(out, "a<b") appends "a&lt;b".
void AppendHtmlEscaped(std::string& out, std::string_view text);

// The escaped text: HtmlEscape("\"x\" & 'y'") is "&#34;x&#34; &amp; &#39;y&#39;".
[[nodiscard]] std::string HtmlEscape(std::string_view text);

}  // namespace http
