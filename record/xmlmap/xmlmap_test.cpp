/*
 * Checks the XML reader by its printed result: the shape each kind of element takes, the message
 * for each kind of bad input, the depth limit and typed values. Most tests go through Json, which
 * reads a document untyped and returns either its map as JSON text or a fixed error marker.
 */
#include "record/xmlmap/xmlmap.h"

#include <gtest/gtest.h>

#include "record/body/json_body.h"

namespace dorrik {
namespace {

std::string Json(std::string_view doc, std::string* error = nullptr) {
  XmlMapResult r = NewMapXml(doc);
  if (error) *error = r.error;
  // A map prints with a leading brace, so this marker cannot be mistaken for a result.
  if (!r.map) return "<error>";
  std::string out;
  // Keys come out sorted, so the expected strings list them in that order and not in document
  // order: "#text" before "-id", and "soapenv:Body" before "soapenv:Header".
  AppendSortedJson(out, boost::json::value(*r.map));
  return out;
}

TEST(XmlMapTest, Shapes) {
  struct Case {
    const char* doc;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Header/>"
       "<soapenv:Body><m:GetPrice xmlns:m=\"urn:x\"><m:Item>Apple</m:Item></m:GetPrice></soapenv:Body>"
       "</soapenv:Envelope>",
       R"({"soapenv:Envelope":{"-xmlns:soapenv":"http://schemas.xmlsoap.org/soap/envelope/","soapenv:Body":)"
       R"({"m:GetPrice":{"-xmlns:m":"urn:x","m:Item":"Apple"}},"soapenv:Header":""}})"},
      // repeated siblings become a list; a third appends; other prefixes are other keys
      {"<r><a>1</a><a>2</a><a>3</a><x:a>4</x:a></r>", R"({"r":{"a":["1","2","3"],"x:a":"4"}})"},
      // attributes and text
      {"<p id=\"7\" k='v'> hi </p>", R"({"p":{"#text":"hi","-id":"7","-k":"v"}})"},
      {"<e> \n\t </e>", R"({"e":""})"},
      {"<e/>", R"({"e":""})"},
      // text before the children, without attributes: the text only
      {"<e>first<c>1</c>later</e>", R"({"e":"first"})"},
      // after a child, text goes to "#text"
      {"<e><c>1</c>later</e>", R"({"e":{"#text":"later","c":"1"}})"},
      {"<n>12</n>", R"({"n":"12"})"},
      // text before the root and anything after it are ignored
      {"junk <r>x</r><after>", R"({"r":"x"})"},
      // declaration, comment, PI, doctype skipped; entities, CDATA, references
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE r [<!ELEMENT r ANY>]><!-- c --><r><?pi x?>"
       "a&lt;b&amp;&#65;&#x42;</r>",
       R"({"r":"a\u003cb\u0026AB"})"},
      // a CDATA section is a text run of its own: the later run replaces the earlier
      {"<r>before<![CDATA[<raw>]]></r>", R"({"r":"\u003craw\u003e"})"},
      {"<r><![CDATA[<raw>]]></r>", R"({"r":"\u003craw\u003e"})"},
      {"<r a=\"&quot;x&apos;\"/>", R"({"r":{"-a":"\"x'"}})"},
      {"<r>a\r\nb</r>", R"({"r":"a\nb"})"},
  };
  for (const auto& c : cases) {
    std::string err;
    // The reader's message is printed on a mismatch, so a document refused by surprise shows why.
    EXPECT_EQ(Json(c.doc, &err), c.want) << c.doc << " err:" << err;
  }
}

TEST(XmlMapTest, Errors) {
  struct Case {
    const char* doc;
    const char* error_part;
  };
  // Each entry gives only a part of the message. The #44 in the first is the offset just after the
  // wrong end tag: 18 bytes for the Envelope tag, 14 for the Body tag and 12 for "</soap:Body>".
  const std::vector<Case> cases = {
      {"<soapenv:Envelope><soapenv:Body></soap:Body></soapenv:Envelope>",
       "element soapenv:Body not properly terminated, got soap:Body at #44"},
      {"</a><a/>", "with no element open"},
      {"", "the document ends before its root element closes"},
      {"<a><b></b>", "the document ends before its root element closes"},
      {"<a>&nbsp;</a>", "cannot read an XML token: XML syntax error: invalid character entity &nbsp;"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", "encoding \"ISO-8859-1\" declared"},
      {"<a b=c/>", "unquoted or missing attribute value"},
      {"<a b/>", "attribute name without ="},
      {"<a>\xff</a>", "invalid UTF-8"},
      {"<a b=\"<\"/>", "unescaped < inside quoted string"},
      {"<a><!-- open", "the document ends early"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(Json(c.doc, &err), "<error>") << c.doc;
    EXPECT_NE(err.find(c.error_part), std::string::npos) << c.doc << " err:" << err;
  }
}

TEST(XmlMapTest, EncodingUtf8InAnyCaseIsAccepted) {
  EXPECT_EQ(Json("<?xml version='1.0' encoding='utf-8'?><a>x</a>"), R"({"a":"x"})");
}

TEST(XmlMapTest, DeepDocumentsAreRefusedWithoutRecursion) {
  std::string deep;
  // The reader gives up at the 513th start tag, so the rest of this input is never read. A reader
  // that recursed per element would risk running out of stack here.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  std::string err;
  EXPECT_EQ(Json(deep, &err), "<error>");
  EXPECT_NE(err.find("nested deeper than 512"), std::string::npos) << err;

  // Exactly 512 levels must still pass, which pins the limit as inclusive.
  std::string ok;
  for (int i = 0; i < 512; ++i) ok += "<a>";
  for (int i = 0; i < 512; ++i) ok += "</a>";
  EXPECT_NE(Json(ok), "<error>");
}

TEST(XmlMapTest, TypedValues) {
  // "nan" stays text although it can be read as a number, and "tru" stays text because a leading t
  // is not enough: the whole word must match.
  XmlMapResult r = NewMapXml("<r><n>12.5</n><b>true</b><s>nan</s><t>tru</t></r>", true);
  ASSERT_TRUE(r.map) << r.error;
  std::string out;
  AppendSortedJson(out, boost::json::value(*r.map));
  EXPECT_EQ(out, R"({"r":{"b":true,"n":12.5,"s":"nan","t":"tru"}})");
}

}  // namespace
}  // namespace dorrik
