#include "platform/http/response.h"

#include <algorithm>

#include "platform/http/text.h"

namespace http {

void Response::Set(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& field) { return detail::EqualFold(field.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

void Response::Add(std::string_view name, std::string_view value) {
  headers.emplace_back(std::string(name), std::string(value));
}

std::string Response::Get(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (detail::EqualFold(key, name)) return value;
  }
  return {};
}

bool Response::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& field) { return detail::EqualFold(field.first, name); });
}

}  // namespace http
