/*
 * Pins down DetectXSS with literal inputs: markup that must be flagged, text that must not be, and
 * broken or very long input that only has to come back. Many benign strings are near twins of
 * flagged ones, so the first two lists together mark where the boundary runs, and a change to the
 * detector has to hold for both. The tests share no fixture and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "brackwin/internal/injection/injection.h"

namespace brackwin::injection {
namespace {

// Several entries are one attack in different spellings. In the href cases &#106; is the entity
// for j and &colon; the one for the colon, while others put a tab or a control byte into the
// scheme, so a plain search for "javascript:" would miss them.
TEST(DetectXSS, FlagsAttacks) {
  std::string_view cases[] = {
      // elements that run or load code
      "<script>alert(1)</script>",
      "<SCRIPT SRC=//evil.example/x.js>",
      "<script",
      "<x:script xmlns:x=\"http://www.w3.org/1999/xhtml\">alert(1)</x:script>",
      "<iframe src=//evil.example>",
      "<iframe/src='x'>",
      "<style>",
      "<object data=x.swf>",
      "<embed src=x.swf>",
      "<base href=//evil.example/>",
      "<meta http-equiv=refresh content=0;url=//evil.example>",
      "<link rel=stylesheet href=//evil.example/x.css>",
      "<style>@import '//evil.example'</style>",
      "hello <b>world</b><script>x()</script>",
      // event handlers, including unknown ones
      "<img src=x onerror=alert(1)>",
      "<svg/onload=alert(1)>",
      "<body onload='x()'>",
      "<xss onbeforehellfreezes=alerw(1)>",
      "<a\nonmouseover\n=\nalert(1)>x</a>",
      // script-carrying URLs
      "<a href=\"javascript:alert(1)\">x</a>",
      "<a href=' JaVaScRiPt:alert(1)'>",
      "<a href=\"java\tscript:alert(1)\">",
      "<a href=\"&#106;avascript:alert(1)\">",
      "<a href=\"javascript&colon;alert(1)\">",
      "<form action=vbscript:x><input type=submit>",
      "<button formaction=javascript:alert(1)>",
      "<x src=\"data:text/html,<b>\">",
      "<iframe srcdoc='&lt;script&gt;'>",
      "<div style=\"width: expression(alert(1))\">",
      // breaking out of an attribute value
      "\" onmouseover=\"alert(1)",
      "' autofocus onfocus='alert(1)",
      "x onerror=alert(1)",
      "` onclick=`alert(1)",
      "\" onfocus=location=name x=\"",
      "x onerror=alert&#40;1&#41;",
      "\"><script>alert(1)</script>",
      "'><img src=x onerror=alert(1)>",
      "<IMG SRC=`javascript:alert(\"x\")`>",
      "<IMG \"\"\"><SCRIPT>alert(\"XSS\")</SCRIPT>\">",
      "<TABLE BACKGROUND=\"javascript:alert('XSS')\">",
      "<DIV STYLE=\"background-image: url(javascript:alert('XSS'))\">",
      "<svg><set attributeName=\"href\" to=\"javascript:alert(1)\">",
      "<math><maction actiontype=statusline xlink:href=\"javascript:alert(1)\">",
      "<a href=\"jav&#x09;ascript:alert(1)\">",
      "<a href=\"\x01javascript:alert(1)\">",
      "<img src=\"x\" onerror=\"alert(1)\"",
      "<svg><animate onbegin=alert(1) attributeName=x dur=1s>",
      // conditional comments
      "<!--[if IE]><script>alert(1)</script><![endif]-->",
  };
  // EXPECT keeps the loop going after a miss, so one run names each input that got through.
  for (std::string_view in : cases) EXPECT_TRUE(DetectXSS(in)) << in;
}

// Context decides here. "javascript:" in a sentence passes but is flagged in an href, a
// data:image/png source passes but data:text/html does not, and a bare <object> in prose passes
// while <object data=x.swf> is flagged. Words like online=yes show that an "on" prefix with an
// equals sign is not enough outside a tag.
TEST(DetectXSS, LeavesBenignTextAlone) {
  std::string_view cases[] = {
      "",
      "hello world",
      "OWASP CRS test agent",
      "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0",
      "O'Reilly",
      "He said \"hello\" and left",
      "john.doe@example.com",
      "\"John Doe\" <john@example.com>",
      "a < b and c > d",
      "x<y",
      "1 <3 you",
      "<b>bold</b> and <i>italic</i> <a href=\"https://example.com/\">link</a>",
      "<img src=\"data:image/png;base64,iVBORw0KGgo=\">",
      "<p style=\"color: red\">text</p>",
      "&lt;script&gt;alert(1)&lt;/script&gt;",
      "{\"html\":\"<b>bold</b>\",\"on\":true}",
      "I love javascript: it is great",
      "only ongoing online projects",
      "one=1 two=2",
      "click on=the button",
      "status=active online=yes onboarding=done",
      "</script>",
      "<!-- a comment -->",
      "<!DOCTYPE html>",
      "<?xml version=\"1.0\"?>",
      "select * from users where id = 1",
      "partly change <object> to <commit> in help",
      "Add url.<base>.pushInsteadOf: URL rewriting",
  };
  for (std::string_view in : cases) EXPECT_FALSE(DetectXSS(in)) << in;
}

TEST(DetectXSS, SurvivesHostileShapes) {
  // Mostly inputs cut off in the middle of a construct, where a scanner would look past the end.
  // The entry with a NUL byte gives its length, 9, because a view built from the bare literal
  // would stop after "<".
  std::string_view cases[] = {"<",
                              "</",
                              "<!",
                              "<!-",
                              "<!--",
                              "<!-->",
                              "<!--->",
                              "<?",
                              "<a",
                              "<a ",
                              "<a b",
                              "<a b=",
                              "<a b=\"",
                              "<a b='x",
                              "&#",
                              "&#x",
                              "<a href=&#99999999999999;>",
                              "\"",
                              "'",
                              "`",
                              std::string_view("<\0script>", 9),
                              "<\xff\xfe>"};
  for (std::string_view in : cases) DetectXSS(in);
  // Repeating an unfinished construct punishes a scanner that rescans the rest of the input at
  // each opening: "<a href=java" alone grows to 240,000 bytes. Nothing is timed, so such a
  // slowdown shows only as a longer run.
  for (std::string_view unit : {"<a>", "<", "<!--", "<a b=c ", "\"", "' ", "<a href=java"}) {
    std::string run;
    for (int i = 0; i < 20000; ++i) run += unit;
    DetectXSS(run);
  }
  SUCCEED();
}

}  // namespace
}  // namespace brackwin::injection
