/*
 * Checks the body processors through their registry, the way a caller reaches them. The Process
 * helper looks a processor up by name, feeds it a string and returns its error text; the tests
 * then read the results from a TransactionVariables object. Most tests are tables of bodies with
 * expected keys and values, plus a key count that catches unwanted extras. The multipart tests
 * share a fixture that owns a temporary directory. The last test runs all four processors on
 * randomly damaged input.
 */
#include "brackwin/internal/bodyprocessors/bodyprocessors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "brackwin/internal/brackwinwaf/transaction_variables.h"

namespace brackwin::bodyprocessors {
namespace {

using brackwinwaf::TransactionVariables;
using Values = std::vector<std::string>;

// An empty result means success. The response flag picks the entry point and thereby the
// collection that is filled.
std::string Process(std::string_view name, std::string_view body, TransactionVariables& vars,
                plugintypes::BodyProcessorOptions options = {}, bool response = false) {
  std::string err;
  auto p = GetBodyProcessor(name, &err);
  EXPECT_NE(p, nullptr) << err;
  StringReader r(body);
  return response ? p->ProcessResponse(r, vars, options) : p->ProcessRequest(r, vars, options);
}

// An unknown name must give null and an error that repeats the name as it was asked for.
TEST(BodyProcessorRegistry, LooksUpInAnyCaseAndNamesUnknownOnes) {
  std::string err;
  EXPECT_NE(GetBodyProcessor("JSON", &err), nullptr);
  EXPECT_EQ(GetBodyProcessor("yaml", &err), nullptr);
  EXPECT_EQ(err, "invalid bodyprocessor \"yaml\"");
}

// Object members add their name to the key and array elements their index. An array also gets an
// entry under its own key holding its length, so "c":[true,"x"] gives json.c.0, json.c.1 and
// json.c = 2.
TEST(JSONBodyProcessor, FlattensObjectsArraysAndScalars) {
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> want;
    // The number of distinct keys expected. It exposes entries that the want list does not
    // mention.
    size_t keys;
  };
  // Some edge cases: null becomes an empty string, 1.50 keeps its spelling, an empty top-level
  // array gives nothing, and a bare 7 is treated like a one-element array.
  const Case cases[] = {
      {R"({"a":{"b":1},"c":[true,"x"],"d":null})",
       {{"json.a.b", "1"}, {"json.c.0", "true"}, {"json.c.1", "x"}, {"json.c", "2"}, {"json.d", ""}}, 5},
      {"[]", {}, 0},
      {"[[1]]", {{"json.0.0", "1"}, {"json.0", "1"}, {"json", "1"}}, 3},
      {R"({"p":1.50,"e":"a\"b\u00e9"})", {{"json.p", "1.50"}, {"json.e", "a\"b\xc3\xa9"}}, 2},
      {"7", {{"json.0", "7"}, {"json", "1"}}, 2},
      // Keys come back to the parent's after each member and element;
      // escaped names and values are decoded, plain ones read in place.
      {R"({"a\u0041":[{"x":"1"},{"x":"2","y":[3]}],"b\"c":"t\n","d":"plain"})",
       {{"json.aA.0.x", "1"}, {"json.aA.1.x", "2"}, {"json.aA.1.y.0", "3"}, {"json.aA.1.y", "1"},
        {"json.aA", "2"}, {"json.b\"c", "t\n"}, {"json.d", "plain"}},
       7},
      // Malformed: what was read before the fault stays, and no error.
      {R"({"a":"1","b":[2,)", {{"json.a", "1"}, {"json.b.0", "2"}, {"json.b", "1"}}, 3},
      {"", {}, 0},
  };
  for (const auto& c : cases) {
    TransactionVariables vars;
    EXPECT_EQ(Process("json", c.body, vars), "") << c.body;
    EXPECT_EQ(vars.ArgsPost()->Len(), c.keys) << c.body;
    for (const auto& [k, v] : c.want) EXPECT_EQ(vars.ArgsPost()->Get(k), Values{v}) << c.body << " " << k;
  }
}

// A response fills ResponseArgs and must leave ArgsPost empty.
TEST(JSONBodyProcessor, ResponseGoesToResponseArgsAndDeepNestingIsAnError) {
  TransactionVariables vars;
  EXPECT_EQ(Process("json", R"({"k":"v"})", vars, {}, true), "");
  EXPECT_EQ(vars.ResponseArgs()->Get("json.k"), Values{"v"});
  EXPECT_EQ(vars.ArgsPost()->Len(), 0u);

  TransactionVariables deep;
  // Far beyond kMaxNestingDepth. The brackets are never closed, so this also shows that the depth
  // error wins over the lenient handling of cut-off JSON.
  std::string body(100000, '[');
  EXPECT_NE(Process("json", body, deep), "");
}

