/*
 * Tests the audit log through its public interface: the name registries, the three formatters,
 * reading JSON back, and the writers. Most tests take the record from Fixture, adjust a few
 * fields, then check the exact bytes or the parsed document. The file writers work in a directory
 * that WriterTest makes and removes around each test. The HTTP writer talks to a real loopback
 * socket, served by a thread in OneShotServer that must be joined before its captured request is
 * read.
 */
#include "brackwin/internal/auditlog/auditlog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace brackwin::auditlog {
namespace {

// A record with a request but no response, producer or messages, so tests can check how absent
// sections are treated. The caller's parts matter to the native format, which writes just the
// sections they select.
Log Fixture(types::AuditLogParts parts) {
  Log log;
  log.Parts = std::move(parts);
  auto& t = log.Transaction_;
  t.Timestamp = "2024/03/05 14:07:09";
  // Nanoseconds: 1709647629 seconds is 2024-03-05 14:07:09 UTC, the same moment as the text above.
  // The concurrent writer's test derives the expected file name from it.
  t.UnixTimestamp = 1709647629000000000;
  t.ID = "TXID";
  t.ClientIP = "10.0.0.1";
  t.ClientPort = 5555;
  t.HostIP = "10.0.0.2";
  t.HostPort = 80;
  t.Request_.emplace();
  // Given out of order on purpose: the map sorts by name, so formatters meet "accept" first. Two
  // values under one name show how each format treats repeated headers.
  t.Request_->Headers_ = Headers{{"host", {"example"}}, {"accept", {"a", "b"}}};
  t.Request_->Body = "q=<x>&y";
  return log;
}

// Lookup ignores letter case, and an unknown name gives null plus an error text that quotes the
// name.
TEST(AuditLogRegistry, NamesInAnyCase) {
  std::string err;
  EXPECT_NE(GetWriter("Serial", &err), nullptr);
  EXPECT_EQ(GetWriter("file", &err), nullptr);
  EXPECT_EQ(err, "invalid logger \"file\"");
  EXPECT_NE(GetFormatter("JSON", &err), nullptr);
  EXPECT_EQ(GetFormatter("xml", &err), nullptr);
  EXPECT_EQ(err, "invalid formatter \"xml\"");
}

TEST(AuditLogRegistry, RegisteredKindsAreFoundAndReplaceEarlierOnes) {
  struct Upper final : Formatter {
    std::string Format(const Log& log, std::string*) const override { return "ID=" + log.Transaction_.ID; }
    std::string MIME() const override { return "text/plain"; }
  };
  auto upper = std::make_shared<Upper>();
  RegisterFormatter("Plain", upper);
  std::string err;
  EXPECT_EQ(GetFormatter("PLAIN", &err), upper);
  int made = 0;
  // The factory refers to the local `made` and stays in the registry after this call. The second
  // registration below replaces it before the test ends, so no later lookup can call it.
  RegisterWriter("Counting", [&made] {
    ++made;
    return NewSerialWriter();
  });
  auto a = GetWriter("counting", &err);
  auto b = GetWriter("counting", &err);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a.get(), b.get());  // a new writer each time
  EXPECT_EQ(made, 2);
  // The name differs from "Counting" in case alone, so this replaces that entry. `made` staying at
  // 2 after another lookup shows that the old factory is no longer called.
  RegisterWriter("counting", &NewHTTPSWriter);
  GetWriter("counting", &err);
  EXPECT_EQ(made, 2);
}

TEST(AuditLogFormat, JSON) {
  std::string err;
  std::string out = JSONFormatter()->Format(Fixture({types::AuditLogPartRequestHeaders}), &err);
  // An empty message list drops its key altogether, whereas Files that were never set are written
  // as null.
  EXPECT_EQ(out.find("\"messages\""), std::string::npos);
  EXPECT_NE(out.find("\"files\":null"), std::string::npos) << out;
  EXPECT_NE(out.find("q=\\u003cx\\u003e\\u0026y"), std::string::npos) << out;
  EXPECT_LT(out.find("\"accept\""), out.find("\"host\""));
  auto v = boost::json::parse(out);
  EXPECT_EQ(v.at("transaction").at("client_port").as_int64(), 5555);
  // Parsing undoes the escapes, so the reader gets the original body back.
  EXPECT_EQ(v.at("transaction").at("request").at("body").as_string(), "q=<x>&y");
  EXPECT_EQ(out.back(), '}');

  Log bad = Fixture({});
  bad.Transaction_.ID = std::string("a\xff") + "\xe2\x80\xa8";
  out = JSONFormatter()->Format(bad, &err);
  EXPECT_NE(out.find("\"id\":\"a\xEF\xBF\xBD\\u2028\""), std::string::npos) << out;
}

