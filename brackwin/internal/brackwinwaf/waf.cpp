/*
 * Implements the engine instance: it hands out pooled transactions, initialises the audit log
 * writer once, checks limits, applies runtime flags and directs the debug log. Both ways of
 * opening a transaction settle on an id and go through Take, which reuses an idle transaction or
 * makes one; Release puts it on the closing thread's shelf for the next Take. Fallible setup calls
 * return an error text, empty on success. The debug log setters replace Logger without a lock, so
 * they belong before transactions start reading it.
 */
#include "brackwin/internal/brackwinwaf/waf.h"

#include <fcntl.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <functional>
#include <random>
#include <thread>

#include "brackwin/internal/brackwinwaf/rule_eval.h"
#include "brackwin/internal/brackwinwaf/transaction.h"

namespace brackwin::brackwinwaf {
namespace {

std::atomic<int> g_transactionDebugLevel{0};

std::string BoolText(bool b) { return b ? "true" : "false"; }

// A flag value as the operator sent it: texts, booleans and numbers in
// their plain form, "<nil>" for none.
std::string PlainText(const std::any& v) {
  if (!v.has_value()) return "<nil>";
  if (const auto* b = std::any_cast<bool>(&v)) return BoolText(*b);
  if (const auto* s = std::any_cast<std::string>(&v)) return *s;
  if (const auto* s = std::any_cast<std::string_view>(&v)) return std::string(*s);
  if (const auto* s = std::any_cast<const char*>(&v)) return *s != nullptr ? *s : "<nil>";
  if (const auto* n = std::any_cast<int>(&v)) return std::to_string(*n);
  if (const auto* n = std::any_cast<int64_t>(&v)) return std::to_string(*n);
  if (const auto* n = std::any_cast<uint64_t>(&v)) return std::to_string(*n);
  if (const auto* d = std::any_cast<double>(&v)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", *d);
    return buf;
  }
  // any_cast matches the exact stored type only, so a float or an unsigned int ends up here.
  return "?";
}

}  // namespace

std::string RandomString(int n) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // One source per thread, so that threads making transactions at once
  // neither wait on one lock nor pass one generator's state round; the
  // thread's identity in the seed keeps threads that start in the same
  // clock tick apart.
  thread_local std::mt19937_64 source = [] {
    const auto now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const auto self = static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    // seed_seq keeps 32 bits of each number, so both 64-bit values are passed in halves.
    std::seed_seq seed{static_cast<uint32_t>(now), static_cast<uint32_t>(now >> 32), static_cast<uint32_t>(self),
                       static_cast<uint32_t>(self >> 32)};
    return std::mt19937_64(seed);
  }();
  std::string out;
  // n must not be negative: the cast would turn it into a huge size and reserve would throw.
  out.reserve(static_cast<size_t>(n));
  while (static_cast<int>(out.size()) < n) {
    uint64_t draw = source() >> 1;  // 63 bits
    // One draw gives ten groups of six bits; the three bits left over are dropped.
    for (int g = 0; g < 10 && static_cast<int>(out.size()) < n; ++g, draw >>= 6) {
      uint64_t idx = draw & 63;
      // Six bits give 0 to 63 for 52 letters: 0 is 'a', 51 is 'Z', and 52 to 63 are skipped. A
      // remainder instead would make the first twelve letters twice as likely.
      if (idx < kLetters.size()) out += kLetters[idx];
    }
  }
  return out;
}

void SetTransactionDebugLevel(int level) { g_transactionDebugLevel.store(level); }
int TransactionDebugLevel() { return g_transactionDebugLevel.load(); }

WAF::WAF() {
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  TmpDir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  auditLogWriter_ = auditlog::NewSerialWriter();
  AuditLogWriterConfig.Formatter_ = auditlog::NativeFormatter();
}

// The instance owns its audit writer: dropping it closes the log file.
WAF::~WAF() {
  if (auditLogWriter_) auditLogWriter_->Close();
}

std::string WAF::InitAuditLogWriter() {
  std::lock_guard<std::mutex> lock(auditLogInitMu_);
  // Unlike AuditLogWriter, a second call is an error, also when the writer was initialised on
  // first use. The flag is set only after success, so a failed Init can be tried again.
  if (auditLogWriterInitialized_.load()) return "audit log writer already initialized";
  if (std::string err = auditLogWriter_->Init(AuditLogWriterConfig); !err.empty()) return err;
  auditLogWriterInitialized_.store(true);
  return {};
}

