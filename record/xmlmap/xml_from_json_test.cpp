/*
 * Checks the JSON-to-XML writer from two sides: a table of exact outputs and refusals, and a round
 * trip in which the XML written is read by NewMapXml and compared with the JSON it came from.
 */
#include "record/xmlmap/xml_from_json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "record/xmlmap/xmlmap.h"

namespace dorrik {
namespace {

TEST(XmlFromJsonTest, Conversions) {
  struct Case {
    const char* json;
    const char* xml;  // nullptr: an error
  };
  const std::vector<Case> cases = {
      {R"({"user":{"id":"42","name":"Ann"}})", "<user><id>42</id><name>Ann</name></user>"},
      {R"({"id":42,"ok":true,"none":null,"r":0.5})", "<doc><id>42</id><ok>true</ok><none/><r>0.5</r></doc>"},
      {R"({"items":{"item":[1,2,3]}})", "<items><item>1</item><item>2</item><item>3</item></items>"},
      {R"({"list":[1,2]})", "<doc><list>1</list><list>2</list></doc>"},
      {R"({"a":{"-id":"7","-q":"x\"<y","#text":"hi & bye"}})", "<a id=\"7\" q=\"x&quot;&lt;y\">hi &amp; bye</a>"},
      {R"({"a":{"-id":"7"}})", "<a id=\"7\"/>"},
      {R"({"m:Op":{"m:Arg":""}})", "<m:Op><m:Arg/></m:Op>"},
      {R"({"a":"<script>"})", "<a>&lt;script&gt;</a>"},
      {R"({})", "<doc/>"},
      {R"([1,2])", nullptr},
      {R"({"1bad":1})", nullptr},
      {R"({"a b":1})", nullptr},
      {R"({"a":{"-x":{"y":1}}})", nullptr},
      {R"({"a":)", nullptr},
  };
  // One loop serves both kinds of case: a null xml expects a false return with a message, anything
  // else an exact match of the text.
  for (const auto& c : cases) {
    std::string xml, err;
    const bool ok = XmlFromJson(c.json, xml, err);
    EXPECT_EQ(ok, c.xml != nullptr) << c.json << " " << err;
    if (c.xml) {
      EXPECT_EQ(xml, c.xml) << c.json;
    } else {
      EXPECT_FALSE(err.empty()) << c.json;
    }
  }
}

TEST(XmlFromJsonTest, ReadsBackAsTheSameMap) {
  // The leaves are all strings because the untyped reader returns strings: a 9 would come back as
  // "9" and differ. Attributes also stand first in their objects, as the reader stores them before
  // any child, and serialize keeps member order.
  const char* docs[] = {
      R"({"order":{"-id":"9","item":[{"sku":"a","qty":"1"},{"sku":"b","qty":"2"}],"note":"x & y"}})",
      R"({"soapenv:Envelope":{"-xmlns:soapenv":"urn:x","soapenv:Body":{"m:Get":{"m:Sym":"IBM"}}}})",
  };
  for (const char* doc : docs) {
    std::string xml, err;
    ASSERT_TRUE(XmlFromJson(doc, xml, err)) << err;
    XmlMapResult back = NewMapXml(xml);
    ASSERT_TRUE(back.map) << back.error;
    EXPECT_EQ(boost::json::serialize(*back.map), boost::json::serialize(boost::json::parse(doc))) << xml;
  }
}

}  // namespace
}  // namespace dorrik
