#include "platform/base/error.h"

namespace base {

Error Error::Wrap(std::string_view context) const {
  std::string message;
  message.reserve(context.size() + 2 + message_.size());
  message.append(context).append(": ").append(message_);
  return Error(std::move(message), Kind::kOther, std::make_shared<const Error>(*this));
}

bool Error::IsNotFound() const { return has(Kind::kNotFound); }
bool Error::IsUnavailable() const { return has(Kind::kUnavailable); }
bool Error::IsOutcomeUnknown() const { return has(Kind::kOutcomeUnknown); }

bool Error::has(Kind kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace base
