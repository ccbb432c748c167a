#include "platform/mail/mail.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>

namespace mail {
namespace {

constexpr std::string_view kCRLF = "\r\n";

bool hasLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool isAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80 || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string base64(std::string_view data) {
  std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                    data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Base64 in lines of 76 characters, each ended by CRLF (the MIME limit).
std::string base64Lines(std::string_view data) {
  const std::string encoded = base64(data);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 76 * 2 + 2);
  for (size_t i = 0; i < encoded.size(); i += 76) {
    out.append(encoded, i, 76);
    out.append(kCRLF);
  }
  return out;
}

// RFC 2047 encoded words ("=?UTF-8?B?...?="), each at most 75 characters and cut between
// characters, never inside one; words after the first go on folded lines.
std::string encodedWords(std::string_view text) {
  constexpr size_t kMaxBytes = 36;  // 48 base64 characters, 60 with the framing
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = std::min(text.size(), start + kMaxBytes);
    // Back off to the start of a character (a byte that is not 10xxxxxx).
    while (end < text.size() && end > start + 1 &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    if (!out.empty()) out.append("\r\n ");
    out += "=?UTF-8?B?" + base64(text.substr(start, end - start)) + "?=";
    start = end;
  }
  return out;
}

// A header's free text: as it is when it is plain ASCII, otherwise encoded words.
std::string headerText(std::string_view text) {
  return isAscii(text) ? std::string(text) : encodedWords(text);
}

// A mailbox for From or To: "name" <email>, the name quoted (or encoded), or the bare address.
std::string mailbox(const Address& a) {
  if (a.name.empty()) return a.email;
  std::string name;
  if (isAscii(a.name)) {
    name = "\"";
    for (char c : a.name) {
      if (c == '"' || c == '\\') name += '\\';
      name += c;
    }
    name += '"';
  } else {
    // The address on a line of its own, so that a long name keeps every line short.
    return encodedWords(a.name) + "\r\n <" + a.email + ">";
  }
  return name + " <" + a.email + ">";
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view("!#$&^_.+-").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isContentType(std::string_view s) {
  size_t slash = s.find('/');
  return slash != std::string_view::npos && isToken(s.substr(0, slash)) &&
         isToken(s.substr(slash + 1));
}

std::string randomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

std::string nowRfc5322() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Line feeds (with or without a carriage return before them) as CRLF.
std::string crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 20);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.append(kCRLF);
    } else if (text[i] == '\n') {
      out.append(kCRLF);
    } else {
      out += text[i];
    }
  }
  return out;
}

// The upload of the composed message to libcurl.
struct Upload {
  std::string_view data;
  size_t offset = 0;
};

size_t readUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  size_t n = std::min(size * count, up->data.size() - up->offset);
  std::memcpy(buffer, up->data.data() + up->offset, n);
  up->offset += n;
  return n;
}

// The server's replies as libcurl hears them, for the text of a refusal. Only what the server
// sends is kept (our own commands, AUTH among them, are never looked at).
struct Replies {
  std::string current;  // the lines so far of a multi-line reply
  // The last complete reply that refused something ("550 5.7.1 Relaying denied"): the
  // server's "221 Bye" to the QUIT that follows a refusal must not hide it.
  std::string refusal;
};

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN) return 0;
  auto* replies = static_cast<Replies*>(user);
  std::string_view in(data, size);
  while (!in.empty()) {
    size_t end = in.find('\n');
    std::string_view line = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) continue;
    const bool more = line.size() > 3 && line[3] == '-';
    std::string text;
    for (char c : line.substr(0, 300)) text += (c >= 0x20 && c < 0x7f) ? c : '?';
    // "250-first" ... "250 last": the code once, then each line's text.
    std::string_view rest = text.size() > 4 ? std::string_view(text).substr(4) : "";
    if (replies->current.empty()) {
      replies->current = text;
    } else if (!rest.empty()) {
      replies->current.append(" ").append(rest);
    }
    if (!more) {
      if (!replies->current.empty() && (replies->current[0] == '4' || replies->current[0] == '5')) {
        replies->refusal = std::move(replies->current);
      }
      replies->current.clear();
    }
  }
  return 0;
}

std::once_flag curl_once;

}  // namespace

base::Result<void> CheckAddress(std::string_view email) {
  if (email.empty()) return base::Fail("the address is empty");
  if (hasLineBreak(email)) return base::Fail("the address contains a line break");
  for (unsigned char c : email) {
    if (c <= 0x20 || c >= 0x7f) {
      return base::Fail("the address may hold only letters, digits and punctuation, no blank");
    }
    if (std::string_view("()<>[],;:\\\"").find(static_cast<char>(c)) != std::string_view::npos) {
      return base::Fail(fmt::format("the address may not contain '{}'", static_cast<char>(c)));
    }
  }
  size_t at = email.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == email.size() ||
      email.find('@', at + 1) != std::string_view::npos) {
    return base::Fail("the address must be of the form name@domain");
  }
  return base::Ok();
}

