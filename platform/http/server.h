// The HTTP/1.1 server: plain HTTP over Boost.Beast, one thread per connection, keep-alive.
//
// Malformed requests get 400 and headers beyond a generous limit 431; either closes that
// connection while others keep being served. HEAD answers carry the headers of the GET answer
// and no body. A 200 answer without a Content-Type gets one sniffed from its body. No read,
// write or idle time limits are set.
#pragma once

#include <string>

#include "platform/base/error.h"
#include "platform/http/router.h"

namespace http {

// Listens on `address` (":8080" means all interfaces, port 8080; "host:port" also works) and
// serves until listening or accepting fails, which is returned as the error. The handler is
// called for every request; it must be safe to call from many threads at once.
[[nodiscard]] base::Error ListenAndServe(const std::string& address, HandlerFunc handler);

}  // namespace http
