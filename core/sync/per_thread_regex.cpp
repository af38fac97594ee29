#include "core/sync/per_thread_regex.h"

#include <atomic>
#include <vector>

namespace dorrik {
namespace {

std::atomic<uint64_t> g_next_id{1};

struct Copy {
  uint64_t id;
  std::weak_ptr<const re2::RE2> owner;  // expired once the pattern is released
  std::unique_ptr<const re2::RE2> re;
};

// This thread's copies, most recently added last; a handful at most.
thread_local std::vector<Copy> t_copies;

}  // namespace

std::shared_ptr<const PerThreadRegex> PerThreadRegex::Compile(std::string_view pattern,
                                                              const re2::RE2::Options& options, std::string* error) {
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    if (error) *error = re->error();
    return nullptr;
  }
  return std::make_shared<const PerThreadRegex>(Private{}, std::move(re),
                                                g_next_id.fetch_add(1, std::memory_order_relaxed));
}

const re2::RE2& PerThreadRegex::ForThisThread() const {
  std::vector<Copy>& copies = t_copies;
  for (const Copy& c : copies) {
    if (c.id == id_) return *c.re;
  }
  // A pattern new to this thread: drop the copies of released ones first,
  // so the list stays as short as the patterns in force.
  std::erase_if(copies, [](const Copy& c) { return c.owner.expired(); });
  auto re = std::make_unique<const re2::RE2>(shared_->pattern(), shared_->options());
  // The pattern compiled once with these options; a copy that does not
  // (memory exhausted) falls back to the shared one.
  if (!re->ok()) return *shared_;
  copies.push_back(Copy{id_, shared_, std::move(re)});
  return *copies.back().re;
}

}  // namespace dorrik
