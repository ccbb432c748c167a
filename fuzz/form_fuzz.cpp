// Fuzz target: form decoding, as the pages read their fields: http::ParseUrlEncoded and
// Request::FormValue, FormValues (the journal form's repeated account_id, debit and credit) and
// QueryValue, over URL-encoded and multipart bodies.
//
// The first byte's lowest bit picks one of two kinds of input:
// - bytes as sent: the rest is a query string and a body (split at the first '\n'), sent with
//   the method, content type and body delivery (in memory, or read lazily as the server does)
//   that the first byte picks. Checked: FormValues gives the values of a URL-encoded body of a
//   body method, then those of the query, in order; FormValue gives the first of those, or else
//   a text field of a multipart body (so a piece of the body), or else empty text; QueryValue
//   gives the query's first value.
// - a round trip: the rest is a list of fields (name and value split by 0x00, fields by 0x01)
//   that is written URL-encoded in the spelling the first byte picks (every byte escaped or
//   only those that must be, blanks as '+' or %20, hex digits in either case, empty values with
//   or without '=', stray '&'). Decoding gives every field back in order, in a body and in a
//   query alike.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "platform/http/request.h"

namespace {

using Form = std::multimap<std::string, std::string, std::less<>>;
using Fields = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> valuesOf(const Form& form, std::string_view name) {
  std::vector<std::string> out;
  auto [first, last] = form.equal_range(name);
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

Form decoded(std::string_view text) {
  Form form;
  http::ParseUrlEncoded(text, form);
  return form;
}

// Reads the request's fields under `names` and checks them against the decoded texts; `body`
// is what the request carries or will read.
void checkRequest(http::Request& r, std::string_view body, bool body_is_form, bool multipart,
                  const std::vector<std::string>& names) {
  const Form from_body = body_is_form ? decoded(body) : Form();
  const Form from_query = decoded(r.raw_query);
  for (const std::string& name : names) {
    std::vector<std::string> want = valuesOf(from_body, name);
    for (std::string& v : valuesOf(from_query, name)) want.push_back(std::move(v));
    const std::vector<std::string> got = r.FormValues(name);
    fuzz::Check(got == want, "FormValues: the body's values, then the query's", name);
    const std::string first = r.FormValue(name);
    if (!got.empty()) {
      fuzz::Check(first == got.front(), "FormValue is the first of FormValues", name);
    } else if (multipart) {
      fuzz::Check(body.find(first) != std::string_view::npos, "a multipart value is body text",
                  name);
    } else {
      fuzz::Check(first.empty(), "a missing field is empty text", name);
    }
    const std::vector<std::string> query = valuesOf(from_query, name);
    fuzz::Check(r.QueryValue(name) == (query.empty() ? std::string() : query.front()),
                "QueryValue is the query's first value", name);
  }
}

void bytesAsSent(uint8_t config, std::string_view rest) {
  static constexpr const char* kMethods[] = {"POST", "PUT", "PATCH", "DELETE", "GET"};
  static constexpr const char* kTypes[] = {"application/x-www-form-urlencoded",
                                           "Application/X-WWW-Form-Urlencoded; charset=UTF-8",
                                           "multipart/form-data; boundary=XyZ", "text/plain", ""};
  const int method = (config >> 1) % 5;
  const int type = (config >> 4) % 5;
  const bool lazy = (config & 0x80) != 0;

  const size_t newline = rest.find('\n');
  http::Request r;
  r.method = kMethods[method];
  r.raw_query = std::string(rest.substr(0, newline));
  const std::string body =
      newline == std::string_view::npos ? std::string() : std::string(rest.substr(newline + 1));
  if (type != 4) r.headers.emplace("content-type", kTypes[type]);
  http::StringBodySource source(body);
  if (lazy) {
    r.SetBodySource(&source);
  } else {
    r.body = body;
  }
  const bool body_is_form = method != 4 && type <= 1 && body.size() <= http::kMaxFormBody;
  std::vector<std::string> names = {"a", "account_id", "debit", "credit", "description", ""};
  // The first names the texts carry, so that fields the fuzzer made up are read too.
  for (const Form& form : {decoded(body), decoded(r.raw_query)}) {
    if (!form.empty()) names.push_back(form.begin()->first);
  }
  checkRequest(r, body, body_is_form, type == 2, names);
}

// Writes `text` URL-encoded. `style` bits: 1 escape every byte, 2 blanks as %20, 4 upper-case
// hex digits. `is_name` escapes '=' too.
void encode(std::string& out, std::string_view text, unsigned style, bool is_name) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* hex = (style & 4) != 0 ? kUpper : kLower;
  for (unsigned char c : text) {
    const bool must = c == '%' || c == '&' || c == '+' || c == ';' || (is_name && c == '=');
    if (c == ' ' && (style & 3) == 0) {
      out.push_back('+');
    } else if (must || c == ' ' || (style & 1) != 0) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

void roundTrip(uint8_t config, std::string_view rest) {
  Fields fields;
  while (!rest.empty() || fields.empty()) {
    const size_t end = rest.find('\x01');
    std::string_view field = rest.substr(0, end);
    const size_t split = field.find('\0');
    fields.emplace_back(field.substr(0, split), split == std::string_view::npos
                                                    ? std::string_view()
                                                    : field.substr(split + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const unsigned style = config >> 1;
  std::string text;
  if ((style & 16) != 0) text += "&&";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += (style & 32) != 0 ? "&&" : "&";
    // Each field in its own spelling, so that one input mixes them.
    const unsigned field_style = style ^ static_cast<unsigned>(i);
    encode(text, fields[i].first, field_style, true);
    // "name" alone means an empty value; an empty name needs its '=' to make a pair at all.
    if (!fields[i].second.empty() || (field_style & 8) == 0 || fields[i].first.empty()) {
      text += '=';
    }
    encode(text, fields[i].second, field_style, false);
  }
  if ((style & 64) != 0) text += '&';

  Form want;
  for (const auto& [name, value] : fields) want.emplace(name, value);
  fuzz::Check(decoded(text) == want, "decoding gives every field back in order", text);

  // The first names only: QueryValue decodes the whole query at each call.
  std::vector<std::string> names;
  for (size_t i = 0; i < fields.size() && i < 16; ++i) names.push_back(fields[i].first);
  http::Request post;
  post.method = "POST";
  post.headers.emplace("content-type", "application/x-www-form-urlencoded");
  post.body = text;
  checkRequest(post, text, true, false, names);
  http::Request get;
  get.method = "GET";
  get.raw_query = text;
  checkRequest(get, "", false, false, names);
  for (const std::string& name : names) {
    fuzz::Check(post.FormValues(name) == get.FormValues(name), "body and query read alike", name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    bytesAsSent(data[0], rest);
  } else {
    roundTrip(data[0], rest);
  }
  return 0;
}