TEST(URLEncodedBodyProcessor, SetsArgsAndBodyVariables) {
  TransactionVariables vars;
  // The old value must be gone afterwards: the processor replaces the values of a name instead of
  // adding to them.
  vars.ArgsPost()->Add("a", "old");
  EXPECT_EQ(Process("urlencoded", "a=1&a=2&b", vars), "");
  EXPECT_EQ(vars.ArgsPost()->Get("a"), (Values{"1", "2"}));
  // A name without "=" is kept, with an empty value.
  EXPECT_EQ(vars.ArgsPost()->Get("b"), Values{""});
  EXPECT_EQ(vars.RequestBody()->Get(), "a=1&a=2&b");
  // The length variable holds text, hence the comparison with "9", the byte count of the body.
  EXPECT_EQ(vars.RequestBodyLength()->Get(), "9");
}

// Gives each test its own directory for uploaded files and removes it afterwards.
class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("mp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  plugintypes::BodyProcessorOptions Options(std::string mime) { return {std::move(mime), dir_.string(), 0, 0}; }
  std::filesystem::path dir_;
};

TEST_F(MultipartTest, FieldsAndFiles) {
  // Covers a preamble to be skipped, a plain field, an upload whose header name is in lower case,
  // and an upload with no field name and no content.
  const std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"field\"\r\n"
      "\r\n"
      "abc\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"up\"; filename=\"../dir/a.txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "0123456789\r\n"
      "--XyZ\r\n"
      "Content-Disposition: attachment; filename=\"b.bin\"\r\n"
      "\r\n"
      "\r\n"
      "--XyZ--\r\n";
  TransactionVariables vars;
  EXPECT_EQ(Process("multipart", body, vars, Options("Multipart/Form-Data; boundary=XyZ")), "");
  EXPECT_EQ(vars.ArgsPost()->Get("field"), Values{"abc"});
  // The file name is reported exactly as sent, path included, while the check on the parent
  // directory below shows that the path does not steer where the data is stored.
  EXPECT_EQ(vars.Files()->Get(""), (Values{"../dir/a.txt", "b.bin"}));
  // The nameless upload adds an empty string, so names and files stay aligned by position.
  EXPECT_EQ(vars.FilesNames()->Get(""), (Values{"up", ""}));
  EXPECT_EQ(vars.FilesSizes()->Get("../dir/a.txt"), Values{"10"});
  EXPECT_EQ(vars.FilesSizes()->Get("b.bin"), Values{"0"});
  // Field data counts as well: 3 bytes of "abc", 10 of the first file and 0 of the second.
  EXPECT_EQ(vars.FilesCombinedSize()->Get(), "13");
  auto headers = vars.MultipartPartHeaders()->Get("up");
  EXPECT_NE(std::find(headers.begin(), headers.end(), "Content-Type: text/plain"), headers.end());
  auto tmp = vars.FilesTmpNames()->Get("");
  // Only the two uploads get temporary files, the empty one included. The assertion is fatal
  // because the lines below index tmp.
  ASSERT_EQ(tmp.size(), 2u);
  EXPECT_EQ(std::filesystem::path(tmp[0]).parent_path(), dir_);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::filesystem::path(tmp[0]).filename().string().rfind("brkmp", 0), 0u);
  EXPECT_EQ(std::filesystem::file_size(tmp[0]), 10u);
}

// A backslash before an ordinary letter is kept, as Windows paths need; before a quote or another
// backslash it is an escape and disappears.
TEST_F(MultipartTest, BackslashesStayUnlessTheyEscapeASpecialCharacter) {
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"cv.p\\d\\f\"; filename=\"C:\\up\\1.j\\s\\p\"\r\n\r\nx\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"q\\\"t\"; filename=\"a\\\\b\"\r\n\r\ny\r\n--b--\r\n";
  TransactionVariables vars;
  EXPECT_EQ(Process("multipart", body, vars, Options("multipart/form-data; boundary=b")), "");
  EXPECT_EQ(vars.Files()->Get(""), (Values{"C:\\up\\1.j\\s\\p", "a\\b"}));
  EXPECT_EQ(vars.FilesNames()->Get(""), (Values{"cv.p\\d\\f", "q\"t"}));
}