auditlog::Writer& WAF::AuditLogWriter() {
  if (!auditLogWriterInitialized_.load()) {
    std::lock_guard<std::mutex> lock(auditLogInitMu_);
    // Checked again under the lock, since another thread may have finished the initialisation
    // while this one waited.
    if (!auditLogWriterInitialized_.load()) {
      if (std::string err = auditLogWriter_->Init(AuditLogWriterConfig); err.empty())
        auditLogWriterInitialized_.store(true);
      else
        Logger.Error().Err(err).Msg("Failed to initialize audit log");
    }
  }
  // The writer is returned even when Init failed; the flag then stays clear, so the next call
  // tries again.
  return *auditLogWriter_;
}

Transaction* WAF::NewTransaction() { return Take(RandomString(19)); }

Transaction* WAF::NewTransactionWithID(std::string_view id) {
  // True for an empty id and for one of blanks only. An id such as " a" is kept as it is, space
  // included.
  if (id.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) {
    Logger.Warn().Msg("Empty ID passed for new transaction");
    return Take(RandomString(19));
  }
  return Take(std::string(id));
}

namespace {

// The calling thread's idle shelf: a thread takes, when it first uses any
// instance, the shelf the fewest live threads hold, and gives it back when
// it ends, so up to as many threads as there are shelves each have one of
// their own however many threads came and went before.
class ShelfHold {
 public:
  // Repeats the private WAF::kIdleShelves; Take asserts that the two are equal.
  static constexpr size_t kShelves = 16;
  ShelfHold() {
    auto& holders = Holders();
    // Taken only if no other thread took the same shelf since it was
    // read, so threads starting together do not land on one shelf.
    for (;;) {
      int fewest = holders[0].load(std::memory_order_relaxed);
      index_ = 0;
      for (size_t i = 1; i < kShelves; ++i) {
        // The strict comparison gives ties to the lowest index: with counts 1, 0, 0 shelf 1 is
        // chosen. If another thread takes it first, the exchange fails and the new scan sees 1, 1,
        // 0 and picks shelf 2.
        if (int n = holders[i].load(std::memory_order_relaxed); n < fewest) fewest = n, index_ = i;
      }
      if (holders[index_].compare_exchange_strong(fewest, fewest + 1, std::memory_order_relaxed)) break;
    }
  }
  // Runs at thread end through the thread_local in ThreadShelf. Relaxed order is enough because
  // the counts guard no other data.
  ~ShelfHold() { Holders()[index_].fetch_sub(1, std::memory_order_relaxed); }
  ShelfHold(const ShelfHold&) = delete;
  ShelfHold& operator=(const ShelfHold&) = delete;
  size_t index() const { return index_; }

 private:
  static std::array<std::atomic<int>, kShelves>& Holders() {
    static std::array<std::atomic<int>, kShelves> holders{};
    return holders;
  }
  size_t index_ = 0;
};

// The number belongs to the thread, not to an instance, so a thread uses the same shelf index in
// every WAF.
size_t ThreadShelf() {
  thread_local const ShelfHold hold;
  return hold.index();
}

}  // namespace

Transaction* WAF::Take(std::string txid) {
  static_assert(ShelfHold::kShelves == kIdleShelves);
  Transaction* tx = nullptr;
  const size_t home = ThreadShelf();
  for (size_t i = 0; i < kIdleShelves && tx == nullptr; ++i) {
    // Starts at the thread's own shelf and wraps round: home 14 tries 14, 15, 0 and on to 13.
    IdleShelf& shelf = idle_[(home + i) % kIdleShelves];
    // The unlocked count is only a hint. A stale zero skips a shelf and at worst leads to one more
    // transaction; a stale non-zero is caught by the empty check under the lock.
    if (shelf.count.load(std::memory_order_relaxed) == 0) continue;
    std::lock_guard<std::mutex> lock(shelf.mu);
    if (shelf.idle.empty()) continue;
    tx = shelf.idle.back();
    shelf.idle.pop_back();
    shelf.count.store(shelf.idle.size(), std::memory_order_relaxed);
  }
  if (tx == nullptr) {
    // Built before allMu_ is taken, so the lock covers only the append. all_ keeps ownership,
    // while shelves and callers hold plain pointers.
    auto made = std::make_unique<Transaction>(*this);
    tx = made.get();
    std::lock_guard<std::mutex> lock(allMu_);
    all_.push_back(std::move(made));
  }
  tx->Prepare(std::move(txid));
  return tx;
}