std::string NewMessageID(std::string_view domain) {
  return fmt::format("<{}@{}>", randomHex(16), domain);
}

base::Result<std::string> Compose(const Message& m, std::string_view message_id,
                                  std::string_view date) {
  struct Field {
    std::string_view name;
    std::string_view value;
  };
  for (const Field& f :
       {Field{"From name", m.from.name}, Field{"To name", m.to.name}, Field{"Subject", m.subject},
        Field{"Message-ID", message_id}, Field{"Date", date}}) {
    if (hasLineBreak(f.value))
      return base::Fail(std::string(f.name) + " must not contain a line break");
  }
  if (auto ok = CheckAddress(m.from.email); !ok) {
    return base::Fail("invalid From address: " + ok.error().Message());
  }
  if (auto ok = CheckAddress(m.to.email); !ok) {
    return base::Fail("invalid To address: " + ok.error().Message());
  }
  if (!isAscii(message_id)) return base::Fail("Message-ID must be plain ASCII");
  for (const Attachment& a : m.attachments) {
    if (a.filename.empty() || !isAscii(a.filename) ||
        a.filename.find_first_of("\"\\") != std::string::npos) {
      return base::Fail("invalid attachment file name \"" + headerText(a.filename) + "\"");
    }
    if (!isContentType(a.content_type)) {
      return base::Fail("invalid attachment content type \"" + headerText(a.content_type) + "\"");
    }
  }

  const std::string boundary = "=_part_" + randomHex(12);
  std::string out;
  out += "Date: " + (date.empty() ? nowRfc5322() : std::string(date)) + "\r\n";
  out += "From: " + mailbox(m.from) + "\r\n";
  out += "To: " + mailbox(m.to) + "\r\n";
  out += "Subject: " + headerText(m.subject) + "\r\n";
  out += "Message-ID: " + std::string(message_id) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n";
  out += "\r\n";
  out += "This is a message in MIME format.\r\n";
  out += "\r\n--" + boundary + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: base64\r\n\r\n";
  out += base64Lines(crlf(m.text));
  for (const Attachment& a : m.attachments) {
    out += "\r\n--" + boundary + "\r\n";
    out += "Content-Type: " + a.content_type + "; name=\"" + a.filename + "\"\r\n";
    out += "Content-Disposition: attachment; filename=\"" + a.filename + "\"\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    out += base64Lines(a.data);
  }
  out += "\r\n--" + boundary + "--\r\n";
  return out;
}

base::Result<void> Send(const SmtpSettings& settings, const Message& message,
                        std::string_view composed) {
  const std::string_view url = settings.url;
  auto startsWith = [&url](std::string_view prefix) {
    return url.size() > prefix.size() && strncasecmp(url.data(), prefix.data(), prefix.size()) == 0;
  };
  const bool implicit_tls = startsWith("smtps://");
  if ((!startsWith("smtp://") && !implicit_tls) || hasLineBreak(url)) {
    return base::Fail("SMTP_URL must start with smtp:// or smtps://");
  }
  if (auto ok = CheckAddress(message.from.email); !ok) {
    return base::Fail("invalid From address: " + ok.error().Message());
  }
  if (auto ok = CheckAddress(message.to.email); !ok) {
    return base::Fail("invalid To address: " + ok.error().Message());
  }
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Fail("sending mail failed: libcurl could not start");
  CURL* c = curl.get();
  const std::string from = "<" + message.from.email + ">";
  const std::string to = "<" + message.to.email + ">";
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt(
      curl_slist_append(nullptr, to.c_str()), curl_slist_free_all);
  Upload upload{composed};
  Replies replies;
  std::array<char, CURL_ERROR_SIZE> error{};
  const long timeout_ms = static_cast<long>(settings.timeout.count());

  curl_easy_setopt(c, CURLOPT_URL, settings.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(composed.size()));
  // STARTTLS whenever the server offers it; smtps:// is TLS from the start anyway.
  curl_easy_setopt(c, CURLOPT_USE_SSL, implicit_tls ? CURLUSESSL_ALL : CURLUSESSL_TRY);
  if (!settings.user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, settings.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, settings.password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // many threads: no alarm() for name lookups
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error.data());
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);  // feeds onDebug; libcurl itself prints nothing
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &replies);

  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return base::Ok();
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  const std::string reason = error[0] != '\0' ? std::string(error.data()) : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return base::Fail(fmt::format("the mail server did not answer within {:g} seconds",
                                    static_cast<double>(timeout_ms) / 1000));
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return base::Fail("could not reach the mail server: " + reason);
    default:
      break;
  }
  if (code >= 400 && replies.refusal.starts_with(std::to_string(code))) {
    if (rc == CURLE_LOGIN_DENIED) {
      return base::Fail("the mail server refused the login: " + replies.refusal);
    }
    return base::Fail("the mail server refused the message: " + replies.refusal);
  }
  if (code >= 400) {
    return base::Fail(fmt::format("the mail server refused the message: {} ({})", code, reason));
  }
  return base::Fail("sending mail failed: " + reason);
}

}  // namespace mail