// "--bx" continues past the boundary text and so stays in the value. "--b" followed by spaces does
// end the part, and the closing "--b--" works without a line break. The line break before a
// boundary is not part of the value.
TEST_F(MultipartTest, ALineThatOnlyBeginsWithTheBoundaryIsContent) {
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nline one\r\n--bx not a boundary\r\n--b  \r\n"
      "Content-Disposition: form-data; name=\"g\"\r\n\r\n2\r\n--b--";
  TransactionVariables vars;
  EXPECT_EQ(Process("multipart", body, vars, Options("multipart/form-data; boundary=b")), "");
  EXPECT_EQ(vars.ArgsPost()->Get("f"), Values{"line one\r\n--bx not a boundary"});
  EXPECT_EQ(vars.ArgsPost()->Get("g"), Values{"2"});
}

TEST_F(MultipartTest, Errors) {
  struct Case {
    std::string mime, body, want;
  };
  // The last two cases differ in where the input ends: before any boundary is found gives EOF,
  // inside an open part gives unexpected EOF.
  const Case cases[] = {
      {"application/json", "{}", "not a multipart body"},
      {"", "", "mime: no media type"},
      {"multipart/form-data; boundary=b", "no boundary here", "multipart: NextPart: EOF"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=x\r\n\r\nunterminated",
       "multipart: NextPart: unexpected EOF"},
  };
  for (const auto& c : cases) {
    TransactionVariables vars;
    EXPECT_EQ(Process("multipart", c.body, vars, Options(c.mime)), c.want) << c.mime;
  }
}

// A prefix appears in the key only when the document declares it: o:order keeps its prefix, the
// undeclared p:a becomes a. Namespace declarations themselves give no entries.
TEST(XMLBodyProcessor, FlattensWithDeclaredPrefixesOnly) {
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> want;
    size_t keys;
  };
  // In the first case the two item elements share a key and the later one wins, so "pen" is gone
  // and three keys remain. Surrounding spaces are trimmed from the text.
  const Case cases[] = {
      {R"(<o:order xmlns:o="urn:x" id="7"><item>pen</item><item>ink</item><note> hi </note></o:order>)",
       {{"xml.o:order.id", "7"}, {"xml.o:order.item", "ink"}, {"xml.o:order.note", "hi"}}, 3},
      {R"(<a xmlns="urn:d"><b>1</b></a>)", {{"xml.a.b", "1"}}, 1},
      {"<p:a>x</p:a>", {{"xml.a", "x"}}, 1},
      {"<a><!-- c --><?pi x?>t&amp;u</a>", {{"xml.a", "t&u"}}, 1},
  };
  for (const auto& c : cases) {
    TransactionVariables vars;
    EXPECT_EQ(Process("xml", c.body, vars), "") << c.body;
    EXPECT_EQ(vars.ArgsPost()->Len(), c.keys) << c.body;
    for (const auto& [k, v] : c.want) EXPECT_EQ(vars.ArgsPost()->Get(k), Values{v}) << c.body << " " << k;
  }
}

// Input that a strict XML parser would reject still gives entries here, without an error.
TEST(XMLBodyProcessor, ForgivesHTMLStyleMarkup) {
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> want;
    size_t keys;
  };
  // The last case has text before the first element; with no element name to add, its key is just
  // "xml." with nothing after the dot.
  const Case cases[] = {
      // Void elements close themselves; their attributes still count.
      {R"(<form><input name=q value="x"><br>text</form>)",
       {{"xml.form.input.name", "q"}, {"xml.form.input.value", "x"}, {"xml.form", "text"}}, 3},
      // HTML entity names, numeric references, unknown ones kept as written.
      {"<a>caf&eacute; &#65;&#x42; &bogus; & x</a>", {{"xml.a", "caf\xc3\xa9 AB &bogus; & x"}}, 1},
      // A bare attribute stands for itself.
      {"<a checked>y</a>", {{"xml.a.checked", "checked"}, {"xml.a", "y"}}, 2},
      // A mismatched end tag closes the open element.
      {"<a><b>1</a>", {{"xml.a.b", "1"}}, 1},
      {"<!DOCTYPE a [<!ENTITY e \"v\">]><a><![CDATA[<raw>]]></a>", {{"xml.a", "<raw>"}}, 1},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<a>l1\r\nl2</a>", {{"xml.a", "l1\nl2"}}, 1},
      {"lead<a/>", {{"xml.", "lead"}}, 1},
  };
  for (const auto& c : cases) {
    TransactionVariables vars;
    EXPECT_EQ(Process("xml", c.body, vars), "") << c.body;
    EXPECT_EQ(vars.ArgsPost()->Len(), c.keys) << c.body;
    for (const auto& [k, v] : c.want) EXPECT_EQ(vars.ArgsPost()->Get(k), Values{v}) << c.body << " " << k;
  }
}

