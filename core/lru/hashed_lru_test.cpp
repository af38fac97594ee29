/*
 * Tests a list that files sessions into buckets by the time left until they close. The helpers
 * build such a list over shared Session objects, insert entries due in a given time and read
 * buckets back as ids, so contents and order can be compared in one line. The tests follow entries
 * through insert, touch, walk, re-labelling and removal, and check counters and printed text along
 * with the contents. The last test makes the same calls from several threads and compares totals
 * once they have all joined.
 */
#include "core/lru/hashed_lru.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <mutex>
#include <random>
#include <thread>

namespace dorrik::lru {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The members that change are atomic because the threaded test reads and writes them from several
// threads. The session carries its own bucket number, which the list reads and writes through the
// callbacks given in NewList; -1 means not filed yet.
struct Session {
  explicit Session(int i, TimePoint closure) : id(i), closure_ns(closure.time_since_epoch().count()) {}
  int id;
  std::atomic<TimePoint::rep> closure_ns;
  std::atomic<ListHashInfoType> ref{-1};
  std::atomic<bool> remove_asked{false};
  // Changes the closure time without telling the list, so the entry stays in its old bucket until
  // a walk re-labels that bucket.
  void CloseIn(std::chrono::system_clock::duration d) {
    closure_ns = (std::chrono::system_clock::now() + d).time_since_epoch().count();
  }
};
using Obj = std::shared_ptr<Session>;
using List = HashMappedLRUType<Obj>;

// The callbacks tell the list how to print an entry, when it closes, and how to read and store its
// bucket number. As that number lives in the session, a test can set `ref` by hand to imitate a
// stale or wrong reference.
std::unique_ptr<List> NewList(uint32_t kind = 1) {
  return MappedLRUCreate<Obj>(
      kind, [](const Obj& s) { StdoutLine(text::Print("session ", s->id)); },
      [](const Obj& s) { return TimePoint(TimePoint::duration(s->closure_ns.load())); },
      [](const Obj& s) { return s->ref.load(); }, [](Obj& s, ListHashInfoType b) { s->ref = b; });
}

// The time left shrinks a little before the list files the entry. Tests that name a bucket
// therefore use odd minutes, or values far past the last bucket: 5min is filed with just under 5
// minutes left and still lands in bucket 2, while 4min could slip to bucket 1.
Obj Due(int id, std::chrono::system_clock::duration in) {
  return std::make_shared<Session>(id, std::chrono::system_clock::now() + in);
}

// Keeps the order of the bucket, front first, so a comparison checks position as well as
// membership.
std::vector<int> Ids(const std::vector<Obj>& v) {
  std::vector<int> ids;
  for (const auto& s : v) ids.push_back(s->id);
  return ids;
}

// A bucket spans two minutes, with the fraction dropped and the result held between 0 and 15. So
// 29min gives 14, 3min 59s gives 1, 10h would give 300 and is held at 15, and overdue times give
// 0. Passing a fixed `now` makes exact boundaries such as 2min and 30min testable.
TEST(HashedLruTest, BucketOfAnExpectedClosureTime) {
  const TimePoint now = std::chrono::system_clock::now();
  struct Case {
    std::chrono::system_clock::duration left;
    int bucket;
  };
  const Case cases[] = {
      {31min, 15}, {29min, 14}, {30min, 15}, {28min, 14}, {1min, 0}, {0s, 0},   {2min, 1},
      {3min + 59s, 1}, {10h, 15}, {-1s, 0},  {-3min, 0},  {-1h, 0}, {-48h, 0},
  };
  for (const auto& c : cases) {
    // Names the failing case by its seconds left, since all cases share one expectation.
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(c.left).count());
    EXPECT_EQ(GetHashedKey(now + c.left, now), c.bucket);
  }

