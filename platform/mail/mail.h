// E-mail: composing a MIME message and handing it to an SMTP server.
//
// Compose builds the message text itself (RFC 5322 headers, a multipart/mixed body with a
// plain-text part and attachments, all in base64), and refuses anything that could change the
// message's structure: a carriage return or line feed in any header value, an address that is
// not a plain user@domain, a file name with quotes or control characters. Names and subjects
// outside ASCII are written as RFC 2047 encoded words, so every header stays 7-bit.
//
// Send speaks SMTP through libcurl: smtp://host:port (STARTTLS whenever the server offers it)
// or smtps://host:port (TLS from the first byte), with AUTH when a user is set. The password is
// handed to libcurl alone and never appears in an error or a log line. The whole exchange,
// connecting included, is bounded by SmtpSettings::timeout.
//
// Example:
//   mail::Message m{.from = {"Shop", "billing@shop.example"},
//                   .to = {"Ana", "ana@example.com"}, .subject = "Invoice", .text = "..."};
//   auto bytes = mail::Compose(m, mail::NewMessageID("shop.example"));
//   if (bytes) auto sent = mail::Send(settings, m, *bytes);
//
// Thread safety: Compose is a pure function; Send may run on any number of threads at once
// (each call has its own libcurl handle). Send blocks its thread for up to the timeout.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace mail {

// A mailbox: a display name (any UTF-8, may be empty) and an address (user@domain, ASCII).
struct Address {
  std::string name{};
  std::string email{};
};

struct Attachment {
  std::string filename;      // ASCII, no quote, backslash or control character
  std::string content_type;  // "application/pdf"
  std::string data;
};

struct Message {
  Address from;
  Address to;
  std::string subject{};  // UTF-8
  std::string text{};     // UTF-8 body; line feeds become CRLF
  std::vector<Attachment> attachments{};
};

// Why an address is refused, or none: it must be user@domain in printable ASCII with no blank,
// no control character and none of ()<>[],;:\" ; one "@", with text on both sides.
[[nodiscard]] base::Result<void> CheckAddress(std::string_view email);

// A fresh Message-ID "<random@domain>" (random: 16 bytes from the system's generator in hex).
[[nodiscard]] std::string NewMessageID(std::string_view domain);

// The message as sent: headers (Date, From, To, Subject, Message-ID, MIME-Version,
// Content-Type), a blank line, the MIME body; CRLF line ends. `date` is the Date header's value
// (empty: the current time in UTC). Errors: "invalid <field> address: ...", "<field> must not
// contain a line break", "invalid attachment file name ...". Nothing is composed then.
[[nodiscard]] base::Result<std::string> Compose(const Message& message, std::string_view message_id,
                                                std::string_view date = {});

struct SmtpSettings {
  std::string url;         // smtp://host:port or smtps://host:port
  std::string user{};      // empty: no AUTH
  std::string password{};  // never logged or shown
  std::chrono::milliseconds timeout{30000};
};

// Sends `composed` (from Compose) from message.from.email to message.to.email. Errors name
// what happened, in words fit for the user:
//   "the mail server refused the message: <code> <server's text>"  (a 4xx or 5xx reply)
//   "the mail server did not answer within <n> seconds"
//   "could not reach the mail server: <libcurl's reason>"
//   "SMTP_URL must start with smtp:// or smtps://"
// The addresses are checked as CheckAddress does before anything is sent.
[[nodiscard]] base::Result<void> Send(const SmtpSettings& settings, const Message& message,
                                      std::string_view composed);

}  // namespace mail
