// Bodies and whole requests read from a reader rather than handed over as
// bytes.
#include <algorithm>
#include <limits>

#include "brackwin/internal/brackwinwaf/transaction.h"

namespace brackwin::brackwinwaf {
namespace {

// A reader that keeps answering with nothing would stall the copy forever.
constexpr int kMaxEmptyReads = 100;
constexpr size_t kMaxLine = 65536;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Lines ended by LF (a CR before it is dropped); the last line may lack
// its LF. A line longer than kMaxLine, or a read error, ends the lines.
class LineScanner {
 public:
  explicit LineScanner(bodyprocessors::Reader& r) : r_(r) {}

  bool Next(std::string& line) {
    for (;;) {
      if (size_t nl = buf_.find('\n', start_); nl != std::string::npos) {
        std::string_view l(buf_.data() + start_, nl - start_);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        line.assign(l);
        start_ = nl + 1;
        return true;
      }
      if (buf_.size() - start_ > kMaxLine) return false;
      if (eof_) {
        if (start_ == buf_.size()) return false;
        std::string_view l(buf_.data() + start_, buf_.size() - start_);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        line.assign(l);
        start_ = buf_.size();
        return true;
      }
      if (start_ > 0) {
        buf_.erase(0, start_);
        start_ = 0;
      }
      char chunk[16384];
      auto rr = r_.Read(chunk, sizeof chunk);
      buf_.append(chunk, rr.count);
      if (!rr.error.empty()) {
        error_ = rr.error;
        return false;
      }
      if (rr.eof) eof_ = true;
      empty_reads_ = rr.count == 0 && !rr.eof ? empty_reads_ + 1 : 0;
      if (empty_reads_ >= kMaxEmptyReads) {
        error_ = "multiple Read calls return no data or error";
        return false;
      }
    }
  }
  const std::string& Error() const { return error_; }

 private:
  bodyprocessors::Reader& r_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
  int empty_reads_ = 0;
  std::string error_;
};

}  // namespace

BodyResult Transaction::ReadBodyFrom(bodyprocessors::Reader& body, bool request) {
  const bool access = request ? RequestBodyAccess : ResponseBodyAccess;
  if (IsRuleEngineOff() || !access) return {};
  BodyBuffer& buffer = request ? requestBody_ : responseBody_;
  const int64_t limit = request ? RequestBodyLimit : ResponseBodyLimit;
  const bool reject = (request ? waf_->RequestBodyLimitAction : waf_->ResponseBodyLimitAction) ==
                      BodyLimitAction::Reject;
  collections::Single* data_error = request ? vars_.InboundDataError() : vars_.OutboundDataError();

  const int64_t have = buffer.Size();
  if (have >= limit) return reject ? BodyResult{interruption_, 0, {}} : BodyResult{};
  bool partial = false;
  if (const int64_t known = body.Remaining(); known >= 0) {
    if (request && known > std::numeric_limits<int64_t>::max() - have)
      return {std::nullopt, 0, "overflow reached while writing request body"};
    if (have + known >= limit) {
      data_error->Set("1");
      if (reject) {
        BodyLimitInterruption();
        return {interruption_, 0, {}};
      }
      partial = true;
    }
  }

  buffer.SetLimit(limit);
  const int64_t room = limit - have;
  int64_t copied = 0;
  int empty_reads = 0;
  char chunk[32768];
  while (copied < room) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(sizeof chunk), room - copied));
    auto rr = body.Read(chunk, want);
    if (rr.count > 0) {
      BodyWriteResult w = buffer.Write(std::string_view(chunk, rr.count));
      if (!w.error.empty()) return {std::nullopt, static_cast<size_t>(copied), w.error};
      copied += static_cast<int64_t>(rr.count);
    }
    if (!rr.error.empty()) return {std::nullopt, static_cast<size_t>(copied), rr.error};
    if (rr.eof) break;
    empty_reads = rr.count == 0 ? empty_reads + 1 : 0;
    if (empty_reads >= kMaxEmptyReads)
      return {std::nullopt, static_cast<size_t>(copied), "multiple Read calls return no data or error"};
  }

  if (!partial && buffer.Size() == limit) {
    data_error->Set("1");
    if (reject) {
      BodyLimitInterruption();
      return {interruption_, static_cast<size_t>(copied), {}};
    }
    partial = true;
  }
  if (!partial) return {interruption_, static_cast<size_t>(copied), {}};
  if (request)
    logger_.Warn().Msg("Processing request body whose size reached the configured limit (Action ProcessPartial)");
  PhaseResult r = request ? ProcessRequestBody() : ProcessResponseBody();
  return {interruption_, static_cast<size_t>(copied), r.error};
}

BodyResult Transaction::ReadRequestBodyFrom(bodyprocessors::Reader& body) { return ReadBodyFrom(body, true); }

BodyResult Transaction::ReadResponseBodyFrom(bodyprocessors::Reader& body) { return ReadBodyFrom(body, false); }

PhaseResult Transaction::ParseRequestReader(bodyprocessors::Reader& request) {
  LineScanner lines(request);
  std::string line;
  if (!lines.Next(line)) {
    if (!lines.Error().empty()) return {std::nullopt, lines.Error()};
    return {std::nullopt, "invalid request line"};
  }
  // At most three parts: a blank inside the version stays there.
  size_t s1 = line.find(' ');
  size_t s2 = s1 == std::string::npos ? std::string::npos : line.find(' ', s1 + 1);
  if (s2 == std::string::npos) return {std::nullopt, "invalid request line"};
  ProcessURI(std::string_view(line).substr(s1 + 1, s2 - s1 - 1), std::string_view(line).substr(0, s1),
             std::string_view(line).substr(s2 + 1));

  while (lines.Next(line) && !line.empty()) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) return {std::nullopt, "invalid request header"};
    AddRequestHeader(Trim(std::string_view(line).substr(0, colon)), Trim(std::string_view(line).substr(colon + 1)));
  }
  if (!lines.Error().empty()) return {std::nullopt, lines.Error()};
  if (auto it = ProcessRequestHeaders()) return {it, {}};

  auto ct = vars_.RequestHeaders()->Get("content-type");
  std::string_view type = ct.empty() ? std::string_view() : std::string_view(ct.front());
  const bool form = Trim(type.substr(0, type.find(';'))) == "application/x-www-form-urlencoded";
  auto write = [this](std::string_view data) -> PhaseResult {
    BodyResult w = WriteRequestBody(data);
    if (!w.error.empty()) return {std::nullopt, "cannot write to request body to buffer: " + w.error};
    return {w.interruption, {}};
  };
  while (lines.Next(line)) {
    if (PhaseResult r = write(line); r.interruption || !r.error.empty()) return r;
    if (!form)
      if (PhaseResult r = write("\r\n"); r.interruption || !r.error.empty()) return r;
  }
  if (!lines.Error().empty()) return {std::nullopt, lines.Error()};
  return ProcessRequestBody();
}

}  // namespace brackwin::brackwinwaf
