#include "brackwin/internal/operators/rbl.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "brackwin/experimental/plugins/plugintypes/transaction_state.h"
#include "brackwin/internal/operators/factories.h"
#include "brackwin/internal/operators/ip_network.h"
#include "brackwin/internal/operators/tx_access.h"

namespace brackwin::operators {
namespace {

class SystemResolver final : public RblResolver {
 public:
  Answer LookupHost(const std::string& name, const std::atomic<bool>&) override {
    Answer a;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return a;
    a.ok = true;
    for (addrinfo* p = res; p; p = p->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* src = p->ai_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
      if (inet_ntop(p->ai_family, src, buf, sizeof buf)) a.records.emplace_back(buf);
    }
    freeaddrinfo(res);
    return a;
  }

  Answer LookupTXT(const std::string& name, const std::atomic<bool>& cancelled) override {
    Answer a;
    if (cancelled) return a;
    struct __res_state st;
    std::memset(&st, 0, sizeof st);
    if (res_ninit(&st) != 0) return a;
    // Keep an abandoned lookup short: one retry of one second.
    st.retrans = 1;
    st.retry = 1;
    unsigned char answer[4096];
    int len = res_nquery(&st, name.c_str(), ns_c_in, ns_t_txt, answer, sizeof answer);
    res_nclose(&st);
    if (len < 0) return a;
    ns_msg msg;
    if (ns_initparse(answer, len, &msg) != 0) return a;
    a.ok = true;
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
      ns_rr rr;
      if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) continue;
      if (ns_rr_type(rr) != ns_t_txt) continue;
      // A TXT record is a run of length-prefixed strings, read as one text.
      const unsigned char* p = ns_rr_rdata(rr);
      const unsigned char* end = p + ns_rr_rdlen(rr);
      std::string text;
      while (p < end) {
        size_t n = *p++;
        if (n > size_t(end - p)) n = end - p;
        text.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
      a.records.push_back(std::move(text));
    }
    return a;
  }
};

// The one-slot hand-off between a lookup thread and the evaluation that
// waits for it. The thread never blocks on it.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool listed = false;
  std::string reason;
  bool has_reason = false;
  std::atomic<bool> cancelled{false};
};

class Rbl final : public Operator {
 public:
  Rbl(std::string zone, std::shared_ptr<RblResolver> resolver, std::chrono::milliseconds timeout)
      : zone_(std::move(zone)), resolver_(std::move(resolver)), timeout_(timeout) {}

  bool Evaluate(plugintypes::TransactionState& tx, std::string_view value) const override {
    auto lookup = std::make_shared<Lookup>();
    std::string name = RblQueryName(value, zone_);
    try {
      std::thread([lookup, resolver = resolver_, name = std::move(name)] {
        bool listed = false, has_reason = false;
        std::string reason;
        RblResolver::Answer hosts = resolver->LookupHost(name, lookup->cancelled);
        if (hosts.ok && !lookup->cancelled) {
          if (hosts.records.empty()) {
            listed = true;
          } else {
            RblResolver::Answer txt = resolver->LookupTXT(name, lookup->cancelled);
            if (txt.ok) {
              listed = true;
              if (!txt.records.empty()) {
                reason = std::move(txt.records.front());
                has_reason = true;
              }
            }
          }
        }
        std::lock_guard<std::mutex> lock(lookup->mu);
        lookup->done = true;
        lookup->listed = listed;
        lookup->reason = std::move(reason);
        lookup->has_reason = has_reason;
        lookup->cv.notify_one();
      }).detach();
    } catch (const std::system_error&) {
      return false;  // no thread to be had: treat as not listed
    }
    std::unique_lock<std::mutex> lock(lookup->mu);
    if (!lookup->cv.wait_for(lock, timeout_, [&] { return lookup->done; })) {
      lookup->cancelled = true;
      return false;
    }
    if (!lookup->listed) return false;
    if (lookup->has_reason) {
      tx.CaptureField(0, lookup->reason);
      SetTxVariable(tx, "httpbl_msg", lookup->reason);
    }
    return true;
  }

 private:
  std::string zone_;
  std::shared_ptr<RblResolver> resolver_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::string RblQueryName(std::string_view value, std::string_view zone) {
  IpAddress a;
  std::string name;
  if (ParseIpAddress(value, &a)) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (a.v4) {
      for (int i = 3; i >= 0; --i) {
        name += std::to_string(a.bytes[i]);
        name.push_back('.');
      }
    } else {
      for (int i = 15; i >= 0; --i) {
        name.push_back(kHex[a.bytes[i] & 0xf]);
        name.push_back('.');
        name.push_back(kHex[a.bytes[i] >> 4]);
        name.push_back('.');
      }
    }
  } else {
    name.assign(value);
    name.push_back('.');
  }
  name.append(zone);
  return name;
}

std::shared_ptr<RblResolver> SystemRblResolver() {
  static const std::shared_ptr<RblResolver> resolver = std::make_shared<SystemResolver>();
  return resolver;
}

OperatorResult NewRblWithResolver(const OperatorOptions& o, std::shared_ptr<RblResolver> resolver,
                                  std::chrono::milliseconds timeout) {
  return {std::make_shared<Rbl>(o.Arguments, std::move(resolver), timeout), {}};
}

OperatorResult NewRbl(const OperatorOptions& o) { return NewRblWithResolver(o, SystemRblResolver()); }

}  // namespace brackwin::operators
