// One HTTP request to an edge on a connection of its own, with how long its answer took:
// the tests of players held up (or not) by a storage that does not answer measure with it.
#pragma once

#include <chrono>
#include <exception>
#include <string>

#include "web/client.h"

namespace e2e {

struct Timed {
  int status = -1;  // -1: no answer (the reason is in `body`)
  std::string body;
  std::chrono::steady_clock::duration took{};
};

inline Timed timedRequest(int port, const std::string& method, const std::string& path) {
  web::ClientOptions options;
  options.connectTimeout = std::chrono::seconds(30);
  options.requestTimeout = std::chrono::seconds(60);
  options.maxIdleConnections = 0;
  Timed t;
  const auto start = std::chrono::steady_clock::now();
  try {
    web::Client client("127.0.0.1:" + std::to_string(port), web::Client::Scheme::Http, options);
    web::ClientResponse response = client.request(method, path);
    t.status = response.statusCode;
    t.body = std::move(response.body);
  } catch (const std::exception& e) {
    t.body = e.what();
  }
  t.took = std::chrono::steady_clock::now() - start;
  return t;
}

}  // namespace e2e