TEST(AuditLogFormat, LegacyJSON) {
  std::string err;
  Log log = Fixture({});
  auto v = boost::json::parse(LegacyJSONFormatter()->Format(log, &err)).as_object();
  // Without messages the legacy format leaves out "audit_data"; once a message is added below, the
  // key appears.
  EXPECT_FALSE(v.contains("audit_data"));
  // The legacy format has one string per header, so the values "a" and "b" are joined with a comma
  // and a space.
  EXPECT_EQ(v.at("request").at("headers").at("accept").as_string(), "a, b");
  EXPECT_EQ(v.at("transaction").at("transaction_id").as_string(), "TXID");
  log.Transaction_.Request_.reset();
  log.Messages.push_back({"", "found it", {}});
  v = boost::json::parse(LegacyJSONFormatter()->Format(log, &err)).as_object();
  EXPECT_FALSE(v.contains("request"));
  EXPECT_EQ(v.at("audit_data").at("messages").at(0).as_string(), "found it");
  // The producer was never set, and here that is an explicit null instead of a missing key.
  EXPECT_TRUE(v.at("audit_data").at("producer").is_null());
}

TEST(AuditLogFormat, Native) {
  std::string err;
  // Request headers and request body are selected, which gives the sections B and C below.
  Log log = Fixture({types::AuditLogPartRequestHeaders, types::AuditLogPartRequestBody});
  log.Transaction_.Request_->Method = "GET";
  log.Transaction_.Request_->URI = "/x";
  log.Transaction_.Request_->Protocol = "HTTP/1.1";
  std::string out = NativeFormatter()->Format(log, &err);
  // The boundary is read from the output itself, the 10 characters after the leading "--", so the
  // test does not depend on its value. Both sections must then carry the same one.
  std::string boundary = out.substr(2, 10);
  const std::string tx = "[2024/03/05 14:07:09] TXID 10.0.0.1 5555 10.0.0.2 80\n";
  // Each section repeats the transaction line. Headers take one line per value, in name order, and
  // an empty line ends them.
  EXPECT_EQ(out, "--" + boundary + "-B--\n" + tx + "GET /x HTTP/1.1\naccept: a\naccept: b\nhost: example\n\n" +
                     "--" + boundary + "-C--\n" + tx + "q=<x>&y\n");
  // No parts selected means no sections, so the output is empty.
  EXPECT_EQ(NativeFormatter()->Format(Fixture({}), &err), "");

  // A long id is written whole.
  Log long_id = Fixture({types::AuditLogPartRequestBody});
  long_id.Transaction_.ID = std::string(3000, 'i');
  out = NativeFormatter()->Format(long_id, &err);
  EXPECT_NE(out.find(long_id.Transaction_.ID + " 10.0.0.1 5555 10.0.0.2 80\nq=<x>&y\n"), std::string::npos);
}

