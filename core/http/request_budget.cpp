/*
 * Counts the bytes that request bodies hold and refuses growth past a connection's, a peer's or
 * the whole budget's ceiling. BudgetHold::GrowTo checks the connection first, then TakeForPeer
 * checks the peer and takes from the atomic total, so a refusal at any stage has changed no byte
 * count. Release gives the same amounts back. A shard's lock guards its map of peers, and each
 * peer's own lock guards its bytes. GrowTo does not count refusals: the caller reports them
 * through NoteRefused.
 */
#include "core/http/request_budget.h"

#include <algorithm>
#include <functional>

#include "core/log/log.h"
#include "core/stats/stats_records.h"

namespace dorrik::http {

namespace {

// The default ceilings, as parts of the budget.
constexpr size_t kPeerShare = 4;
constexpr size_t kConnectionShare = 16;

// Whether `n` more bytes fit on `held` under `ceiling`, without overflow.
bool Fits(size_t held, size_t n, size_t ceiling) { return held <= ceiling && n <= ceiling - held; }

}  // namespace

// Checks and adds as one atomic step: when another thread changes `used_` first, the exchange
// fails, reloads `used`, and the fit is tested again. At a limit of 100 with 60 held, 40 more fit
// and 41 do not.
bool RequestBudget::TryTake(size_t n) {
  const size_t limit = Limit();
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (!Fits(used, n, limit)) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void RequestBudget::Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

// Worked out on each call while unset, so the default follows a later SetLimit: 256 MiB gives 64
// MiB.
size_t RequestBudget::PeerCeiling() const {
  const size_t set = peer_ceiling_.load(std::memory_order_relaxed);
  return set != 0 ? set : Limit() / kPeerShare;
}

size_t RequestBudget::ConnectionCeiling() const {
  const size_t set = connection_ceiling_.load(std::memory_order_relaxed);
  return set != 0 ? set : Limit() / kConnectionShare;
}

RequestBudget::PeerShard& RequestBudget::ShardOf(std::string_view peer) {
  return peers_[std::hash<std::string_view>{}(peer) % peers_.size()];
}

// The shard's lock stays held while the entry is read, since LeavePeer could otherwise erase it.
// The order is shard, then entry; taking them the other way round elsewhere could deadlock.
size_t RequestBudget::PeerInUse(std::string_view peer) {
  PeerShard& s = ShardOf(peer);
  std::lock_guard g(s.mu);
  auto it = s.peers.find(std::string(peer));
  if (it == s.peers.end()) return 0;
  std::lock_guard h(it->second->mu);
  return it->second->held;
}

// The map owns entries by pointer, so the reference stays good when the map rehashes; the share
// counted here keeps the entry from being erased.
RequestBudget::PeerHeld& RequestBudget::JoinPeer(const std::string& peer) {
  PeerShard& s = ShardOf(peer);
  std::lock_guard g(s.mu);
  auto& held = s.peers[peer];
  if (!held) held = std::make_unique<PeerHeld>();
  ++held->shares;
  return *held;
}

void RequestBudget::LeavePeer(const std::string& peer, PeerHeld& held) {
  PeerShard& s = ShardOf(peer);
  std::lock_guard g(s.mu);
  // A share outlives its holds, so the last one leaves nothing held.
  if (--held.shares == 0) s.peers.erase(peer);
}

// `own` equal to `peer.held` means no other body of the peer holds bytes. Under a ceiling of 300
// with 290 held, 200 of them by this body, 11 more make 301 and are refused. One lock covers check
// and addition, so two bodies cannot claim the same room.
BudgetRefusal RequestBudget::TakeForPeer(PeerHeld& peer, size_t n, size_t own) {
  std::lock_guard g(peer.mu);
  // The peer's other bodies and this one's growth must stay under the
  // ceiling; its only body is held to the budget alone.
  if (peer.held != own && !Fits(peer.held, n, PeerCeiling())) return BudgetRefusal::kPeer;
  if (!TryTake(n)) return BudgetRefusal::kBudget;
  peer.held += n;
  return BudgetRefusal::kNone;
}

void RequestBudget::GiveForPeer(PeerHeld& peer, size_t n) {
  {
    std::lock_guard g(peer.mu);
    peer.held -= std::min(n, peer.held);
  }
  Give(n);
}

void RequestBudget::NoteRefused(std::string_view label, BudgetRefusal why) {
  refused_.fetch_add(1, std::memory_order_relaxed);
  switch (why) {
    case BudgetRefusal::kConnection:
      Inc(HTTPListenerStats.BodyConnectionCeilingRefused);
      break;
    case BudgetRefusal::kPeer:
      Inc(HTTPListenerStats.BodyPeerCeilingRefused);
      break;
    default:
      why = BudgetRefusal::kBudget;
      Inc(HTTPListenerStats.BodyBudgetRefused);
      break;
  }
  // Counted before the time check, so a refusal within the quiet second is carried into a later
  // line.
  unlogged_[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed);
  uint64_t budget = 0, connection = 0, peer = 0;
  {
    std::lock_guard g(log_mu_);
    auto now = std::chrono::steady_clock::now();
    if (last_log_ != std::chrono::steady_clock::time_point{} && now - last_log_ < std::chrono::seconds(1)) return;
    budget = unlogged_[static_cast<size_t>(BudgetRefusal::kBudget)].exchange(0, std::memory_order_relaxed);
    connection = unlogged_[static_cast<size_t>(BudgetRefusal::kConnection)].exchange(0, std::memory_order_relaxed);
    peer = unlogged_[static_cast<size_t>(BudgetRefusal::kPeer)].exchange(0, std::memory_order_relaxed);
    last_log_ = now;
  }
  if (budget != 0) {
    LError(nullptr, label, "request bodies held over their budget of ", static_cast<uint64_t>(Limit()),
           " bytes, refused ", budget, " requests; ", Refused(), " refused since start");
  }
  if (connection != 0) {
    LError(nullptr, label, "request bodies of one connection over its ceiling of ",
           static_cast<uint64_t>(ConnectionCeiling()), " bytes, refused ", connection, " requests; ", Refused(),
           " refused since start");
  }
  if (peer != 0) {
    LError(nullptr, label, "request bodies of one peer over its ceiling of ", static_cast<uint64_t>(PeerCeiling()),
           " bytes, refused ", peer, " requests; ", Refused(), " refused since start");
  }
}

RequestBudget& SharedRequestBudget() {
  // Never destroyed: a connection's share leaves it when the connection
  // ends, which may be as the I/O contexts go, after static destructors.
  static RequestBudget& budget = *new RequestBudget(size_t{256} << 20);
  return budget;
}

// A limit set below what is in use takes nothing back; new takes fail until enough is given back.
void SetSharedRequestBudgetLimit(size_t limit) { SharedRequestBudget().SetLimit(limit); }

void SetSharedRequestBudgetCeilings(size_t per_peer, size_t per_connection) {
  SharedRequestBudget().SetCeilings(per_peer, per_connection);
}

bool BudgetHold::GrowTo(size_t bytes) {
  if (bytes <= held_) return true;
  const size_t n = bytes - held_;
  if (!share_) {
    if (!budget_->TryTake(n)) {
      refusal_ = BudgetRefusal::kBudget;
      return false;
    }
  } else {
    // The connection's other bodies and this one's growth stay under the
    // connection's ceiling; its only body is held to the peer's and the
    // budget's alone.
    if (share_->held_ != held_ && !Fits(share_->held_, n, budget_->ConnectionCeiling())) {
      refusal_ = BudgetRefusal::kConnection;
      return false;
    }
    // Takes from peer and budget together or from neither, so the connection's count rises only
    // after success.
    refusal_ = budget_->TakeForPeer(*share_->peer_held_, n, held_);
    if (refusal_ != BudgetRefusal::kNone) return false;
    share_->held_ += n;
  }
  held_ = bytes;
  refusal_ = BudgetRefusal::kNone;
  return true;
}

void BudgetHold::Release() {
  if (held_ == 0) return;
  if (share_) {
    share_->held_ -= held_;
    budget_->GiveForPeer(*share_->peer_held_, held_);
  } else {
    budget_->Give(held_);
  }
  // Zeroed so that the destructor's Release after an explicit one gives nothing back twice.
  held_ = 0;
}

}  // namespace dorrik::http
