// A small pull tokenizer for XML bodies.
//
// It yields raw tokens: start tags with their attributes, end tags and
// character data, names exactly as written ("soapenv:Envelope": no
// namespace is resolved). Comments, processing instructions (the XML
// declaration included) and directives such as a document type are read
// over and returned as `Skipped`. It does not check that end tags match
// start tags; its callers do. An empty-element tag "<a/>" yields a start
// tag and then an end tag.
//
// Text and attribute values come back decoded: the predefined entities,
// character references and CDATA sections are resolved and line ends are
// normalised to "\n". It never loads a DTD or an external entity, so an
// entity declared in a document type is undefined here. A declared encoding
// other than UTF-8 is an error: there is no character-set converter.
//
//   XmlTokenizer t(body);
//   XmlToken tok;
//   while (t.Next(tok) && tok.kind != XmlToken::End) { ... }
//   if (!t.error().empty()) ...
//
// Tokens hold views into the document and into the tokenizer's own
// buffers: they are valid until the next call of Next.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dorrik {

struct XmlAttribute {
  std::string_view name;   // as written, prefix included
  std::string_view value;  // decoded
};

struct XmlToken {
  enum Kind { StartTag, EndTag, CharData, Skipped, End };
  Kind kind = End;
  std::string_view name;              // tags
  std::string_view text;              // character data, decoded
  std::vector<XmlAttribute> attributes;  // start tags
};

class XmlTokenizer {
 public:
  explicit XmlTokenizer(std::string_view doc) : doc_(doc) {}

  // The next token; false on malformed input, with error() saying why.
  // At the end of the input it answers true with an `End` token.
  bool Next(XmlToken& tok);

  const std::string& error() const { return error_; }
  // Bytes of the input read so far: just after the last token returned.
  size_t Offset() const { return pos_; }

 private:
  bool Fail(std::string message);
  bool ReadName(std::string_view& name);
  bool ReadTag(XmlToken& tok);
  bool ReadText(XmlToken& tok);
  bool ReadProcInst(XmlToken& tok);
  bool ReadMarkupDecl(XmlToken& tok);
  // Appends the decoded text of doc_[from, to) to `out`.
  bool Decode(size_t from, size_t to, std::string& out, bool attribute);
  void SkipSpace();

  std::string_view doc_;
  size_t pos_ = 0;
  std::string error_;
  std::string text_;               // decoded character data
  std::vector<std::string> values_;  // decoded attribute values, reused
  std::vector<std::string_view> names_;
  bool pending_end_ = false;        // after "<a/>": the end tag of a
  std::string_view pending_name_;
};

}  // namespace dorrik
