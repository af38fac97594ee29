/*
 * Classifies a word for the SQL lexer, ignoring case. The table and an index of where each initial
 * letter begins are built at compile time, and a lookup copies the word in lower case to a stack
 * buffer and searches only the slice for its first letter. This relies on the table being sorted,
 * in lower case and made of words that start with a letter; static assertions check the order and
 * the initial letters. A word that is not listed gets a default WordInfo.
 */
#include "brackwin/internal/injection/sql_words.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace brackwin::injection {
namespace {

struct Entry {
  std::string_view word;  // lower case
  WordInfo info;
};

// The type holds whether or not a parenthesis follows.
constexpr WordInfo K(TokenType t) { return WordInfo{t, false, false}; }
// A bareword by itself, which the lexer turns into a function when '(' follows directly.
constexpr WordInfo F() { return WordInfo{kBareword, true, false}; }
// Has a type of its own but may also be called: "in" is an operator, "in(" a function.
constexpr WordInfo KF(TokenType t) { return WordInfo{t, true, false}; }
// For ORDER and GROUP, which stay barewords unless BY comes next and FoldSql makes the pair a
// group.
constexpr WordInfo G() { return WordInfo{kBareword, false, true}; }

// Kept sorted: LookupWord searches it by binary search.
constexpr Entry kWords[] = {
    {"abs", F()},
    {"all", K(kKeyword)},
    {"alter", K(kStatement)},
    {"analyse", F()},
    {"and", K(kLogic)},
    {"as", K(kKeyword)},
    {"asc", K(kKeyword)},
    {"ascii", F()},
    {"benchmark", F()},
    {"between", K(kOperator)},
    {"bin", F()},
    {"binary", K(kKeyword)},
    {"bit_length", F()},
    {"by", K(kKeyword)},
    {"case", K(kKeyword)},
    {"cast", F()},
    {"ceil", F()},
    {"char", F()},
    {"char_length", F()},
    {"character_length", F()},
    {"charindex", F()},
    {"chr", F()},
    {"coalesce", F()},
    {"collate", K(kCollate)},
    {"column_name", K(kBareword)},
    {"concat", F()},
    {"concat_ws", F()},
    {"conv", F()},
    {"convert", F()},
    {"count", F()},
    {"create", K(kStatement)},
    {"current_database", F()},
    {"current_user", KF(kBareword)},
    {"database", KF(kKeyword)},
    {"dbms_lock.sleep", F()},
    {"dbms_pipe.receive_message", F()},
    {"declare", K(kTsql)},
    {"delay", K(kKeyword)},
    {"delete", K(kStatement)},
    {"desc", K(kKeyword)},
    {"distinct", K(kKeyword)},
    {"div", K(kOperator)},
    {"drop", K(kStatement)},
    {"elt", F()},
    {"except", K(kUnion)},
    {"exec", K(kTsql)},
    {"execute", K(kTsql)},
    {"exists", KF(kKeyword)},
    {"exp", F()},
    {"extractvalue", F()},
    {"false", K(kNumber)},
    {"field", F()},
    {"find_in_set", F()},
    {"floor", F()},
    {"from", K(kKeyword)},
    {"generate_series", F()},
    {"get_lock", F()},
    {"glob", K(kOperator)},
    {"group", G()},
    {"group_concat", F()},
    {"having", K(kKeyword)},
    {"hex", F()},
    {"if", F()},
    {"ifnull", F()},
    {"iif", F()},
    {"ilike", K(kOperator)},
    {"in", KF(kOperator)},
    {"information_schema", K(kBareword)},
    {"insert", KF(kStatement)},
    {"instr", F()},
    {"intersect", K(kUnion)},
    {"into", K(kKeyword)},
    {"is", K(kOperator)},
    {"isnull", F()},
    {"json_extract", F()},
    {"lcase", F()},
    {"left", F()},
    {"len", F()},
    {"length", F()},
    {"like", K(kOperator)},
    {"limit", K(kKeyword)},
    {"load_file", F()},
    {"locate", F()},
    {"lower", F()},
    {"lpad", F()},
    {"ltrim", F()},
    {"make_set", F()},
    {"master_pos_wait", F()},
    {"md5", F()},
    {"mid", F()},
    {"mod", KF(kOperator)},
    {"name_const", F()},
    {"not", K(kOperator)},
    {"now", F()},
    {"null", K(kNumber)},
    {"nullif", F()},
    {"nvl", F()},
    {"oct", F()},
    {"offset", K(kKeyword)},
    {"openquery", F()},
    {"openrowset", F()},
    {"or", K(kLogic)},
    {"ord", F()},
    {"order", G()},
    {"outfile", K(kKeyword)},
    {"pg_sleep", F()},
    {"position", F()},
    {"procedure", K(kKeyword)},
    {"rand", F()},
    {"regexp", K(kOperator)},
    {"repeat", F()},
    {"replace", F()},
    {"reverse", F()},
    {"right", F()},
    {"rlike", K(kOperator)},
    {"round", F()},
    {"row", F()},
    {"rpad", F()},
    {"rtrim", F()},
    {"schema", KF(kBareword)},
    {"select", K(kStatement)},
    {"session_user", KF(kBareword)},
    {"set", K(kKeyword)},
    {"sha1", F()},
    {"sha2", F()},
    {"shutdown", K(kTsql)},
    {"sleep", F()},
    {"soundex", F()},
    {"space", F()},
    {"sqlite_version", F()},
    {"str", F()},
    {"strcmp", F()},
    {"substr", F()},
    {"substring", F()},
    {"substring_index", F()},
    {"sum", F()},
    {"sys_context", F()},
    {"system_user", KF(kBareword)},
    {"table", K(kKeyword)},
    {"table_name", K(kBareword)},
    {"then", K(kKeyword)},
    {"to_char", F()},
    {"top", K(kKeyword)},
    {"trim", F()},
    {"true", K(kNumber)},
    {"truncate", K(kStatement)},
    {"ucase", F()},
    {"unhex", F()},
    {"union", K(kUnion)},
    {"update", K(kStatement)},
    {"updatexml", F()},
    {"upper", F()},
    {"user", KF(kBareword)},
    {"utl_http.request", F()},
    {"utl_inaddr.get_host_address", F()},
    {"utl_inaddr.get_host_name", F()},
    {"values", K(kKeyword)},
    {"version", KF(kBareword)},
    {"waitfor", K(kTsql)},
    {"when", K(kKeyword)},
    {"where", K(kKeyword)},
    {"xmltype", F()},
    {"xor", K(kLogic)},
    {"xp_cmdshell", F()},
};

// The strict comparison rejects duplicates as well as misplaced words. Order is by byte value, so
// '_' comes before the letters: "char_length" precedes "character_length".
constexpr bool Sorted() {
  for (std::size_t i = 1; i < std::size(kWords); ++i) {
    if (!(kWords[i - 1].word < kWords[i].word)) return false;
  }
  return true;
}
static_assert(Sorted(), "kWords must stay sorted");

// Sizes the buffer in LookupWord and must cover the longest entry, now 27 characters. A longer
// entry would compile but never be found.
constexpr std::size_t kLongestWord = 32;

// Where the words of each initial letter start in kWords ('a'..'z', then
// the end), so that a lookup searches a handful of entries.
struct LetterIndex {
  // The 27th slot holds the end, so the slice of any letter, 'z' included, is start[i] up to
  // start[i + 1].
  std::size_t start[27] = {};
};

constexpr LetterIndex BuildIndex() {
  LetterIndex idx;
  std::size_t i = 0;
  for (int letter = 0; letter < 26; ++letter) {
    // The eight words in 'a' put the start of 'b' at 8, and the six in 'b' put 'c' at 14. A letter
    // without words, such as 'k', gets the same start as the next one and so an empty slice.
    idx.start[letter] = i;
    while (i < std::size(kWords) && kWords[i].word[0] == 'a' + letter) ++i;
  }
  idx.start[26] = i;
  return idx;
}
constexpr LetterIndex kIndex = BuildIndex();
// BuildIndex stops advancing at a word whose initial is not a lower-case letter, so the final
// count would fall short of the table size.
static_assert(kIndex.start[26] == std::size(kWords), "every word starts with a letter");

}  // namespace

WordInfo LookupWord(std::string_view word) {
  // Guards both the read of word[0] and the fixed buffer below.
  if (word.empty() || word.size() > kLongestWord) return {};
  char first = word[0];
  if (first >= 'A' && first <= 'Z') first = static_cast<char>(first - 'A' + 'a');
  // Keeps first - 'a' within the index. Words starting with a digit, '_', '$' or a byte from 0x80
  // up, such as "1abc", end here.
  if (first < 'a' || first > 'z') return {};
  char lower[kLongestWord];
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    // Digits, dots and underscores pass unchanged, so "DBMS_LOCK.SLEEP" finds its entry.
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view key(lower, word.size());
  const Entry* begin = kWords + kIndex.start[first - 'a'];
  const Entry* end = kWords + kIndex.start[first - 'a' + 1];
  auto it = std::lower_bound(begin, end, key, [](const Entry& e, std::string_view k) { return e.word < k; });
  // The search returns the first entry not below the key, which may be another word: "selec" lands
  // on "select". Hence the test for equality.
  if (it != end && it->word == key) return it->info;
  return {};
}

}  // namespace brackwin::injection
