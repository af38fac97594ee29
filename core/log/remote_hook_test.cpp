/*
 * Checks the URL, the quoting and the entry text directly, then runs RemoteLogHook against an HTTP
 * server on the loopback address. FakeLogServer records each post under its mutex and wakes
 * WaitFor, which is how the tests follow the sender thread. Options sets the flush period to an
 * hour, so batches leave only when a test overfills one or calls Tick itself. The batch tests lean
 * on the order of hand-offs: a post's index in the list is compared with the batch it should
 * carry.
 */
#include "core/log/remote_hook.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/http/server.h"

namespace dorrik::log {
namespace {

TEST(RemoteLogging, LoggingUrlFromTheSettings) {
  using S = std::optional<std::string>;
  // Unset and empty are different inputs here: `none` lets GetLoggingURL fill in a default, while
  // "" is used as given.
  auto settings = [](S port, S name, S path, S key_name, bool key_headers, S key_value, S protocol) {
    RemoteLoggingSettings s;
    s.server_port = std::move(port);
    s.server_name = std::move(name);
    s.api_for_debug_logging = std::move(path);
    s.api_key_name = std::move(key_name);
    s.api_key_headers_set = key_headers;
    s.api_key_value = std::move(key_value);
    s.protocol = std::move(protocol);
    return s;
  };
  const S none;
  struct Case {
    const char* name;
    RemoteLoggingSettings s;
    const char* want;
  } cases[] = {
      {"off without the path", settings("1", "h", none, none, false, "v", none), ""},
      {"only the path", settings(none, none, "/logs", none, false, none, none),
       "https://localhost:443/logs?apikey=qmvtrwzkpu"},
      {"key headers without a key name: no query", settings(none, none, "/logs", none, true, none, none),
       "https://localhost:443/logs"},
      {"key name with key headers", settings(none, none, "/logs", "k", true, none, none),
       "https://localhost:443/logs?k=qmvtrwzkpu"},
      {"everything set, joined as given",
       settings("8443", "logs.example", "/v1/in put", "key", false, "a&b", "http"),
       "http://logs.example:8443/v1/in put?key=a&b"},
      {"empty values count as set", settings("", "", "", "", false, none, ""), "://:?=qmvtrwzkpu"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetLoggingURL(c.s), c.want) << c.name;
}

TEST(RemoteLogging, ValuesAreQuotedOnlyWhenTheyNeedIt) {
  struct Case {
    // A std::string and not a char pointer, so the case with an embedded NUL keeps all six of its
    // bytes.
    std::string in;
    const char* want;
  } cases[] = {
      {"dp", "dp"},
      {"", ""},
      {"a-b.c_d/e@f^g+h1", "a-b.c_d/e@f^g+h1"},
      {"two words", "\"two words\""},
      {"<nil>", "\"<nil>\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"line\nnext\ttab\r\a\b\f\v", "\"line\\nnext\\ttab\\r\\a\\b\\f\\v\""},
      {std::string("nul\0x\x7f", 6), "\"nul\\x00x\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},           // printable stays
      {"bad\xff\xc3", "\"bad\\xff\\xc3\""},                                        // invalid bytes
      {"\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf", "\"\\u00a0\\u2028\\ufeff\""},           // non-printing
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},                                     // private use
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},                                     // a surrogate
  };
  for (const auto& c : cases) {
    // Fresh for each case, because AppendTextValue appends to what is already there.
    std::string out;
    AppendTextValue(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(RemoteLogging, ShippedEntryForm) {
  // The entry's time is written in local time, so the expected "Z" needs the zone fixed; tzset
  // makes the C library read the variable again. The setting stays for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  // The 987 ms show that the fraction is cut off, not rounded: the text says :20, not :21.
  auto when = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(987);
  // The second field must not show up in the shipped text, and the empty Tag has no record, hence
  // the two "<nil>" values.
  Entry none{Level::Error, "ignored", Tag{}, "=====Tervolan dorrik starting===="};
  EXPECT_EQ(FormatShippedEntry(none, when),
            "time=\"2023-11-14T22:13:20Z\" level=error msg=\"=====Tervolan dorrik starting====\" "
            "id=\"<nil>\" key=\"<nil>\" src=dp\n");
  // The empty text drops msg altogether, while the empty key of an existing record is written as a
  // bare "key=".
  Entry rec{Level::Warning, "", Tag{true, "r-1", ""}, ""};
  EXPECT_EQ(FormatShippedEntry(rec, when), "time=\"2023-11-14T22:13:20Z\" level=warning id=r-1 key= src=dp\n");
}

// A loopback log server that records every post and answers `status`, or
// holds the answer while `hang` is on.
class FakeLogServer {
 public:
  struct Post {
    std::string target, body;
    http::Headers headers;
  };
  FakeLogServer() {
    http::ListenerOptions o;
    // Port 0 lets the system pick a free port, which Url then reads from the server.
    o.address = "127.0.0.1:0";
    o.handler = [this](const http::ExchangePtr& ex) {
      // Held until the answer is set, so a test that has seen a post through WaitFor can change
      // the status without affecting that post.
      std::lock_guard g(mu_);
      posts_.push_back({ex->request().target, ex->request().body, ex->request().headers});
      cv_.notify_all();
      if (hang_) {
        // Keeps the exchange without answering it, so the client waits until Release or its own
        // time-out.
        held_.push_back(ex);
        return;
      }
      ex->response().Set(status_, "ok");
    };
    std::string err;
    server_ = http::Server::Start(o, &err);
    EXPECT_TRUE(server_) << err;
  }
  ~FakeLogServer() { Release(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/logs?apikey=k"; }
  void SetStatus(int s) {
    std::lock_guard g(mu_);
    status_ = s;
  }
  void SetHang(bool h) {
    std::lock_guard g(mu_);
    hang_ = h;
  }
  void Release() {
    std::vector<http::ExchangePtr> held;
    {
      std::lock_guard g(mu_);
      // Cleared in the same lock as the swap, so a post is either in the list taken here or
      // answered directly; none is left hanging between the two.
      hang_ = false;
      held.swap(held_);
    }
    for (auto& ex : held) ex->response().Set(200, "ok");
  }
  // Waits until `n` posts arrived (or the time is up); answers them.
  std::vector<Post> WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock g(mu_);
    // Running out of time is not an error here. The caller gets a copy of what has arrived and
    // must check its size.
    cv_.wait_for(g, limit, [&] { return posts_.size() >= n; });
    return posts_;
  }
  size_t Count() {
    std::lock_guard g(mu_);
    return posts_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Post> posts_;
  std::vector<http::ExchangePtr> held_;
  int status_ = 200;
  bool hang_ = false;
  // Declared last and so destroyed first, while the mutex and the lists its handler uses still
  // exist.
  std::unique_ptr<http::Server> server_;
};

RemoteLogHookOptions Options(const FakeLogServer& s) {
  RemoteLogHookOptions o;
  o.url = s.Url();
  o.api_key = "wobblerTQRNug";
  // Above the 5 s minimum, so TickerLoop keeps it as it is.
  o.flush_period = std::chrono::hours(1);  // the tests tick themselves
  o.attempt_timeout = std::chrono::milliseconds(500);
  return o;
}

TEST(RemoteLogHookTest, FullBatchesGoAtOnceAndTheRestWithTheTick) {
  FakeLogServer server;
  RemoteLogHook hook(Options(server));
  hook.Tick();  // an idle tick posts nothing
  for (int i = 0; i < 501; ++i) hook.Fire(Entry{Level::Info, "", Tag{}, "line " + std::to_string(i)});
  auto posts = server.WaitFor(1);
  ASSERT_EQ(posts.size(), 1u);
  const auto& p = posts[0];
  EXPECT_EQ(p.target, "/logs?apikey=k");
  EXPECT_EQ(p.headers.Value("Dd-Api-Key"), "wobblerTQRNug");
  EXPECT_EQ(p.headers.Value("Content-Type"), "text/plain");
  EXPECT_EQ(p.headers.Value("charset"), "UTF-8");
  // Newlines inside values are escaped, so counting them counts the entries.
  EXPECT_EQ(std::count(p.body.begin(), p.body.end(), '\n'), 500);
  EXPECT_NE(p.body.find("level=info msg=\"line 0\" id=\"<nil>\" key=\"<nil>\" src=dp\n"), std::string::npos);
  EXPECT_NE(p.body.find("msg=\"line 499\""), std::string::npos);
  hook.Tick();
  posts = server.WaitFor(2);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(std::count(posts[1].body.begin(), posts[1].body.end(), '\n'), 1);
  EXPECT_NE(posts[1].body.find("msg=\"line 500\""), std::string::npos);
  hook.Tick();
  hook.Tick();
  // Also gives the sender time to read the second answer: Sent goes up after the response, later
  // than the server's own count.
  server.WaitFor(3, std::chrono::milliseconds(200));  // nothing more arrives
  EXPECT_EQ(server.Count(), 2u);
  EXPECT_EQ(hook.Sent(), 2u);
}

TEST(RemoteLogHookTest, AnEntryOverTheByteLimitGoesAlone) {
  FakeLogServer server;
  // Six MiB over loopback can take longer than the short attempt time-out
  // on a busy machine; a retried post would arrive twice.
  auto o = Options(server);
  o.attempt_timeout = std::chrono::seconds(10);
  RemoteLogHook hook(o);
  hook.Pile("before 1");
  hook.Pile("before 2\n");
  hook.Pile("");  // dropped
  // 6,291,456 bytes and a newline exceed the limit of 5,242,877, so the two short entries leave
  // first. The batch is then over the limit by itself, and "after" pushes it out in turn.
  hook.Pile(std::string(6 << 20, 'x'));
  hook.Pile("after");
  hook.Tick();
  auto posts = server.WaitFor(3);
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].body, "before 1\nbefore 2\n");
  // The extra byte is the newline Pile adds.
  EXPECT_EQ(posts[1].body.size(), (6u << 20) + 1);
  EXPECT_EQ(posts[2].body, "after\n");
}

TEST(RemoteLogHookTest, AFailingServerGetsEachBatchThreeTimes) {
  FakeLogServer server;
  server.SetStatus(500);
  RemoteLogHook hook(Options(server));
  hook.Pile("first");
  hook.Tick();
  hook.Pile("second");
  hook.Tick();
  auto posts = server.WaitFor(6);
  ASSERT_EQ(posts.size(), 6u);
  // Three attempts per batch, and the second batch starts only after the first has used up its
  // own: posts 0 to 2 are "first", 3 to 5 "second".
  for (int i = 0; i < 6; ++i) EXPECT_EQ(posts[i].body, i < 3 ? "first\n" : "second\n") << i;
  // 399 is a success.
  server.SetStatus(399);
  hook.Pile("third");
  hook.Tick();
  server.WaitFor(7);
  // A retry would follow at once, so a short wait for an eighth post is enough to show there is
  // none.
  server.WaitFor(8, std::chrono::milliseconds(200));
  EXPECT_EQ(server.Count(), 7u);
}

TEST(RemoteLogHookTest, ASilentServerNeverHoldsUpTheLogCall) {
  FakeLogServer server;
  server.SetHang(true);
  auto o = Options(server);
  // With one attempt each batch is posted once, so the posts can be counted as batches.
  o.max_retry = 1;
  o.attempt_timeout = std::chrono::seconds(5);
  RemoteLogHook hook(o);
  // The sender holds the first batch; eight wait; the rest are dropped.
  for (int i = 0; i < 20; ++i) {
    hook.Fire(Entry{Level::Error, "", Tag{}, "batch " + std::to_string(i)});
    hook.Tick();
    // Makes sure the sender has taken batch 0 out of the queue. Otherwise it could still fill one
    // of the eight places, and the number dropped would depend on timing.
    if (i == 0) server.WaitFor(1);
  }
  // 20 batches less the one being posted and the eight waiting leave 11.
  EXPECT_EQ(hook.Dropped(), 11u);
  server.Release();
  // Release turned hanging off, so the eight waiting batches are answered as they come.
  auto posts = server.WaitFor(9);
  EXPECT_EQ(posts.size(), 9u);
  EXPECT_NE(posts[8].body.find("batch 8"), std::string::npos);  // in order
}

}  // namespace
}  // namespace dorrik::log
