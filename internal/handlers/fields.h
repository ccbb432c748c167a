// Reading request fields the way every page reads them.
//
// Thread safety: functions of their arguments (and of the clock), safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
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

// A sum of money typed as a plain decimal: an optional sign, digits, and an optional point with
// digits after it ("125", "125.50", "-3", ".5" and "5." included). Nothing for any other text:
// empty, blanks, an exponent, hexadecimal, inf or nan, a thousands separator or a currency sign.
[[nodiscard]] std::optional<double> ParsePlainDecimal(std::string_view text);

// The most characters a text field takes: a short one (a name, an e-mail, a phone, a reference,
// a date) and a long one (an address, notes, a description). No one typing meets them; they keep
// one request from making every page that shows the text megabytes long.
inline constexpr size_t kShortText = 1000;
inline constexpr size_t kLongText = 20000;

// A text a form sends, as the page checks it before storing it: the name it is called by in a
// message (it starts the sentence), the value, the most characters it may have.
struct TextField {
  std::string_view label;
  std::string_view value;
  size_t max_chars;
};

// Why a form's texts are refused, if they are.
struct TextRefusal {
  // True when a value is not UTF-8 or holds a NUL character, which no browser's form sends:
  // answered 400 with the message. False when a value is too long: the form is shown again
  // with the message.
  bool bad_encoding = false;
  // "Name must be UTF-8 text without NUL characters", "Notes must be at most 20000 characters
  // long".
  std::string message;
};

// The refusal of the first field that is not valid UTF-8 (overlong forms, surrogates and code
// points beyond U+10FFFF included) or holds NUL; else of the first that has more characters
// (code points) than its max_chars; else empty.
[[nodiscard]] std::optional<TextRefusal> CheckTexts(std::span<const TextField> fields);

// The refusal of a date field whose text the database would keep as a number rather than as
// text: a date column stores a text that reads as a number ("2026.5", "20260105", " 1e3 ") as
// that number, which is no date, which no report can place, and which a cluster's node cannot
// even send back (libdqlite stops the node on a real number in a date column). The message
// ("Order date must be a date written YYYY-MM-DD, such as 2026-03-31; got \"2026.5\""), or
// nothing for any other text (a date, an empty field, a text that is not a number).
[[nodiscard]] std::optional<std::string> RefuseNumberAsDate(std::string_view label,
                                                            std::string_view text);

// Today's date on the server's local clock, YYYY-MM-DD: the default date of a new order and a
// new journal entry.
[[nodiscard]] std::string localToday();

}  // namespace handlers
