/*
 * Blocks the calling thread while an HTTPS listener runs, and returns to a caller that loops.
 * ServeTLSForEver polls until both files can be statted, then fills the listener options, starts a
 * Server and sits in Wait() until it finishes. Meanwhile the server's pointer is in a
 * mutex-guarded set, through which the test hook stops it from another thread.
 */
#include "core/http/serve_tls.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/http/server.h"
#include "core/log/log.h"

namespace dorrik::http {

namespace {

std::atomic<int64_t> g_pause_ms{1000};
std::mutex g_serving_mu;
std::set<Server*> g_serving;

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(g_pause_ms.load())); }

// The error text of a missing file, or empty when it exists.
std::string StatError(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {};
  return "cannot access " + path + ": " + std::strerror(errno);
}

// "/certs/server.crt" gives "/certs", a bare "server.crt" gives ".", and "/server.crt" gives "",
// which still works once "/ca-cert.crt" is appended.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash);
}

}  // namespace

void SetTlsRetryPauseForTest(std::chrono::milliseconds pause) { g_pause_ms.store(pause.count()); }

void StopTlsServingForTest() {
  std::lock_guard lock(g_serving_mu);
  // Holding the mutex keeps each server alive here, since its owner must erase it under the same
  // mutex before destroying it.
  for (Server* s : g_serving) s->Stop();
}

bool ServeTLSForEver(const std::string& address, const std::string& cert_file,
                     const std::string& key_file, const std::string& label, bool client_auth,
                     const ListenerOptions& bodies) {
  for (;;) {
    std::string err = StatError(cert_file);
    if (err.empty()) err = StatError(key_file);
    if (err.empty()) break;
    LError(nullptr, label, "for https unable to locate crt/key file: ", cert_file, ": ", key_file,
           ": err:", err, "...Trying again");
    Pause();
  }
  LError(nullptr, label, "starting https service on ", address);

  ListenerOptions o;
  o.address = address;
  o.label = label;
  o.http1 = true;
  // HTTP/2 is negotiated by ALPN in the handshake; h2c is its cleartext form.
  o.h2c = false;
  o.body_limit = bodies.body_limit;
  o.body_cap_counters = bodies.body_cap_counters;
  TlsOptions tls;
  tls.cert_file = cert_file;
  tls.key_file = key_file;
  if (client_auth) {
    LError(nullptr, label, "PluginTLSClientAuthEnabled enabled ", address);
    // Client certificates verify against the configured authority only.
    std::string ca = DirectoryOf(cert_file) + "/ca-cert.crt";
    std::ifstream in(ca);
    if (!in) {
      LInfo(nullptr, "Error reading CA certificate, probably not passed, err:", "cannot open ", ca, ": ",
            std::strerror(errno));
    } else {
      LInfo(nullptr, "CA file:", ca, " passed");
      tls.ca_file = ca;
    }
    tls.require_client_cert = true;
  }
  o.tls = std::move(tls);

  std::string err;
  if (auto server = Server::Start(std::move(o), &err)) {
    {
      // Released before Wait(), or StopTlsServingForTest could not get the mutex to end that wait.
      std::lock_guard lock(g_serving_mu);
      g_serving.insert(server.get());
    }
    err = server->Wait();
    std::lock_guard lock(g_serving_mu);
    g_serving.erase(server.get());
  }
  // Wait() gives an empty text after a plain Stop().
  if (err.empty()) err = "server closed";
  LError(nullptr, label, "unable to start https server, locate crt/key file: ", cert_file, ": ",
         key_file, ": err: ", err, "...Trying again");
  // Keeps the caller's loop from spinning when the start fails at once, as on a port in use.
  Pause();
  return true;
}

}  // namespace dorrik::http