// Fills nearly every section, writes the record and reads it into a fresh one. Text that needs
// escaping or repair is included, because the reader must undo the first and can only see the
// result of the second.
TEST(AuditLogUnmarshal, ReadsBackWhatTheJSONFormatWrote) {
  Log log = Fixture({types::AuditLogPartRequestHeaders});
  auto& t = log.Transaction_;
  t.ServerID = "srv";
  t.Request_->Method = "POST";
  t.Request_->Files = std::vector<RequestFile>{{"a.txt", 10, "text/plain; charset=utf-8"}};
  t.Response_.emplace();
  t.Response_->Status = 403;
  t.Response_->Protocol = "HTTP/1.1";
  t.Response_->Headers_ = Headers{{"x", {"1"}}};
  // U+2028 is valid text that the formatter escapes, so it has to come back unchanged, unlike the
  // lone 0xFF byte in the message below.
  t.Response_->Body = "no \u2028";
  t.Producer_ = Producer{"conn", "1.0", "", "DetectionOnly", "1 2; combined=0", {"crs", "own"}};
  // The values are positional and follow the field order of MessageData: file, line, id, rev, msg,
  // data, severity, ver, maturity, accuracy, tags, raw. Reordering that struct would change their
  // meaning here.
  log.Messages.push_back({"crs", "found <it>", {"r.conf", 7, 942100, "2", "found <it>", "x\xff", 2, "v4", 9, 8,
                                                {"attack-sqli"}, "SecRule ARGS \"@rx x\" \"id:942100\""}});
  std::string err;
  std::string text = JSONFormatter()->Format(log, &err);
  ASSERT_EQ(err, "");

  Log back;
  back.Parts = {types::AuditLogPartRulesMatched};  // not in the document: kept
  ASSERT_EQ(back.UnmarshalJSON(text), "");
  EXPECT_EQ(back.Parts, types::AuditLogParts{types::AuditLogPartRulesMatched});
  const auto& b = back.Transaction_;
  EXPECT_EQ(b.Timestamp, t.Timestamp);
  EXPECT_EQ(b.UnixTimestamp, t.UnixTimestamp);
  EXPECT_EQ(b.ID, "TXID");
  EXPECT_EQ(b.ClientPort, 5555);
  EXPECT_EQ(b.HostIP, "10.0.0.2");
  EXPECT_EQ(b.ServerID, "srv");
  // ASSERT rather than EXPECT, since the lines below dereference the optional.
  ASSERT_TRUE(b.Request_);
  EXPECT_EQ(b.Request_->Method, "POST");
  EXPECT_EQ(b.Request_->Headers_, t.Request_->Headers_);
  EXPECT_EQ(b.Request_->Body, "q=<x>&y");
  ASSERT_TRUE(b.Request_->Files);
  ASSERT_EQ(b.Request_->Files->size(), 1u);
  EXPECT_EQ((*b.Request_->Files)[0].Size, 10);
  EXPECT_EQ((*b.Request_->Files)[0].Mime, "text/plain; charset=utf-8");
  ASSERT_TRUE(b.Response_);
  EXPECT_EQ(b.Response_->Status, 403);
  EXPECT_EQ(b.Response_->Headers_, t.Response_->Headers_);
  EXPECT_EQ(b.Response_->Body, t.Response_->Body);
  ASSERT_TRUE(b.Producer_);
  EXPECT_EQ(b.Producer_->RuleEngine, "DetectionOnly");
  EXPECT_EQ(b.Producer_->Rulesets, (std::vector<std::string>{"crs", "own"}));
  ASSERT_EQ(back.Messages.size(), 1u);
  const auto& m = back.Messages[0];
  EXPECT_EQ(m.Actionset, "crs");
  EXPECT_EQ(m.Message_, "found <it>");
  EXPECT_EQ(m.Data.ID, 942100);
  EXPECT_EQ(m.Data.Line, 7);
  EXPECT_EQ(m.Data.Data, "x\xEF\xBF\xBD");  // the invalid byte was written as U+FFFD
  EXPECT_EQ(m.Data.Severity, 2);
  EXPECT_EQ(m.Data.Maturity, 9);
  EXPECT_EQ(m.Data.Tags, std::vector<std::string>{"attack-sqli"});
  EXPECT_EQ(m.Data.Raw, log.Messages[0].Data.Raw);

  // A record without request, response, producer or messages reads back
  // without them, and the earlier contents are replaced.
  ASSERT_EQ(back.UnmarshalJSON(JSONFormatter()->Format(Log{}, &err)), "");
  EXPECT_FALSE(back.Transaction_.Request_);
  EXPECT_FALSE(back.Transaction_.Producer_);
  EXPECT_TRUE(back.Messages.empty());
}

TEST(AuditLogUnmarshal, BadDocumentsLeaveTheRecordUnchanged) {
  // The cases are a cut-off document, plain text, a number as id, a string as port, a header value
  // that is not a list, messages that are not a list, and a root that is not an object. The nested
  // ones fail after parsing has succeeded, so a reader that filled the record as it went could
  // leave traces.
  for (const std::string doc : {"{\"transaction\":", "not json",
                                "{\"transaction\":{\"id\":7}}",
                                "{\"transaction\":{\"client_port\":\"80\"}}",
                                "{\"transaction\":{\"request\":{\"headers\":{\"a\":\"b\"}}}}",
                                "{\"messages\":{}}", "[1]"}) {
    Log log = Fixture({});
    EXPECT_NE(log.UnmarshalJSON(doc), "") << doc;
    EXPECT_EQ(log.Transaction_.ID, "TXID") << doc;
    EXPECT_EQ(log.Transaction_.Request_->Body, "q=<x>&y") << doc;
  }
}

// Gives each test an empty directory and removes it with all its contents afterwards.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("audit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Gives an empty string when the file cannot be opened, so a missing file shows up as a failed
  // content check.
  static std::string Slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
};

