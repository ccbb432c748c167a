// The floor server of bench/http_floor.sh.
//
//   http_floor_server PORT            serves GET /floor.html (a fixed 1024-byte HTML body)
//                                     on 127.0.0.1:PORT through our router and server
//   http_floor_server --body FILE     writes that body to FILE, for nginx to serve the same
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/base/error.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace {

std::string floorBody() {
  const std::string head = "<!DOCTYPE html>\n<html><body>\n";
  const std::string tail = "</body></html>\n";
  std::string body = head;
  while (body.size() < 1024 - tail.size()) body.append("floor ");
  body.resize(1024 - tail.size());
  body.append(tail);
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string body = floorBody();
  if (argc == 3 && std::string(argv[1]) == "--body") {
    std::ofstream(argv[2], std::ios::binary) << body;
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT | --body FILE\n", argv[0]);
    return 2;
  }
  http::Router router;
  auto added = router.Handle("GET /floor.html", [&body](http::Response& w, http::Request&) {
    w.Set("Content-Type", "text/html");
    w.Write(body);
  });
  if (!added) {
    std::fprintf(stderr, "%s\n", added.error().Message().c_str());
    return 1;
  }
  base::Error err =
      http::ListenAndServe(std::string("127.0.0.1:") + argv[1],
                           [&router](http::Response& w, http::Request& r) { router.Serve(w, r); });
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return 1;
}
