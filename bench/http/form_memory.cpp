// The heap a large form costs the server: a 10 MB form (URL-encoded, then multipart; each just
// within http::kMaxFormBody, beyond which a form is dropped unread) posted to
// our server on a loopback port, whose handler reads two fields and keeps their values, as a
// page handler does. Every allocation of the process is counted; the figure is the peak of
// the heap above what it held before the request, as a ratio to the size of the body (the
// floor: the body held once). Not a Google Benchmark program: it measures bytes, not time.
//
//   build/bench/http/form_memory [MEGABYTES]   (default 10)
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/server.h"
#include "platform/http/testing/loopback.h"

namespace {

std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

void counted(void* p) {
  if (p == nullptr) return;
  int64_t now = live += static_cast<int64_t>(malloc_usable_size(p));
  for (int64_t seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
  }
}

void* allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  counted(p);
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  live -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace {

int connectTo(int port) {
  int fd = http::testing::ConnectLoopback(port);
  if (fd < 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// Sends one request and reads its answer up to the end of its header block and its short
// body; the answers here are a few bytes.
std::string roundTrip(int fd, const std::string& request) {
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return "";
    sent += static_cast<size_t>(n);
  }
  char answer[4096];
  ssize_t n = ::recv(fd, answer, sizeof answer, 0);
  return n > 0 ? std::string(answer, static_cast<size_t>(n)) : "";
}

std::string post(const std::string& content_type, const std::string& body) {
  return "POST /form HTTP/1.1\r\nHost: bench\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10;
  const size_t size = std::min(megabytes << 20, http::kMaxFormBody) - 256;  // room for the rest

  auto listener = http::Listener::Listen("127.0.0.1:0");
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Message().c_str());
    return 1;
  }
  std::thread server([&] {
    (void)listener->Serve([](http::Response& w, http::Request& r) {
      // What a page handler keeps: copies of the fields it reads.
      std::string name = r.FormValue("name");
      std::string notes = r.FormValue("notes");
      w.Write(std::to_string(name.size() + notes.size()));
    });
  });

  // The text of a form field as browsers send it: letters, '+' for blanks, escapes.
  std::string notes;
  notes.reserve(size);
  while (notes.size() + 6 < size) notes += "ab+c%41";
  const std::string urlencoded = "name=Big+Co&notes=" + notes;
  const std::string boundary = "bench-boundary";
  const std::string multipart =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nBig Co\r\n--" +
      boundary + "\r\nContent-Disposition: form-data; name=\"notes\"\r\n\r\n" + notes + "\r\n--" +
      boundary + "--\r\n";

  int fd = connectTo(listener->Port());
  // The connection's own buffers exist before the measured request.
  (void)roundTrip(fd, post("application/x-www-form-urlencoded", "name=warm"));
  std::printf("%-34s %10s %12s %8s\n", "form", "body MB", "peak MB", "x body");
  struct {
    const char* name;
    std::string request;
    size_t body;
  } forms[] = {
      {"URL-encoded", post("application/x-www-form-urlencoded", urlencoded), urlencoded.size()},
      {"multipart/form-data", post("multipart/form-data; boundary=" + boundary, multipart),
       multipart.size()},
  };
  for (const auto& form : forms) {
    peak = live.load();
    const int64_t before = live;
    std::string answer = roundTrip(fd, form.request);
    if (answer.find(" 200 ") == std::string::npos) {
      std::fprintf(stderr, "unexpected answer: %s\n", answer.c_str());
      return 1;
    }
    const double mb = 1024.0 * 1024.0;
    const auto above = static_cast<double>(peak - before);
    std::printf("%-34s %10.1f %12.1f %8.2f\n", form.name, static_cast<double>(form.body) / mb,
                above / mb, above / static_cast<double>(form.body));
  }
  ::close(fd);
  listener->Close();
  server.join();
  return 0;
}