  auto list = NewList();
  for (auto [id, left] : {std::pair{1, 31min}, {2, 29min}, {3, 1min}, {4, -5min}}) {
    auto s = Due(id, left);
    list->Insert(s);
  }
  EXPECT_THAT(Ids(list->BucketObjects(15)), ElementsAre(1));
  EXPECT_THAT(Ids(list->BucketObjects(14)), ElementsAre(2));
  // One minute left and five minutes overdue share bucket 0, in the order of insertion.
  EXPECT_THAT(Ids(list->BucketObjects(0)), ElementsAre(3, 4));
  // Insert has stored the bucket number in the session itself through the setter callback.
  EXPECT_EQ(list->BucketObjects(14)[0]->ref.load(), 14);
  EXPECT_EQ(list->Stats.Added.load(), 4u);
}

// Callers must expect a null list for kind 2. An unknown kind such as 7 gives a working list that
// reports kind 1.
TEST(HashedLruTest, KindTwoIsRefusedAndOtherKindsGiveKindOne) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(NewList(2), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "=========HashMappedLRUCreate: SUPPORT REMOVED===========\n");
  auto other = NewList(7);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->MapType, 1u);
}

TEST(HashedLruTest, TouchMovesAnEntryToTheBackOfItsBucket) {
  auto list = NewList();
  auto a = list->Insert(Due(1, 1min));
  auto b = list->Insert(Due(2, 1min));
  auto c = list->Insert(Due(3, 1min));
  list->TouchEntry(c);  // already last
  EXPECT_THAT(Ids(list->BucketObjects(0)), ElementsAre(1, 2, 3));
  list->TouchEntry(a);
  EXPECT_THAT(Ids(list->BucketObjects(0)), ElementsAre(2, 3, 1));
  list->TouchEntry(b);
  EXPECT_THAT(Ids(list->BucketObjects(0)), ElementsAre(3, 1, 2));
  // Touching an entry that is already last changes no order but still counts, hence 3.
  EXPECT_EQ(list->Stats.Touched.load(), 3u);

  // A reference to a bucket that has no list.
  list->GetValue(a)->ref = 9;
  ::testing::internal::CaptureStdout();
  // The touch looks up bucket 9 through the reference, finds no list there, and must report and
  // count that. The entry stays linked in bucket 0, so the order below is unchanged.
  list->TouchEntry(a);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("ArrayTouchEntry: seriously wrong with this entry: 0x"));
  EXPECT_EQ(list->Stats.TouchFailed.load(), 1u);
  EXPECT_THAT(Ids(list->BucketObjects(0)), ElementsAre(3, 1, 2));
}

// Removal finds the bucket through the session's reference, so the cases here vary what that
// reference points at: the right bucket, a bucket the entry has already left, a bucket of another
// list, and a bucket with no list.
TEST(HashedLruTest, RemoveUnlinksOnceAndHandlesStayValid) {
  auto list = NewList();
  auto a = list->Insert(Due(1, 5min));
  auto b = list->Insert(Due(2, 5min));
  auto removed = list->Remove(a);
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)->id, 1);
  EXPECT_THAT(Ids(list->BucketObjects(2)), ElementsAre(2));

  // The removed entry's handle still works: its object reads, a touch or a
  // second removal change nothing.
  EXPECT_EQ(list->GetValue(a)->id, 1);
  list->TouchEntry(a);
  // The object is returned even though it was unlinked before, so a returned value does not prove
  // that this call did the unlinking.
  EXPECT_EQ((*list->Remove(a))->id, 1);
  EXPECT_THAT(Ids(list->BucketObjects(2)), ElementsAre(2));
  // The counter follows calls, not unlinked entries: two calls for the same entry make 2.
  EXPECT_EQ(list->Stats.Removed.load(), 2u);

  // An entry of another list is given back and left alone.
  auto other = NewList();
  // The foreign entry's reference is 2, and this list has a bucket 2 as well, so the number alone
  // does not show that the entry belongs elsewhere.
  auto foreign = other->Insert(Due(3, 5min));
  EXPECT_EQ((*list->Remove(foreign))->id, 3);
  EXPECT_THAT(Ids(other->BucketObjects(2)), ElementsAre(3));

  // A reference to a bucket without a list: nothing, counted and reported.
  list->GetValue(b)->ref = 12;
  // This counter is shared beyond the one list, so the test compares against its value from before
  // instead of expecting 1.
  uint64_t null_before = Get(SessionGlobalStats.HashListNull);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(list->Remove(b));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              ::testing::MatchesRegex("HashMappedLRUType: Remove failed for obj1: 0x[0-9a-f]+ obj: 0x[0-9a-f]+\n"));
  EXPECT_EQ(Get(SessionGlobalStats.HashListNull), null_before + 1);
  // Two removals of `a`, one of the foreign entry and the failed one of `b` make 4.
  EXPECT_EQ(list->Stats.Removed.load(), 4u);
  EXPECT_FALSE(list->Remove(nullptr));
}

