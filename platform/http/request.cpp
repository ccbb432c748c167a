#include "platform/http/request.h"

#include <limits>

#include "platform/http/text.h"
#include "platform/http/token.h"

namespace http {
namespace {

using Form = std::multimap<std::string, std::string, std::less<>>;

bool isCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Reads the text fields of a multipart/form-data body. A body that breaks the framing
// contributes nothing: half a form is worse than none.
void parseMultipart(std::string_view body, std::string_view boundary, Form& out) {
  if (boundary.empty()) return;
  const std::string delimiter = "--" + std::string(boundary);
  Form fields;

  // The first delimiter opens the body or follows a preamble line.
  size_t pos;
  if (body.starts_with(delimiter)) {
    pos = 0;
  } else {
    pos = body.find("\r\n" + delimiter);
    if (pos == std::string_view::npos) return;
    pos += 2;
  }
  for (;;) {
    pos += delimiter.size();
    std::string_view rest = body.substr(pos);
    if (rest.starts_with("--")) break;  // the closing delimiter
    size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos || !detail::TrimBlanks(rest.substr(0, eol)).empty()) return;
    pos += eol + 2;

    // The part's header lines, up to an empty line.
    std::string disposition;
    for (;;) {
      size_t line_end = body.find("\r\n", pos);
      if (line_end == std::string_view::npos) return;
      std::string_view line = body.substr(pos, line_end - pos);
      pos = line_end + 2;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return;
      if (detail::EqualFold(detail::TrimBlanks(line.substr(0, colon)), "content-disposition")) {
        disposition = std::string(detail::TrimBlanks(line.substr(colon + 1)));
      }
    }

    size_t end = body.find("\r\n" + delimiter, pos);
    if (end == std::string_view::npos) return;
    std::string_view content = body.substr(pos, end - pos);
    pos = end + 2;

    if (detail::MediaType(disposition) != "form-data") continue;
    std::optional<std::string> name = detail::HeaderParam(disposition, "name");
    std::optional<std::string> filename = detail::HeaderParam(disposition, "filename");
    if (!name || name->empty()) continue;
    if (filename && !filename->empty()) continue;  // a file upload, not a field
    fields.emplace(std::move(*name), std::string(content));
  }
  for (auto& field : fields) out.insert(std::move(field));
}

// Form keeps equal keys in insertion order, so the first value is at lower_bound.
std::string firstValue(const Form& form, std::string_view name) {
  auto it = form.lower_bound(name);
  if (it == form.end() || it->first != name) return {};
  return it->second;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(detail::Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  auto [first, last] = headers.equal_range("cookie");
  for (auto it = first; it != last; ++it) {
    std::string_view line = it->second;
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = detail::TrimBlanks(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view key = detail::TrimBlanks(part.substr(0, eq));
      if (key != name || key.empty()) continue;
      if (!IsToken(key)) continue;
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool valid_value = true;
      for (char c : value)
        valid_value = valid_value && isCookieValueByte(static_cast<unsigned char>(c));
      if (!valid_value) continue;
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

bool Request::ReadBody(size_t limit) {
  if (body_source_ != nullptr) {
    BodySource* source = body_source_;
    body_source_ = nullptr;  // one read, whatever its outcome
    body_dropped_ = !source->ReadAll(limit, body_cap_, body);
  } else if (body.size() > body_cap_) {
    throw BodyError(413);  // a request built in memory, as the server would have refused it
  }
  return !body_dropped_ && body.size() <= limit;
}

void Request::parseForm() {
  if (form_parsed_) return;
  form_parsed_ = true;
  std::string content_type = Header("content-type");
  std::string media = detail::MediaType(content_type);
  // htmx sends PUT and DELETE forms URL-encoded too, so DELETE bodies count as well.
  bool body_method = method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
  bool url_encoded = body_method && media == "application/x-www-form-urlencoded";
  bool multipart = media == "multipart/form-data";
  bool body_allowed = (url_encoded || multipart) && ReadBody(kMaxFormBody);
  if (body_allowed && url_encoded) ParseUrlEncoded(body, form_);
  ParseUrlEncoded(raw_query, form_);
  if (body_allowed && multipart) {
    parseMultipart(body, detail::HeaderParam(content_type, "boundary").value_or(""), multipart_);
  }
  if (body_allowed) std::string().swap(body);
}

std::string Request::FormValue(std::string_view name) {
  parseForm();
  // The body and the query come before a multipart body.
  return form_.contains(name) ? firstValue(form_, name) : firstValue(multipart_, name);
}

std::vector<std::string> Request::FormValues(std::string_view name) {
  parseForm();
  std::vector<std::string> values;
  auto [first, last] = form_.equal_range(name);
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  return values;
}

std::string Request::QueryValue(std::string_view name) const {
  Form query;
  ParseUrlEncoded(raw_query, query);
  return firstValue(query, name);
}

int64_t ParseID(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return 0;
  // The magnitude of the nearest limit: 2^63 below zero, 2^63 - 1 above.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return 0;
    auto digit = static_cast<uint64_t>(c - '0');
    if (overflow) continue;  // keep checking that the rest is digits
    if (value > (limit - digit) / 10) {
      overflow = true;
    } else {
      value = value * 10 + digit;
    }
  }
  if (overflow) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

void ParseUrlEncoded(std::string_view text,
                     std::multimap<std::string, std::string, std::less<>>& out) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // A semicolon once separated pairs too; it is ambiguous now, so such a pair is dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::optional<std::string> key = detail::PercentDecode(pair.substr(0, eq), true);
    if (!key) continue;
    std::optional<std::string> value = eq == std::string_view::npos
                                           ? std::string()
                                           : detail::PercentDecode(pair.substr(eq + 1), true);
    if (!value) continue;
    out.emplace(std::move(*key), std::move(*value));
  }
}

}  // namespace http
