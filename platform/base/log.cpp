#include "platform/base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace base {

void Log(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  line.push_back('\n');
  // One write per line keeps lines from different threads whole.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
}

void Fatal(std::string_view message) {
  Log(message);
  std::_Exit(1);
}

}  // namespace base