struct Visit {
  int id;
  bool new_bucket;
};

// Records each visit before the callback answers, so the entry that stops the walk is part of the
// result. The default of -1 matches no id used here and lets the walk run through all buckets.
std::vector<Visit> WalkAll(List& list, int32_t pos, int stop_at_id = -1) {
  std::vector<Visit> seen;
  list.Walk(
      [&](List&, const List::Handle& h, bool new_bucket) {
        seen.push_back({h->Value()->id, new_bucket});
        return WalkResult{false, h->Value()->id == stop_at_id};
      },
      pos);
  return seen;
}

MATCHER_P2(Visited, id, new_bucket, "") { return arg.id == id && arg.new_bucket == new_bucket; }

// Entry 1 asks for the next bucket, so entry 2 behind it is skipped while buckets 3 and 15 are
// still visited.
TEST(HashedLruTest, NextBucketEndsOnlyItsBucket) {
  auto list = NewList();
  list->Insert(Due(1, 1min));   // bucket 0
  list->Insert(Due(2, 1min));   // bucket 0, behind 1
  list->Insert(Due(3, 7min));   // bucket 3
  list->Insert(Due(4, 40min));  // bucket 15
  std::vector<int> seen;
  list->Walk(
      [&](List&, const List::Handle& h, bool) {
        seen.push_back(h->Value()->id);
        WalkResult r;
        r.next_bucket = h->Value()->id == 1;
        return r;
      },
      kWalkFromFirst);
  EXPECT_THAT(seen, ElementsAre(1, 3, 4));
}

// The flag is true on the first visited entry of a bucket when the walk has already passed an
// earlier list, so the very first entry of a walk over filled buckets has false. The walks share
// one list because each leaves its position behind for the next.
TEST(HashedLruTest, WalkOrderNewBucketFlagAndPosition) {
  auto list = NewList();
  list->Insert(Due(1, 1min));    // bucket 0
  list->Insert(Due(2, 1min));    // bucket 0
  list->Insert(Due(3, 7min));    // bucket 3
  list->Insert(Due(4, 40min));   // bucket 15

  EXPECT_THAT(WalkAll(*list, kWalkFromFirst),
              ElementsAre(Visited(1, false), Visited(2, false), Visited(3, true), Visited(4, true)));
  // The position is the last bucket looked at, filled or not.
  EXPECT_EQ(list->BucketIndex.load(), 15u);
  // Continuing: starts at bucket 15 and wraps to 0.
  EXPECT_THAT(WalkAll(*list, kWalkContinue),
              ElementsAre(Visited(4, false), Visited(1, true), Visited(2, false), Visited(3, true)));
  // Sixteen buckets starting at 15 and wrapping through 0 end at 14.
  EXPECT_EQ(list->BucketIndex.load(), 14u);
  // Buckets come in falling order, but the entries inside bucket 0 still run front to back.
  EXPECT_THAT(WalkAll(*list, kWalkFromLast),
              ElementsAre(Visited(4, false), Visited(3, true), Visited(1, true), Visited(2, false)));
  EXPECT_EQ(list->BucketIndex.load(), 0u);

  // Stopping at the first entry of bucket 0.
  EXPECT_THAT(WalkAll(*list, kWalkFromFirst, 1), ElementsAre(Visited(1, false)));
  EXPECT_EQ(list->BucketIndex.load(), 0u);
  // Stopping in bucket 3, then continuing from there.
  EXPECT_THAT(WalkAll(*list, kWalkFromFirst, 3), ::testing::SizeIs(3));
  EXPECT_EQ(list->BucketIndex.load(), 3u);
  // Continuing starts again at the front of bucket 3, so entry 3 is seen a second time.
  EXPECT_THAT(WalkAll(*list, kWalkContinue, 4), ElementsAre(Visited(3, false), Visited(4, true)));
  list->ResetWalkContext();
  EXPECT_EQ(list->BucketIndex.load(), 0u);
  // Counts walks, not visited entries: six WalkAll calls so far, the stopped ones included.
  EXPECT_EQ(list->Stats.Walked.load(), 6u);

  // A bucket whose list became empty still counts as an earlier list.
  auto sparse = NewList();
  auto gone = sparse->Insert(Due(5, 1min));
  sparse->Insert(Due(6, 9min));
  sparse->Remove(gone);
  EXPECT_THAT(WalkAll(*sparse, kWalkFromFirst), ElementsAre(Visited(6, true)));
}

