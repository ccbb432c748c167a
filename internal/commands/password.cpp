#include "internal/commands/password.h"

#include <fmt/format.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

namespace commands {
namespace {

// A line longer than this is no password bcrypt could take anyway; reading stops there.
constexpr size_t kMaxLine = 4096;

// The terminal's settings while echo is off, for the signal handler to put back. Written
// before the handler is installed and only read by it.
termios saved_terminal;
// Ctrl-Z (SIGTSTP) is left alone: echo put back at a stop would stay on after "fg", with the
// password still to be typed.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreAndStop(int signal) {
  // Only async-signal-safe calls here: put echo back, then die of the same signal.
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Echo off on the terminal for as long as it lives; the newline the user types is still
// echoed (ECHONL), so the next prompt starts on a line of its own.
class EchoOff {
 public:
  static base::Result<EchoOff> Start() {
    if (::tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
      return base::Fail(base::Errorf("reading the terminal's settings: {}", std::strerror(errno)));
    }
    EchoOff off;
    struct sigaction action{};
    action.sa_handler = restoreAndStop;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
      ::sigaction(kStopSignals[i], &action, &off.previous_[i]);
    }
    // From here on, every way out (the failure below included) puts handlers and echo back.
    off.active_ = true;
    termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
      return base::Fail(
          base::Errorf("switching the terminal's echo off: {}", std::strerror(errno)));
    }
    return off;
  }
  EchoOff(EchoOff&& other) noexcept : active_(std::exchange(other.active_, false)) {
    std::memcpy(previous_, other.previous_, sizeof previous_);
  }
  EchoOff& operator=(EchoOff&&) = delete;
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
      ::sigaction(kStopSignals[i], &previous_[i], nullptr);
    }
  }

 private:
  EchoOff() = default;
  bool active_ = false;
  struct sigaction previous_[std::size(kStopSignals)]{};
};

// One line of standard input, without its line end; at most kMaxLine bytes are kept, the rest
// of a longer line is read and dropped so that it cannot count as a later answer.
base::Result<std::string> readLine() {
  std::string line;
  bool overlong = false;
  char c = 0;
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errorf("reading the password: {}", std::strerror(errno)));
    if (n == 0 || c == '\n') break;
    if (line.size() < kMaxLine) {
      line.push_back(c);
    } else {
      overlong = true;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (overlong) {
    return base::Fail(base::Errorf("the password is longer than {} bytes", kMaxPasswordBytes));
  }
  return line;
}

void prompt(std::string_view text) {
  // Dropped: a prompt that cannot be shown still leaves the read to go on.
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

base::Result<void> CheckNewPassword(std::string_view password) {
  if (password.empty()) return base::Fail("the password is empty");
  if (password.find('\0') != std::string_view::npos) {
    return base::Fail("the password contains a NUL byte");
  }
  size_t characters = 0;
  for (char c : password) {
    // Every byte but a UTF-8 continuation byte (10xxxxxx) starts a character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  }
  if (characters < kMinPasswordCharacters) {
    return base::Fail(
        base::Errorf("the password is shorter than {} characters", kMinPasswordCharacters));
  }
  if (password.size() > kMaxPasswordBytes) {
    return base::Fail(base::Errorf("the password is longer than {} bytes", kMaxPasswordBytes));
  }
  return base::Ok();
}

base::Result<std::string> ReadNewPassword(std::string_view username) {
  if (!::isatty(STDIN_FILENO)) {
    auto line = readLine();
    if (!line) return line;
    if (auto ok = CheckNewPassword(*line); !ok) return base::Fail(ok.error());
    return line;
  }
  auto echo_off = EchoOff::Start();
  if (!echo_off) return base::Fail(echo_off.error());
  prompt(fmt::format("New password for {}: ", username));
  auto first = readLine();
  if (!first) return first;
  // Checked before asking again, so that a refused password need not be typed twice.
  if (auto ok = CheckNewPassword(*first); !ok) return base::Fail(ok.error());
  prompt("The same password again: ");
  auto second = readLine();
  if (!second) return second;
  if (*first != *second) return base::Fail("the two passwords differ");
  return first;
}

}  // namespace commands
