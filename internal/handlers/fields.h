// Reading request fields the way every page reads them.
//
// Thread safety: functions of their arguments (and of the clock), safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace handlers {

// True for the request that asks for a block of a list alone: an htmx request
// ("HX-Request" exactly "true") whose query key "partial" is exactly "true". Both are needed.
[[nodiscard]] bool wantsPartial(const http::Request& r);

// A number typed into a form, read in the usual notation: an optional sign, digits with an
// optional fraction and exponent ("12.50", ".5", "1e3"), hexadecimal with a p exponent
// ("0x1.8p1"), or inf, infinity and nan in any case (after an optional sign, but for nan).
// The whole text must be the number: empty text, a blank around it, a thousands separator or
// a currency sign read as 0. A number beyond the range of a double reads as infinite.
[[nodiscard]] double ParseNumber(std::string_view text);

// Today's date on the server's local clock, YYYY-MM-DD: the default date of a new order and a
// new journal entry.
[[nodiscard]] std::string localToday();

}  // namespace handlers