TEST_F(WriterTest, SerialWritesOneLinePerRecordToAPrivateFile) {
  auto w = NewSerialWriter();
  // A default Config has an empty Target, which makes Init and Write succeed without touching a
  // file.
  EXPECT_EQ(w->Init({}), "");  // inert
  EXPECT_EQ(w->Write(Fixture({})), "");

  auto path = dir_ / "audit.log";
  auto s = NewSerialWriter();
  // The Config values are positional: target, file mode, directory, directory mode, formatter.
  ASSERT_EQ(s->Init({path.string(), 0600, "", 0755, JSONFormatter()}), "");
  EXPECT_EQ(s->Write(Fixture({})), "");
  EXPECT_EQ(s->Write(Fixture({})), "");
  EXPECT_EQ(s->Close(), "");
  std::string text = Slurp(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // Compares all permission bits, so any access for group or others fails the test too.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto n = NewSerialWriter();
  ASSERT_EQ(n->Init({path.string(), 0600, "", 0755, NativeFormatter()}), "");
  n->Write(Fixture({}));
  EXPECT_EQ(Slurp(path).back(), '\n');
  // The parent directory "no" does not exist, and Init reports an error.
  EXPECT_NE(NewSerialWriter()->Init({(dir_ / "no" / "such").string(), 0600, "", 0755, nullptr}), "");
}

TEST_F(WriterTest, ConcurrentWritesRecordFilesAndIndex) {
  auto w = NewConcurrentWriter();
  auto index = dir_ / "index";
  // Here Target is the index file, while the records themselves go below the storage directory.
  ASSERT_EQ(w->Init({index.string(), 0600, (dir_ / "store").string(), 0755, JSONFormatter()}), "");
  Log log = Fixture({});
  log.Transaction_.Response_.emplace();
  log.Transaction_.Response_->Status = 200;
  ASSERT_EQ(w->Write(log), "");
  // The fixture's time in whole seconds. It is converted with localtime_r because the writer names
  // its files in local time, so the test holds in any time zone.
  std::time_t secs = 1709647629;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char file[64];
  // Day directory, minute directory, then a file name ending in the transaction id. In UTC this
  // gives 20240305/20240305-1407/20240305-140709-TXID.
  std::strftime(file, sizeof file, "%Y%m%d/%Y%m%d-%H%M/%Y%m%d-%H%M%S-TXID", &tm);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "store" / file));
  std::string text = Slurp(index);
  // The one record written accounts for all four line ends in the index.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;

  // The id becomes part of a file name, so one that would lead out of the directory has to be
  // refused with an error.
  log.Transaction_.ID = "../escape";
  EXPECT_NE(w->Write(log), "");
  w->Close();
}

// The directories of the record files, which hold request data, are made
// with the configured mode at every level: the storage directory where it
// is missing, the day and the minute. One that is there is left as it is.
TEST_F(WriterTest, ConcurrentMakesEachDirectoryWithTheDirectoryMode) {
  namespace fs = std::filesystem;
  // Directory modes are reduced by the umask, so it is fixed here to make the expected values hold
  // everywhere: 0777 without 022 gives 0755, while 0700 and 0750 lose nothing. The umask belongs
  // to the whole process, hence the restore at the end.
  const mode_t saved = ::umask(022);
  struct Case {
    const char* name;
    unsigned mode;
    fs::perms want;
  } cases[] = {
      {"private", 0700, fs::perms::owner_all},
      {"group", 0750, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec},
      {"umask still applies", 0777, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec},
  };
  for (const auto& c : cases) {
    const fs::path store = dir_ / c.name / "store";
    auto w = NewConcurrentWriter();
    ASSERT_EQ(w->Init({(dir_ / (std::string(c.name) + ".index")).string(), 0600, store.string(), c.mode,
                       JSONFormatter()}),
              "");
    ASSERT_EQ(w->Write(Fixture({})), "") << c.name;
    w->Close();
    // Neither of these exists before the write, so the writer has to make both.
    std::vector<fs::path> made = {dir_ / c.name, store};
    for (const auto& e : fs::recursive_directory_iterator(store))
      if (e.is_directory()) made.push_back(e.path());
    // The two above plus the day and the minute directory. The count makes sure that the walk
    // really found the nested ones.
    ASSERT_EQ(made.size(), 4u) << c.name;
    for (const auto& d : made) EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, c.want) << d;
  }
  // An existing storage directory keeps its mode; a file in the way fails.
  fs::permissions(dir_, fs::perms::owner_all);
  auto w = NewConcurrentWriter();
  ASSERT_EQ(w->Init({(dir_ / "x.index").string(), 0600, dir_.string(), 0700, JSONFormatter()}), "");
  ASSERT_EQ(w->Write(Fixture({})), "");
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  // The temporary stream is closed at the end of the statement, so the file is on disk before the
  // writer meets it.
  std::ofstream(dir_ / "plain") << "x";
  auto v = NewConcurrentWriter();
  // Init succeeds although the storage path is a plain file; the error comes with the first Write,
  // when directories are needed.
  ASSERT_EQ(v->Init({(dir_ / "y.index").string(), 0600, (dir_ / "plain").string(), 0700, JSONFormatter()}), "");
  EXPECT_NE(v->Write(Fixture({})).find("Not a directory"), std::string::npos);
  ::umask(saved);
}

