// Every operator argument of the Core Rule Set builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "brackwin/internal/operators/operator.h"
#include "brackwin/internal/operators/regex.h"
#include "brackwin/internal/testing/corpus_gate.h"

namespace brackwin::operators {
namespace {

// One operator as cut from a rule line. The file name is kept only so that a failure can say where
// the operator came from.
struct Found {
  std::string file;
  std::string name;
  std::string argument;
};

// Operators written on one line as "@name argument" inside double quotes,
// with \" read as a quote.
std::vector<Found> CrsOperators() {
  std::vector<Found> out;
  const std::string dir = std::string(DORRIK_CRS_DIR) + "/rules";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".conf") continue;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      // rfind with position 0 is a prefix test. Commented, indented and continuation lines fail it
      // and are skipped.
      if (line.rfind("SecRule ", 0) != 0) continue;
      // The skip covers the blank, the quote and the "@", so the name starts right after them. The
      // negated form has one character more, and its "!" is dropped because Get is asked for the
      // bare name.
      size_t at = line.find(" \"@");
      size_t skip = 3;
      if (at == std::string::npos) {
        at = line.find(" \"!@");
        skip = 4;
      }
      if (at == std::string::npos) continue;
      size_t i = at + skip;
      size_t blank = line.find(' ', i);
      size_t quote = line.find('"', i);
      // The name ends at the blank or the closing quote, whichever comes first. With the quote
      // first, as in "@detectSQLi", the argument stays empty.
      std::string name = line.substr(i, std::min(blank, quote) - i);
      std::string arg;
      if (blank != std::string::npos && blank < quote) {
        for (size_t j = blank + 1; j < line.size(); ++j) {
          // Only an escaped quote is rewritten. Other backslashes are copied as they stand, since
          // they belong to the argument, as in the regular expression \d.
          if (line[j] == '\\' && j + 1 < line.size() && line[j + 1] == '"') {
            arg.push_back('"');
            ++j;
            continue;
          }
          if (line[j] == '"') break;
          arg.push_back(line[j]);
        }
      }
      out.push_back({e.path().filename().string(), name, arg});
    }
  }
  return out;
}

TEST(CoreRuleSet, EveryOperatorBuilds) {
  if (!std::filesystem::is_directory(std::string(DORRIK_CRS_DIR) + "/rules"))
    BRACKWIN_RULE_SET_MISSING(std::string("no Core Rule Set at ") + DORRIK_CRS_DIR);
  auto ops = CrsOperators();
  // A floor on the count keeps the test from passing when the scan above finds few or no
  // operators.
  ASSERT_GT(ops.size(), 300u);
  OperatorOptions o;
  // File-based operators look up their relative names here.
  o.Path = {std::string(DORRIK_CRS_DIR) + "/rules"};
  int rx = 0, fallback = 0;
  for (const auto& f : ops) {
    o.Arguments = f.argument;
    auto r = Get(f.name, o);
    EXPECT_TRUE(r.ok()) << f.file << ": @" << f.name << " " << f.argument << ": " << r.error;
    if (f.name == "rx") {
      ++rx;
      std::string error;
      // Get returns a plain operator, so the expression is compiled a second time to ask which
      // engine took it.
      auto re = Regex::Compile("(?sm)" + f.argument, Regex::Encoding::kUtf8, true, &error);
      if (re && re->UsesFallback()) ++fallback;
    }
  }
  EXPECT_GT(rx, 250);
  // RE2 handles the rule set's expressions itself.
  EXPECT_LE(fallback, 5);
}

}  // namespace
}  // namespace brackwin::operators