// The shelf is that of the thread calling Release, which need not be the one that took the
// transaction. Release it once per Take: a second push would let two callers receive the same
// transaction.
void WAF::Release(Transaction* tx) {
  IdleShelf& shelf = idle_[ThreadShelf()];
  std::lock_guard<std::mutex> lock(shelf.mu);
  shelf.idle.push_back(tx);
  shelf.count.store(shelf.idle.size(), std::memory_order_relaxed);
}

std::string WAF::Validate() const {
  if (RequestBodyLimit < 1) return "request body limit should be bigger than 0";
  if (RequestBodyLimit > kMaxBodyLimit) return "request body limit should be at most 1GB";
  // Checked only when set. With a request limit of 1000, a memory limit of 1000 passes and 1001
  // fails.
  if (requestBodyInMemoryLimit_) {
    if (*requestBodyInMemoryLimit_ < 1) return "request body memory limit should be bigger than 0";
    if (*requestBodyInMemoryLimit_ > RequestBodyLimit) return "request body limit should be at least the memory limit";
  }
  if (ResponseBodyLimit < 1) return "response body limit should be bigger than 0";
  if (ResponseBodyLimit > kMaxBodyLimit) return "response body limit should be at most 1GB";
  if (ArgumentLimit < 1) return "argument limit should be bigger than 0";
  return {};
}

bool WAF::WafUpdateRuleFlags(std::string_view name, const std::any& value) {
  const bool* b = std::any_cast<bool>(&value);
  // Handled before the type of the value matters, since clearing accepts anything.
  if (name == "recordruletimingsclear") {
    ClearRuleTimingsRecord();
    return true;
  }
  // A known name with a value that is not a bool, such as "hideflag" with the text "true", skips
  // this block and is reported as invalid.
  if (b != nullptr) {
    if (name == "hideflag") {
      std::cout << "WafUpdateRuleFlags: updating hideflag:  " << BoolText(HideValues.load()) << " " << BoolText(*b)
                << std::endl;
      HideValues.store(*b);
      return true;
    }
    if (name == "recordruletimings") {
      UpdateRecordRuleTimings(*b);
      return true;
    }
    if (name == "printtransformationrule") {
      UpdatePrintTransformationRules(*b);
      return true;
    }
  }
  std::string shown = PlainText(value);
  std::cout << "WafUpdateRuleFlags: Invalid parameters :  " << name << "  or value:  " << shown << std::endl;
  return false;
}

// The name is ignored: the timings are shared by the whole process.
std::map<int, int64_t> WAF::WafGetRulesInfo(std::string_view) const { return RuleTimings(); }

std::string WAF::SetDebugLogPath(const std::string& path) {
  if (path.empty()) {
    Logger = Logger.WithOutput(std::make_shared<std::ofstream>());  // a closed stream discards
    return {};
  }
  if (path == "/dev/stderr") {
    Logger = Logger.WithOutput(debuglog::StandardError());
    return {};
  }
  if (path == "/dev/stdout") {
    // The empty deleter keeps the shared pointer from destroying std::cout, which it does not own.
    Logger = Logger.WithOutput(std::shared_ptr<std::ostream>(&std::cout, [](std::ostream*) {}));
    return {};
  }
  // Created private: the debug log may hold request data.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  ::close(fd);
  // ofstream takes no permission mode, so the file is created by open above and reopened here for
  // appending. A file that already existed keeps its mode.
  auto out = std::make_shared<std::ofstream>(path, std::ios::app);
  if (!*out) return "open " + path + ": cannot open";
  Logger = Logger.WithOutput(out);
  return {};
}

std::string WAF::SetDebugLogLevel(int level) {
  // Tested before the narrowing cast, where 256 would become 0. A refused level leaves the logger
  // unchanged.
  if (level > 9) return "invalid log level";
  Logger = Logger.WithLevel(debuglog::Level(static_cast<int8_t>(level)));
  return {};
}

}  // namespace brackwin::brackwinwaf
