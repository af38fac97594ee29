// A grpc++ server for the listeners: on a port of its own, or without one
// for connections that an HTTP listener hands over (ListenerOptions::grpc).
//
//   GrpcServerOptions g;
//   g.services = {&trace_service};
//   auto server = StartGrpcServer(std::move(g), &err);   // hand-over only
//   ListenerOptions o;  o.h2c = true;  o.grpc = server.get();  ...
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http/server.h"

namespace grpc {
class Server;
class Service;
}  // namespace grpc

namespace dorrik::http {

struct GrpcServerOptions {
  std::vector<grpc::Service*> services;  // not owned; must outlive the server
  bool reflection = false;               // register the server reflection service
  std::string address;                   // "host:port"; empty: hand-over only
  std::optional<TlsOptions> tls;         // credentials for `address`
  int max_receive_bytes = 32 << 20;
  // Off: the port is not shared with another socket that asks for
  // SO_REUSEPORT, so a second process on the same port fails to start.
  bool reuse_port = true;
};

// Answers null (and `error`) when the server cannot start: a port that
// cannot be bound, unreadable credentials.
std::unique_ptr<grpc::Server> StartGrpcServer(GrpcServerOptions options, std::string* error);

}  // namespace dorrik::http
