#include "record/param/param_path.h"

#include <gtest/gtest.h>

namespace dorrik {
namespace {

using L = MetaDataLocation;

TEST(ParamPathTest, LocationAndFormattedName) {
  struct Case {
    const char* path;
    L location;
    const char* name;
  };
  const Case cases[] = {
      {"Request.Header.x-api-key", L::RequestHeader, "X-Api-Key"},
      {"req.header.Cookie.SessionID", L::RequestHeader, "Cookie.sessionid"},  // cookie names lower-cased whole
      {"Response.Header.set-cookie.A", L::ResponseHeader, "Set-Cookie.a"},
      {"Request.Header.Authorization.sub", L::RequestHeader, "Authorization.sub"},
      {"REQUEST.PATH.accountId", L::RequestPath, "accountId"},
      {"req.uri.x", L::RequestURI, "x"},
      {"Request.Query.Id", L::RequestQuery, "Id"},
      {"Response.Body.account.id", L::ResponseBody, "account.id"},  // a body name keeps its dots
      {"request.body.a", L::RequestBody, "a"},
      {"upstream.ip.x", L::UpstreamIP, "x"},
      {"Composite.a.b", L::Composite, "b"},
      {"Request.Header", L::RequestHeader, ""},  // fewer than two points: no name
      {"other.place.x", L::Unknown, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [location, name] = GetParamNameAndLocationTypeFromPath(c.path);
    EXPECT_EQ(location, c.location);
    EXPECT_EQ(name, c.name);
  }
  // A header name with a blank is not put into canonical form.
  EXPECT_EQ(ParamFormatKeyString(L::RequestHeader, "x api"), "x api");
  EXPECT_EQ(ParamFormatKeyString(L::RequestQuery, "x-api"), "x-api");
}

TEST(ParamPathTest, DerivedVariableParts) {
  struct Case {
    const char* name;
    bool derived;
    DerivedVarDetailsType parts;
  };
  const Case cases[] = {
      {"users.#.role.<admin>.id", true, {"users", "role", "admin", "id"}},
      {"users.role.<admin>.id", true, {"users", "role", "admin", "id"}},
      {".#.data.#.kind.<a.b>.x.y", true, {"data", "kind", "a.b", "x.y"}},
      {"role.<admin>.id", true, {"", "", "", ""}},  // no "." before ".<"
      {"a.role.<admin", false, {"", "", "", ""}},   // no ">." after it
      {"a.b.c", false, {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pathHasDereivedVar(c.name), c.derived);
    EXPECT_EQ(getVarDetails(c.name), c.parts);
  }
}

}  // namespace
}  // namespace dorrik
