/*
 * Decides whether a value is listed in a DNS block list. An evaluation builds the query name,
 * starts a detached thread that looks up addresses and then TXT records, and waits on a Lookup
 * shared with that thread until the result is there or the time is up. The resolver sends its
 * queries through the system's resolver library and picks the records out of the raw response
 * itself. A failed, late or unstartable lookup counts as not listed. The thread holds its own
 * references to what it uses, so it may outlive both the evaluation and the operator.
 */
#include "brackwin/internal/operators/rbl.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <netdb.h>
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

// Skips a (possibly compressed) domain name; false when it runs past the end.
bool SkipName(const unsigned char* msg, size_t len, size_t* pos) {
  // Each turn starts on a length byte: the bytes 3 w w w 0 move *pos by 4 and then by 1. A label
  // longer than what is left pushes *pos past len, which ends the loop with false.
  while (*pos < len) {
    unsigned char c = msg[*pos];
    if (c == 0) {
      ++*pos;
      return true;
    }
    if ((c & 0xC0) == 0xC0) {  // pointer: two bytes end the name
      *pos += 2;
      return *pos <= len;
    }
    *pos += 1 + c;
  }
  return false;
}

// The record data of every answer of the given type in a DNS response.
bool AnswerRecords(const unsigned char* msg, size_t len, int type,
                   std::vector<std::pair<const unsigned char*, size_t>>* out) {
  if (len < 12) return false;
  auto u16 = [&](size_t at) { return static_cast<size_t>((msg[at] << 8) | msg[at + 1]); };
  size_t questions = u16(4), answers = u16(6);
  size_t pos = 12;
  for (size_t i = 0; i < questions; ++i) {
    if (!SkipName(msg, len, &pos) || pos + 4 > len) return false;
    pos += 4;
  }
  for (size_t i = 0; i < answers; ++i) {
    // After the owner name come type, class, TTL and data length, 10 bytes in all, with the length
    // in the last two.
    if (!SkipName(msg, len, &pos) || pos + 10 > len) return false;
    size_t rtype = u16(pos), rdlen = u16(pos + 8);
    pos += 10;
    if (pos + rdlen > len) return false;
    // Other types, such as a CNAME ahead of the address, are stepped over. The stored pointers
    // lead into msg, so out must not outlive it.
    if (static_cast<int>(rtype) == type) out->emplace_back(msg + pos, rdlen);
    pos += rdlen;
  }
  return true;
}

class DnsResolver final : public RblResolver {
 public:
  DnsResolver(std::string ip, uint16_t port) : ip_(std::move(ip)), port_(port) {}

  Answer LookupHost(const std::string& name, const std::atomic<bool>& cancelled) override {
    Answer a = Query(name, ns_t_a, cancelled);
    Answer b = Query(name, ns_t_aaaa, cancelled);
    // The lookup fails only when both queries do; a host with just one address family still counts
    // as found.
    if (!a.ok) return b;
    if (b.ok) a.records.insert(a.records.end(), b.records.begin(), b.records.end());
    return a;
  }

  Answer LookupTXT(const std::string& name, const std::atomic<bool>& cancelled) override {
    // A listed name without TXT records is still listed, only without a reason.
    return Query(name, ns_t_txt, cancelled, /*no_data_ok=*/true);
  }

 private:
  Answer Query(const std::string& name, ns_type type, const std::atomic<bool>& cancelled,
               bool no_data_ok = false) {
    Answer a;
    // The flag is looked at before a query starts; one already under way in res_nquery runs to its
    // own end.
    if (cancelled) return a;
    struct __res_state st;
    std::memset(&st, 0, sizeof st);
    if (res_ninit(&st) != 0) return a;
    // An abandoned lookup should end soon: one retry of one second.
    st.retrans = 1;
    st.retry = 1;
    if (!ip_.empty()) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port_);
      if (inet_pton(AF_INET, ip_.c_str(), &sa.sin_addr) != 1) {
        res_nclose(&st);
        return a;
      }
      st.nsaddr_list[0] = sa;
      st.nscount = 1;
    }
    unsigned char answer[4096];
    int len = res_nquery(&st, name.c_str(), ns_c_in, type, answer, sizeof answer);
    const int herr = st.res_h_errno;
    res_nclose(&st);
    if (len < 0) {
      // NO_DATA means the name exists without records of this type: a success with no records for
      // TXT, a failure for addresses.
      a.ok = no_data_ok && herr == NO_DATA;
      return a;
    }
    std::vector<std::pair<const unsigned char*, size_t>> rdatas;
    if (!AnswerRecords(answer, static_cast<size_t>(len), type, &rdatas)) return a;
    a.ok = true;
    for (auto [p, n] : rdatas) {
      if (type == ns_t_txt) {
        // A TXT record is a run of length-prefixed strings, read as one text.
        const unsigned char* end = p + n;
        std::string text;
        while (p < end) {
          size_t k = *p++;
          // A length beyond the record's end is cut to what is left; 2 a b 1 c reads as "abc".
          if (k > size_t(end - p)) k = end - p;
          text.append(reinterpret_cast<const char*>(p), k);
          p += k;
        }
        a.records.push_back(std::move(text));
      } else if ((type == ns_t_a && n == 4) || (type == ns_t_aaaa && n == 16)) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (inet_ntop(type == ns_t_a ? AF_INET : AF_INET6, p, buf, sizeof buf)) a.records.emplace_back(buf);
      }
    }
    return a;
  }

  std::string ip_;
  uint16_t port_;
};

// The one-slot hand-off between a lookup thread and the evaluation that
// waits for it. The thread never blocks on it.
struct Lookup {
  // Guards the plain fields below. cancelled is atomic instead, because the lookup reads it
  // without the lock.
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
          // Resolved without any address: listed at once, with no TXT query.
          if (hosts.records.empty()) {
            listed = true;
          } else {
            // Addresses alone do not decide: when the TXT lookup fails, listed stays false.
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
    // The predicate covers a result that came before the wait began as well as spurious wake-ups.
    if (!lookup->cv.wait_for(lock, timeout_, [&] { return lookup->done; })) {
      lookup->cancelled = true;
      return false;
    }
    if (!lookup->listed) return false;
    if (lookup->has_reason) {
      // tx is touched here, on the evaluating thread, and not by the lookup, which may still run
      // after the transaction is gone.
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
      // Low nibble first, from the last byte back: a final byte 0x1f gives "f.1.".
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

std::shared_ptr<RblResolver> NewDnsRblResolver(const std::string& nameserver_ip,
                                               uint16_t nameserver_port) {
  return std::make_shared<DnsResolver>(nameserver_ip, nameserver_port);
}

std::shared_ptr<RblResolver> SystemRblResolver() {
  // Built once, on first use, and then shared by every caller; with no name server given, the
  // system's configuration applies.
  static const std::shared_ptr<RblResolver> resolver = NewDnsRblResolver();
  return resolver;
}

OperatorResult NewRblWithResolver(const OperatorOptions& o, std::shared_ptr<RblResolver> resolver,
                                  std::chrono::milliseconds timeout) {
  return {std::make_shared<Rbl>(o.Arguments, std::move(resolver), timeout), {}};
}

OperatorResult NewRbl(const OperatorOptions& o) { return NewRblWithResolver(o, SystemRblResolver()); }

}  // namespace brackwin::operators