// Covers the order inside one walk: the requested removal empties bucket 0 first, and only then
// can the list of bucket 1 take its place.
TEST(HashedLruTest, WalkRemovesWhatTheCallbackAsksThenRelabelsByListExchange) {
  auto list = NewList();
  auto a = list->Insert(Due(1, -1min));  // bucket 0, due
  auto b = list->Insert(Due(2, 3min));   // bucket 1
  auto c = list->Insert(Due(3, 3min));   // bucket 1
  list->Insert(Due(4, 11min));           // bucket 5
  // Time passes for the objects of bucket 1: its front is now due within 2 minutes.
  list->GetValue(b)->CloseIn(1min);

  ::testing::internal::CaptureStdout();
  // Entry 1 is removed and the walk goes on; entry 2 is kept and stops it in bucket 1.
  list->Walk(
      [](List&, const List::Handle& h, bool) {
        bool due = h->Value()->id == 1;
        return WalkResult{due, !due};
      },
      kWalkFromFirst);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "WalkArray: moving index: 1 to index: 0\n");
  // The front entry decides for its whole list. Entry 3 still has about 3 minutes left but moves
  // along with entry 2, and its stored reference has to follow.
  EXPECT_THAT(Ids(list->BucketObjects(0)), ElementsAre(2, 3));
  EXPECT_THAT(Ids(list->BucketObjects(1)), ElementsAre());
  EXPECT_THAT(Ids(list->BucketObjects(5)), ElementsAre(4));
  EXPECT_EQ(list->GetValue(c)->ref.load(), 0);
  EXPECT_EQ(list->Stats.IndexMoved.load(), 1u);
  EXPECT_EQ(list->Stats.ObjectsMoved.load(), 2u);
  EXPECT_EQ(list->Stats.ListsMoved.load(), 1u);
  // Only the lists change places. Each slot keeps its own index.
  EXPECT_EQ(list->HashArray[0].Index, 0u);
  EXPECT_EQ(list->HashArray[1].Index, 1u);
  EXPECT_EQ(list->GetValue(a)->id, 1);

  // Moved handles stay good for touch and removal.
  list->TouchEntry(b);
  EXPECT_THAT(Ids(list->BucketObjects(0)), ElementsAre(3, 2));
  EXPECT_TRUE(list->Remove(c));
  EXPECT_THAT(Ids(list->BucketObjects(0)), ElementsAre(2));
}

