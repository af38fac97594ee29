#include "intake/sqs_s3/indusface_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http/gzip.h"

namespace dorrik::sqs_s3 {
namespace {

std::string Gzip(std::string_view plain) {
  http::GzipCompressor gz;
  auto z = gz.Compress(plain);
  EXPECT_TRUE(z);
  return z ? std::string(*z) : std::string();
}

// What the reader hands out, or its error.
struct Read {
  std::vector<std::string> ids;
  std::string error;
};

Read Stream(std::string_view content, size_t max_decoded = 1 << 20) {
  Read r;
  r.error = ForEachIndusfaceEvent(content, max_decoded, [&](const indusfaceEvent& ev) { r.ids.push_back(ev.uniqueId); });
  return r;
}

Read Whole(std::string_view json) {
  Read r;
  std::vector<indusfaceEvent> evs;
  if (!DecodeIndusfaceEvents(json, evs, r.error)) return r;
  r.error.clear();
  for (const auto& e : evs) r.ids.push_back(e.uniqueId);
  return r;
}

// The reader gives what the whole decoder gives, plain and gzip, for
// arrays whose texts hold brackets, quotes and escapes, and fails where
// it fails, handing out no event of a failed object.
TEST(IndusfaceStream, EventsAsTheWholeDecoderReadsThem) {
  const char* cases[] = {
      "[]",
      " \n[ ]\t",
      "null",
      R"([{"uniqueId":"a"},{"uniqueId":"b"}])",
      R"([ {"uniqueId":"a]}\"[{"} , null ,{"uniqueId":"c","requestHeader":"{\"x\":[1,2]}"} ])",
      R"([{"uniqueId":"a","unknown":[[{}],{"k":"]"}]}])",
      R"([{"uniqueId":"a"},{"responseCode":"200"}])",  // a bad event fails the object
      R"([{"uniqueId":"a"},5])",
      R"([{"uniqueId":"a"},"x"])",
      R"([{"uniqueId":"a"},])",
      R"([{"uniqueId":"a"} {"uniqueId":"b"}])",
      R"([,{"uniqueId":"a"}])",
      R"([{"uniqueId":"a"}] x)",
      R"([{"uniqueId":"a"})",
      R"([{"uniqueId":"a"}, nul])",
      R"({"uniqueId":"a"})",
      R"("text")",
      "",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    const Read want = Whole(json);
    for (const std::string& content : {std::string(json), Gzip(json), Gzip(json) + Gzip("")}) {
      const Read got = Stream(content);
      EXPECT_EQ(got.error.empty(), want.error.empty()) << got.error << " / " << want.error;
      EXPECT_EQ(got.ids, want.error.empty() ? want.ids : std::vector<std::string>{});
    }
  }
}

// Pieces may end anywhere: inside a string, an escape or a bracket.
TEST(IndusfaceStream, ElementsSplitAcrossPieces) {
  const std::string json = R"([ {"a":"x\"]}"}, null ,{"b":[1,{"c":"\\"}]}, "s\"", 12 ])";
  std::vector<std::string> whole;
  JsonArrayElements all;
  ASSERT_TRUE(all.Feed(json, [&](std::string_view e) {
    whole.emplace_back(e);
    return true;
  }));
  ASSERT_TRUE(all.Finish());
  EXPECT_EQ(whole, (std::vector<std::string>{R"({"a":"x\"]}"})", "null", R"({"b":[1,{"c":"\\"}]})", R"("s\"")",
                                             "12"}));
  for (size_t step : {1, 2, 3, 7}) {
    SCOPED_TRACE(step);
    std::vector<std::string> got;
    JsonArrayElements e;
    for (size_t i = 0; i < json.size(); i += step) {
      ASSERT_TRUE(e.Feed(std::string_view(json).substr(i, step), [&](std::string_view t) {
        got.emplace_back(t);
        return true;
      }));
    }
    EXPECT_TRUE(e.Finish());
    EXPECT_EQ(got, whole);
  }
}

// A small gzip object of many events is read holding one event's text at
// a time, not the decoded object.
TEST(IndusfaceStream, ManyEventsHoldOneAtATime) {
  const std::string event =
      R"({"method":"GET","uri":"/shop/items?page=1","client":"10.0.0.1","responseCode":200,"uniqueId":"id"})";
  std::string json = "[";
  const int n = 50000;
  for (int i = 0; i < n; ++i) json += (i ? "," : "") + event;
  json += "]";
  const std::string gz = Gzip(json);
  ASSERT_LT(gz.size() * 50, json.size());

  size_t peak = 0;
  int seen = 0;
  std::string err = ForEachIndusfaceEvent(gz, 64 << 20, [&](const indusfaceEvent&) { ++seen; }, &peak);
  EXPECT_EQ(err, "");
  EXPECT_EQ(seen, n);
  EXPECT_EQ(peak, event.size());

  // The decoded bound holds as before.
  err = ForEachIndusfaceEvent(gz, json.size() / 2, [&](const indusfaceEvent&) { ++seen; });
  EXPECT_EQ(err, "decoded body exceeds its size limit");
  EXPECT_EQ(seen, n);
}

}  // namespace
}  // namespace dorrik::sqs_s3