// A loopback HTTP server answering every request with `status`.
class OneShotServer {
 public:
  // The port is left at 0, so the kernel picks a free one, and getsockname reads it back for
  // URL(). The socket listens before the thread starts, so a client can connect as soon as the
  // constructor returns.
  explicit OneShotServer(int status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this, status] {
      // Takes a single connection and then the thread ends. A negative result means that the
      // destructor shut the socket down before a client came.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (true) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        size_t head = req.find("\r\n\r\n");
        // The headers may arrive in several reads, so reading goes on until the empty line that
        // ends them is there.
        if (head == std::string::npos) continue;
        size_t cl = req.find("Content-Length: ");
        // 16 is the length of "Content-Length: "; stoul stops at the carriage return after the
        // digits. Without the header no body is expected.
        size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
        // With the headers ending at offset 120 and a length of 50, the request is complete at 120
        // + 4 + 50 = 174 bytes.
        if (req.size() >= head + 4 + want) break;
      }
      request = req;
      std::string resp = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)::write(c, resp.data(), resp.size());
      ::close(c);
    });
  }
  // The order matters: shutdown wakes a thread still waiting in accept, Join waits for it to end,
  // and just then is the descriptor closed, so the thread never uses a closed one.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    Join();
    ::close(fd_);
  }
  // Can be called more than once: a test joins early to read the request, and the destructor joins
  // again.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/audit"; }
  // Written by the server thread without a lock, so read it after Join.
  std::string request;

 private:
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HTTPSWriter, PostsTheRecordAndReportsBadStatus) {
  // Kept outside the block so that the address can be tried again once its server is gone.
  std::string url;
  {
    OneShotServer server(200);
    url = server.URL();
    auto w = NewHTTPSWriter();
    ASSERT_EQ(w->Init({server.URL(), 0600, "", 0755, JSONFormatter()}), "");
    EXPECT_EQ(w->Write(Fixture({})), "");
    // Waits until the thread has stored the request; reading it earlier would be a data race.
    server.Join();
    // rfind with position 0 matches at the very start or not at all, so this checks the request
    // line as a prefix.
    EXPECT_EQ(server.request.rfind("POST /audit HTTP/1.1\r\n", 0), 0u) << server.request;
    EXPECT_NE(server.request.find("User-Agent: Brackwin+v3\r\n"), std::string::npos);
    EXPECT_NE(server.request.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(server.request.find("\"id\":\"TXID\""), std::string::npos);
  }
  {
    OneShotServer server(404);
    auto w = NewHTTPSWriter();
    ASSERT_EQ(w->Init({server.URL(), 0600, "", 0755, JSONFormatter()}), "");
    // The exchange itself worked, so the error names the status and not a transport problem.
    EXPECT_EQ(w->Write(Fixture({})), "unexpected status code 404");
  }
  auto w = NewHTTPSWriter();
  // Init does not connect, so it succeeds with a dead address and the failure shows in Write.
  ASSERT_EQ(w->Init({url, 0600, "", 0755, JSONFormatter()}), "");  // nobody listens any more
  EXPECT_NE(w->Write(Fixture({})), "");
  // A malformed URL, by contrast, is already refused by Init.
  EXPECT_NE(NewHTTPSWriter()->Init({"::not a url", 0600, "", 0755, nullptr}), "");
}

// A server that takes the connection and never answers: the write gives
// up on its own time-out instead of hanging the logging transaction.
TEST(HTTPSWriter, SilentServerEndsInATransportError) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(::listen(fd, 4), 0);  // the kernel completes the handshake; nobody reads
  auto w = NewHTTPSWriter();
  ASSERT_EQ(w->Init({"http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/audit", 0600, "", 0755,
                     JSONFormatter()}),
            "");
  // The listening socket stays open until Write has returned; closing it earlier could end the
  // connection and hide a missing time-out.
  EXPECT_NE(w->Write(Fixture({})), "");
  ::close(fd);
}

}  // namespace
}  // namespace brackwin::auditlog