// When the target bucket already holds entries, the moved ones go behind them one by one. Two
// objects are then counted as moved but no list, unlike the exchange in the test before.
TEST(HashedLruTest, RelabelAppendsBehindANonEmptyTarget) {
  auto list = NewList();
  list->Insert(Due(1, 3min));            // bucket 1, stays
  auto e = list->Insert(Due(2, 5min));   // bucket 2
  auto f = list->Insert(Due(3, 5min));   // bucket 2
  list->GetValue(e)->CloseIn(3min);      // the front of bucket 2 now belongs in bucket 1
  ::testing::internal::CaptureStdout();
  WalkAll(*list, kWalkFromFirst);  // bucket 0 has no list: re-labelling runs
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "WalkArray: moving index: 2 to index: 1\n");
  EXPECT_THAT(Ids(list->BucketObjects(1)), ElementsAre(1, 2, 3));
  EXPECT_THAT(Ids(list->BucketObjects(2)), ElementsAre());
  EXPECT_EQ(list->Stats.ListsMoved.load(), 0u);
  EXPECT_EQ(list->Stats.ObjectsMoved.load(), 2u);
  // Shows that the moved entries are really linked into bucket 1: a touch reorders them there and
  // a removal takes them out.
  list->TouchEntry(e);
  EXPECT_THAT(Ids(list->BucketObjects(1)), ElementsAre(1, 3, 2));
  EXPECT_TRUE(list->Remove(f));
  EXPECT_THAT(Ids(list->BucketObjects(1)), ElementsAre(1, 2));

  // Bucket 0 not empty: no re-labelling.
  list->Insert(Due(4, 1min));
  list->GetValue(e)->CloseIn(30s);
  ::testing::internal::CaptureStdout();
  WalkAll(*list, kWalkFromFirst);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(Ids(list->BucketObjects(1)), ElementsAre(1, 2));
}

// The walk meets entry 1 in bucket 0 while its reference says 10. The mismatch is printed, the
// entry still leaves bucket 0, and entry 2 in bucket 10 must not be disturbed.
TEST(HashedLruTest, RemovalFlaggedInTheWrongBucketGoesThroughTheObjectsOwn) {
  auto list = NewList();
  auto a = list->Insert(Due(1, 1min));
  list->Insert(Due(2, 21min));  // bucket 10
  list->GetValue(a)->ref = 10;  // a stale reference: bucket 10 has a list
  ::testing::internal::CaptureStdout();
  list->Walk([](List&, const List::Handle& h, bool) { return WalkResult{h->Value()->id == 1, false}; },
             kWalkFromFirst);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("HashMappedLRUType::WalkArray: Incorrect index 0 10\n"));
  EXPECT_THAT(Ids(list->BucketObjects(0)), ElementsAre());
  EXPECT_THAT(Ids(list->BucketObjects(10)), ElementsAre(2));
}

// Fixes the exact output. The touch puts entry 1 behind entry 2, so the dump also shows that
// printing follows list order.
TEST(HashedLruTest, DumpAndJsonForms) {
  auto list = NewList();
  auto a = list->Insert(Due(1, 1min));
  list->Insert(Due(2, 1min));
  list->Insert(Due(3, 7min));
  list->TouchEntry(a);
  ::testing::internal::CaptureStdout();
  list->Dump();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::MatchesRegex("Dump Array: \n"
                                         "For Array key: 0 list len: 2 HashInfo: \\{0x[0-9a-f]+ 0\\}\n"
                                         "session 2\nsession 1\n"
                                         "For Array key: 3 list len: 1 HashInfo: \\{0x[0-9a-f]+ 3\\}\n"
                                         "session 3\n"));

  auto json = list->ToJson().as_object();
  auto& buckets = json.at("HashArray").as_array();
  ASSERT_EQ(buckets.size(), 16u);
  // A list shows as an empty object whatever it holds, and a bucket that never had one shows as
  // null with index 0.
  EXPECT_EQ(boost::json::serialize(buckets[0]), R"({"List":{},"Index":0})");
  EXPECT_EQ(boost::json::serialize(buckets[1]), R"({"List":null,"Index":0})");
  EXPECT_EQ(boost::json::serialize(buckets[3]), R"({"List":{},"Index":3})");
  EXPECT_EQ(json.at("MapType").to_number<int>(), 1);
  // Counters that are still zero are left out, as is a BucketIndex of 0 until the walk below moves
  // it to 15.
  EXPECT_EQ(boost::json::serialize(json.at("Stats")), R"({"Added":3,"Touched":1})");
  EXPECT_FALSE(json.contains("BucketIndex"));
  WalkAll(*list, kWalkFromFirst);
  EXPECT_EQ(list->ToJson().as_object().at("BucketIndex").to_number<int>(), 15);
}

