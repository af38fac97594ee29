#include "core/http/grpc_server.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

namespace dorrik::http {

namespace {

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

std::unique_ptr<grpc::Server> StartGrpcServer(GrpcServerOptions options, std::string* error) {
  if (options.reflection) {
    static std::once_flag once;
    std::call_once(once, [] { grpc::reflection::InitProtoReflectionServerBuilderPlugin(); });
  }
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(options.max_receive_bytes);
  if (!options.reuse_port) builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int bound_port = 0;
  if (!options.address.empty()) {
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    if (options.tls) {
      grpc::SslServerCredentialsOptions ssl;
      grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
      if (!ReadFile(options.tls->key_file, &pair.private_key) ||
          !ReadFile(options.tls->cert_file, &pair.cert_chain)) {
        if (error) *error = "grpc: cannot read " + options.tls->cert_file + " or " + options.tls->key_file;
        return nullptr;
      }
      ssl.pem_key_cert_pairs.push_back(std::move(pair));
      if (options.tls->require_client_cert) {
        ReadFile(options.tls->ca_file, &ssl.pem_root_certs);
        ssl.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
      }
      creds = grpc::SslServerCredentials(ssl);
    }
    // grpc wants an explicit host: ":9005" means every interface.
    std::string address = options.address;
    if (!address.empty() && address[0] == ':') address = "[::]" + address;
    builder.AddListeningPort(address, creds, &bound_port);
  }
  for (grpc::Service* s : options.services) builder.RegisterService(s);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || (!options.address.empty() && bound_port == 0)) {
    if (error) *error = "grpc: failed to start server on " + options.address;
    return nullptr;
  }
  return server;
}

}  // namespace dorrik::http
