#include "platform/mail/testing/smtp_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

namespace mail::testing {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

SmtpServer::SmtpServer(Mode mode) : mode_(mode) {
  std::random_device rd;
  dir_ = std::filesystem::temp_directory_path() /
         ("ostrell-smtp-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir_);
  const char* mode_name = mode == Mode::kAccept   ? "accept"
                          : mode == Mode::kRefuse ? "refuse"
                          : mode == Mode::kAuth   ? "auth"
                                                  : "silent";
  int in[2], out[2];
  // Close-on-exec, so that no other child (a server under test) keeps the pipes open.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    // The tests run from the repository root.
    ::execl("/usr/bin/python3", "python3", "platform/mail/testing/smtp_server.py", mode_name,
            dir_.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  port_ = std::atoi(line.c_str());
}

SmtpServer::~SmtpServer() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);  // the server's cue to stop
  if (pid_ > 0) {
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(100'000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string SmtpServer::url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }

std::vector<Received> SmtpServer::Messages() const {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return std::stoi(a.stem().string()) < std::stoi(b.stem().string());
  });
  std::vector<Received> out;
  for (const auto& file : files) {
    auto j = nlohmann::json::parse(readFile(file));
    Received r;
    r.envelope_from = j["envelope_from"];
    r.envelope_to = j["envelope_to"].get<std::vector<std::string>>();
    r.from = j["from"];
    r.to = j["to"];
    r.to_addresses = j["to_addresses"].get<std::vector<std::string>>();
    r.to_names = j["to_names"].get<std::vector<std::string>>();
    r.subject = j["subject"];
    r.date = j["date"];
    r.message_id = j["message_id"];
    r.defects = j["defects"].get<std::vector<std::string>>();
    if (!j["text"].is_null()) r.text = j["text"];
    for (const auto& a : j["attachments"]) {
      r.attachments.push_back({a["filename"].is_null() ? "" : a["filename"].get<std::string>(),
                               a["content_type"], readFile(a["path"].get<std::string>())});
    }
    r.raw = readFile(file.parent_path() / (file.stem().string() + ".eml"));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace mail::testing