// Walks that remove entries while other tasks insert, touch and remove:
// every object whose removal was asked is gone, every other one is still
// filed, and no handle dangles (run under the sanitizers).
TEST(HashedLruTest, WalksRemoveUnderConcurrentInsertsTouchesAndRemovals) {
  auto list = NewList();
  std::mutex mu;
  std::vector<List::Handle> handles;
  std::atomic<bool> done{false};
  constexpr int kPerInserter = 400;

  auto inserter = [&](int base) {
    for (int i = 0; i < kPerInserter; ++i) {
      // Every third entry is overdue and goes to bucket 0, where the walker looks for work; the
      // rest spread over the buckets by up to 39 minutes.
      auto left = (i % 3 == 0) ? -1min : std::chrono::minutes(i % 40);
      auto h = list->Insert(Due(base + i, left));
      // The lock covers only the vector. The walker may already have removed the entry by now, and
      // its handle must still be good.
      std::lock_guard g(mu);
      handles.push_back(std::move(h));
    }
  };
  // Returns a copy of the handle, so the caller can use it after the lock is released and the
  // vector has grown.
  auto pick = [&](std::mt19937& rng) -> List::Handle {
    std::lock_guard g(mu);
    if (handles.empty()) return nullptr;
    return handles[rng() % handles.size()];
  };
  std::thread ins1(inserter, 0), ins2(inserter, 100000);
  std::thread toucher([&] {
    std::mt19937 rng(1);
    while (!done)
      if (auto h = pick(rng)) list->TouchEntry(h);
  });
  std::thread remover([&] {
    std::mt19937 rng(2);
    for (int i = 0; i < 200; ++i)
      if (auto h = pick(rng)) {
        // Set before the removal, so an object can't be gone without being marked. If the walker
        // picks the same object, the one flag keeps it from being counted twice.
        h->Value()->remove_asked = true;
        list->Remove(h);
      }
  });
  std::thread walker([&] {
    while (!done) {
      list->Walk(
          [](List&, const List::Handle& h, bool) {
            bool due = GetHashedKey(TimePoint(TimePoint::duration(h->Value()->closure_ns.load()))) == 0 &&
                       h->Value()->id % 3 == 0;
            if (due) h->Value()->remove_asked = true;
            return WalkResult{due, false};
          },
          kWalkFromFirst);
      // Reads the list between walks, so the JSON form also runs against the other threads.
      list->ToJson();
    }
  });
  ins1.join();
  ins2.join();
  remover.join();
  // Set only after the inserters and the remover have finished, so touches and walks overlap all
  // of their work. The totals below need every thread joined.
  done = true;
  toucher.join();
  walker.join();

  size_t filed = 0;
  for (size_t n : list->BucketSizes()) filed += n;
  size_t asked = 0;
  for (const auto& h : handles) {
    if (h->Value()->remove_asked) ++asked;
    // Removal does not put the reference back to -1, so this holds for removed objects too.
    EXPECT_GE(h->Value()->ref.load(), 0);
  }
  EXPECT_EQ(handles.size(), 2u * kPerInserter);
  // Each of the 800 objects is either still filed or was asked to go. A lost entry makes the sum
  // too small; one that survived its removal makes it too large.
  EXPECT_EQ(filed + asked, handles.size());
  for (int b = 0; b < kBuckets; ++b)
    for (const auto& s : list->BucketObjects(b)) {
      EXPECT_FALSE(s->remove_asked) << s->id;
      EXPECT_EQ(s->ref.load(), b);
    }
}

}  // namespace
}  // namespace dorrik::lru
