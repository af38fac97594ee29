/*
 * Checks the signer against known answers, up to the final signature, for a plain request, one
 * with a query and an S3 object fetch. Smaller cases cover header folding, URI encoding and the
 * date format. SuiteRequest supplies the base request that several tests extend before signing.
 */
#include "intake/awsclient/sigv4.h"

#include <gtest/gtest.h>

namespace dorrik::aws {
namespace {

// Not the secret of the S3 example below: this one has "+" where that one has "/", and swapping
// them breaks the expected signatures.
constexpr char kSuiteSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
// The SHA-256 of an empty body, which is what these GET requests carry.
constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The signature test suite's requests: example.amazonaws.com, us-east-1,
// service "service", 20150830T123600Z.
SignInput SuiteRequest() {
  // The view fields point at literals and a constant array, so the returned copy stays valid.
  SignInput in;
  in.method = "GET";
  in.canonical_uri = "/";
  in.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  in.payload_hash = kEmptyHash;
  in.region = "us-east-1";
  in.service = "service";
  in.amz_date = "20150830T123600Z";
  return in;
}

TEST(SigV4, GetVanillaFromTheTestSuite) {
  SignInput in = SuiteRequest();
  // Each stage is compared in turn, so the first mismatch shows which step went wrong. The empty
  // line after "/" is the empty query, the one after the date closes the headers.
  EXPECT_EQ(CanonicalRequest(in),
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" +
                std::string(kEmptyHash));
  EXPECT_EQ(StringToSign(in),
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  EXPECT_EQ(Signature(in, kSuiteSecret), "5fa2ccbaf3862696c7e55d073ce771ba259a3581f305c8b7f7753f012511dc34");
  Credentials c{"AKIDEXAMPLE", kSuiteSecret, "", {}};
  EXPECT_EQ(AuthorizationHeader(in, c),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa2ccbaf3862696c7e55d073ce771ba259a3581f305c8b7f7753f012511dc34");
}

TEST(SigV4, QueryParametersAreSortedByName) {
  SignInput in = SuiteRequest();
  // Listed in reverse on purpose: the expected signature comes out only when Param1 is signed
  // first.
  in.query = {{"Param2", "value2"}, {"Param1", "value1"}};
  EXPECT_EQ(Signature(in, kSuiteSecret), "b97dd38854f51553d94b1634f3a27eea0d246a3b26a25dae1f90370c03acf4a2");
}

TEST(SigV4, S3GetObjectExample) {
  SignInput in;
  in.method = "GET";
  in.canonical_uri = "/test.txt";
  // "Host" and "Range" are capitalized here and must come out in lower case in the signed list.
  in.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                {"Range", "bytes=0-9"},
                {"x-amz-content-sha256", kEmptyHash},
                {"x-amz-date", "20130524T000000Z"}};
  in.payload_hash = kEmptyHash;
  in.region = "us-east-1";
  in.service = "s3";
  in.amz_date = "20130524T000000Z";
  EXPECT_EQ(SignedHeaders(in), "host;range;x-amz-content-sha256;x-amz-date");
  EXPECT_EQ(Signature(in, "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"),
            "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, HeaderValuesAreTrimmedAndFoldedAndRepeatsJoined) {
  SignInput in = SuiteRequest();
  // The first value folds to "a b c" and the second, under the same name in another case, joins it
  // as "a b c,d". The name is then signed once.
  in.headers.push_back({"My-Header1", "  a   b  c "});
  in.headers.push_back({"my-header1", "d"});
  EXPECT_NE(CanonicalRequest(in).find("\nmy-header1:a b c,d\n"), std::string::npos);
  EXPECT_EQ(SignedHeaders(in), "host;my-header1;x-amz-date");
}

TEST(SigV4, UriEncoding) {
  // With true the slash stays, as object keys need; with false it becomes %2F, as in a query
  // value.
  EXPECT_EQ(UriEncode("a b/c~d_e.f-g", true), "a%20b/c~d_e.f-g");
  EXPECT_EQ(UriEncode("a b/c+=&", false), "a%20b%2Fc%2B%3D%26");
  // One character of two UTF-8 bytes: each byte is encoded by itself, in upper case hex.
  EXPECT_EQ(UriEncode("\xc3\xa9", false), "%C3%A9");
}

TEST(SigV4, AmzDateIsUtc) {
  // The same instant as SuiteRequest's date; a conversion to local time would fail on a machine
  // set to another zone.
  auto t = std::chrono::system_clock::from_time_t(1440938160);  // 2015-08-30 12:36:00 UTC
  EXPECT_EQ(AmzDate(t), "20150830T123600Z");
}

}  // namespace
}  // namespace dorrik::aws
