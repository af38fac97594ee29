// Who sent a syslog datagram, as the handlers' log lines name it: "host:port",
// IPv6 hosts in brackets. A Sender only points at the address (or at a
// text already made): the text is built when a line that names the sender
// is written, so a datagram handled without a word costs nothing for it.
// It lives no longer than the datagram's handling.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

namespace dorrik::syslog {

// "host:port", IPv6 hosts in brackets.
std::string SenderText(const boost::asio::ip::udp::endpoint& ep);

class Sender {
 public:
  Sender(const boost::asio::ip::udp::endpoint& from) : from_(&from) {}  // NOLINT: names the address
  Sender(std::string_view text) : text_(text) {}                       // NOLINT
  Sender(const std::string& text) : text_(text) {}                     // NOLINT
  Sender(const char* text) : text_(text) {}                            // NOLINT

  std::string Text() const { return from_ ? SenderText(*from_) : std::string(text_); }

 private:
  const boost::asio::ip::udp::endpoint* from_ = nullptr;
  std::string_view text_;
};

// The log text's rendering (core/log/text.h).
inline void AppendText(std::string& out, const Sender& sender, bool = false) { out.append(sender.Text()); }

}  // namespace dorrik::syslog
