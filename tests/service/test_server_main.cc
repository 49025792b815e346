// A server run as a child process by the shutdown tests and by the
// connection benchmark.
//   test_server <socket path>   Unix socket; GET /slow?ms=N answers after N ms
//                               ("slow request started" on standard error first)
//   test_server --tcp <port>    TCP on 127.0.0.1; the route table with the
//                               health handler, plus /slow as above

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "operations/query.h"
#include "service/application/controllers.h"
#include "service/application/routes.h"
#include "service/application/service_server.h"
#include "service/transport/server.h"

namespace {

void slow(tessarind::service::Request& r, tessarind::service::ResponseWriter& w) {
  const auto query = tessarind::operations::ParseQuery(r.rawQuery);
  const auto ms = query.count("ms") ? std::atoi(query.at("ms").front().c_str()) : 0;
  std::fputs("slow request started\n", stderr);  // what the shutdown tests wait for
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  w.Write(std::string_view("done"));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessarind::service;
  ServerOptions o;
  Handler root = slow;
  if (argc == 3 && std::string(argv[1]) == "--tcp") {
    o.Address = "127.0.0.1";
    o.Port = std::atoi(argv[2]);
    ServiceHandlers handlers;
    handlers.health = healthController(2);
    Handler mux = NewServerMux(o, std::move(handlers));
    root = [mux](Request& r, ResponseWriter& w) { r.path == "/slow" ? slow(r, w) : mux(r, w); };
  } else if (argc == 2) {
    o.UnixSocket = argv[1];
  } else {
    std::fputs("usage: test_server <socket path> | --tcp <port>\n", stderr);
    return 2;
  }
  HttpServer server(serverSettings(o, 2, stderrMessageLog()), root);
  if (const int status = Server(server, o, stderrMessageLog()); status != 0) {
    std::fflush(stderr);
    std::_Exit(status);
  }
  std::fputs("returned\n", stderr);
  return 0;
}