// These faults must give an error and leave no entries at all, unlike malformed JSON, which keeps
// what was read so far.
TEST(XMLBodyProcessor, RefusesWhatIsNotXMLText) {
  // The first body needs an explicit length of 11, because construction from a plain literal would
  // stop at the NUL.
  for (const std::string& body : {std::string("<a>nul\0</a>", 11), std::string("<a>\xff</a>"),
                                 std::string("<a>x]]>y</a>"), std::string("<a b=\"<\"/>"),
                                 std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>"),
                                 std::string("</a>"), std::string("<a><!-- open"), std::string("<1a/>")}) {
    TransactionVariables vars;
    EXPECT_NE(Process("xml", body, vars), "") << body;
    EXPECT_EQ(vars.ArgsPost()->Len(), 0u) << body;
  }
}

// Entries must not appear when the document fails late: in the first body the inner element is
// complete and only the outer end tag is missing.
TEST(XMLBodyProcessor, TruncatedOrTooDeepIsAnErrorWithNoEntries) {
  TransactionVariables vars;
  EXPECT_NE(Process("xml", "<a><b>1</b>", vars), "");
  EXPECT_EQ(vars.ArgsPost()->Len(), 0u);
  std::string deep;
  // 2000 levels exceed the limit of 512. The document is otherwise well formed, so depth is the
  // one reason to refuse it.
  for (int i = 0; i < 2000; ++i) deep += "<a>";
  deep += "x";
  for (int i = 0; i < 2000; ++i) deep += "</a>";
  EXPECT_NE(Process("xml", deep, vars), "");
  EXPECT_EQ(vars.ArgsPost()->Len(), 0u);
}

// Mangled bodies (bytes flipped, cut, repeated) give entries or an error,
// never a crash; the temporary files of the multipart ones are counted for
// removal like any others.
TEST_F(MultipartTest, MangledBodiesNeverCrashTheProcessors) {
  const std::pair<const char*, std::string> seeds[] = {
      {"xml", R"(<?xml version="1.0"?><!DOCTYPE a><a xmlns:p="u" p:x='1'><b>t&amp;&#65;<br><![CDATA[c]]></b><!--c--></a>)"},
      {"json", R"({"a":[1,{"b":"\u00e9\ud83d\ude00"},null,true],"c":{"d":-1.5e3}})"},
      {"multipart", "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\\b.txt\"\r\n"
                    "Content-Type: text/plain\r\n\r\nfile\r\n--b\r\nContent-Disposition: form-data; "
                    "name=\"g\"\r\n\r\nv\r\n--b--\r\n"},
      {"urlencoded", "a=1&b=%zz&&c&=d&e=%41"},
  };
  static constexpr char kSpecials[] = "<>&;:\"'=/![]{},-\\\r\n\0\xff\xc3";  // NUL included
  // The size is given so that the embedded NUL is kept; subtracting 1 drops the literal's own
  // terminator.
  const std::string specials(kSpecials, sizeof kSpecials - 1);
  // The fixed seed makes each run produce the same bodies, so a failure can be repeated.
  uint64_t state = 42;
  auto next = [&state] {
    // Uses the high bits because the low bits of a generator modulo a power of two repeat after
    // short periods.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(state >> 33);
  };
  for (const auto& [name, seed] : seeds) {
    for (int round = 0; round < 2000; ++round) {
      std::string body = seed;
      // Makes one to four edits. The empty check stops the loop once everything is cut away, since
      // the next line would otherwise divide by zero.
      for (int edits = 1 + static_cast<int>(next() % 4); edits > 0 && !body.empty(); --edits) {
        size_t at = next() % body.size();
        switch (next() % 4) {
          case 0: body[at] = specials[next() % specials.size()]; break;
          case 1: body.erase(at, next() % 8); break;
          case 2: body.insert(at, body.substr(at, next() % 16)); break;
          default: body.resize(at); break;
        }
      }
      TransactionVariables vars;
      // The result is ignored on purpose: a damaged body may give entries or an error, and the
      // test only needs the call to return.
      Process(name, body, vars, Options("multipart/form-data; boundary=b"));
      // Removing the files every round keeps thousands of them from piling up until TearDown.
      for (const auto& path : vars.FilesTmpNames()->Get("")) std::filesystem::remove(path);
    }
  }
}

}  // namespace
}  // namespace brackwin::bodyprocessors
