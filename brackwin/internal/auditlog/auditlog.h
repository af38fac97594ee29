// The audit record of one transaction, the formatters that write it
// ("json", "jsonlegacy", "native") and the writers that put it somewhere
// ("serial", "concurrent", "https"). Writers serve every transaction of an
// engine instance at once; formatters are stateless.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brackwin/types/audit_log_parts.h"

namespace brackwin::auditlog {

using Headers = std::map<std::string, std::vector<std::string>>;  // name -> values, names ordered

struct RequestFile {
  std::string Name;
  int64_t Size = 0;
  std::string Mime;
};

struct Request {
  std::string Method, Protocol, URI, HTTPVersion;
  std::optional<Headers> Headers_;  // null when never made
  std::string Body;
  std::optional<std::vector<RequestFile>> Files;
};

struct Response {
  std::string Protocol;
  int Status = 0;
  std::optional<Headers> Headers_;
  std::string Body;
};

struct Producer {
  std::string Connector, Version, Server, RuleEngine, Stopwatch;
  std::vector<std::string> Rulesets;
};

struct MessageData {
  std::string File;
  int Line = 0;
  int ID = 0;
  std::string Rev, Msg, Data;
  int Severity = 0;
  std::string Ver;
  int Maturity = 0, Accuracy = 0;
  std::vector<std::string> Tags;
  std::string Raw;
};

struct Message {
  std::string Actionset, Message_;
  MessageData Data;
};

struct Transaction {
  std::string Timestamp;
  int64_t UnixTimestamp = 0;
  std::string ID, ClientIP;
  int ClientPort = 0;
  std::string HostIP;
  int HostPort = 0;
  std::string ServerID;
  std::optional<auditlog::Request> Request_;
  std::optional<auditlog::Response> Response_;
  std::optional<auditlog::Producer> Producer_;
};

struct Log {
  types::AuditLogParts Parts;
  auditlog::Transaction Transaction_;
  std::vector<Message> Messages;

  // Reads back a record written by the "json" formatter: the transaction
  // and the messages (the parts are not written, so they stay as they
  // are). A malformed document, or a value of the wrong kind, gives the
  // reader's error and leaves the record unchanged.
  std::string UnmarshalJSON(std::string_view data);
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // The record's bytes, or an error text in `error`.
  virtual std::string Format(const Log& log, std::string* error) const = 0;
  virtual std::string MIME() const = 0;
};

struct Config {
  std::string Target;  // file path or URL; empty: the writer does nothing
  unsigned FileMode = 0600;  // private: records hold request data
  std::string Dir;     // storage directory of the concurrent writer
  unsigned DirMode = 0755;
  std::shared_ptr<const Formatter> Formatter_;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual std::string Init(const Config& config) = 0;
  virtual std::string Write(const Log& log) = 0;
  virtual std::string Close() = 0;
};

// Names in any letter case; "invalid logger \"<name>\"" and
// "invalid formatter \"<name>\"" for unknown ones. GetWriter makes a new,
// uninitialised writer; formatters are shared.
std::unique_ptr<Writer> GetWriter(std::string_view name, std::string* error);
std::shared_ptr<const Formatter> GetFormatter(std::string_view name, std::string* error);

// Store under the lower-cased name, replacing an earlier entry. The
// registries start with "serial", "concurrent", "https" and "json",
// "jsonlegacy", "native".
using WriterFactory = std::function<std::unique_ptr<Writer>()>;
void RegisterWriter(std::string_view name, WriterFactory factory);
void RegisterFormatter(std::string_view name, std::shared_ptr<const Formatter> formatter);

std::shared_ptr<const Formatter> NativeFormatter();
std::shared_ptr<const Formatter> JSONFormatter();
std::shared_ptr<const Formatter> LegacyJSONFormatter();
std::unique_ptr<Writer> NewSerialWriter();
std::unique_ptr<Writer> NewConcurrentWriter();
std::unique_ptr<Writer> NewHTTPSWriter();

}  // namespace brackwin::auditlog
