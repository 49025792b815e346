/*
 * Tests for turning a query value into a normalised URL to fetch, for the reason a parsed URL
 * cannot be fetched, for hiding passwords in messages, and for the allowed-origin check. Parsing
 * lower-cases the scheme, removes dot segments including percent-encoded ones, and escapes bytes a
 * URL cannot carry. Control bytes and bad escapes are refused with ErrBadImageURL.
 */
#include "sources/remote_url.h"

#include <string>

#include <gtest/gtest.h>

namespace tessarind::sources {
namespace {

using operations::ErrBadImageURL;
using namespace std::string_literals;

// On a parse failure the case is marked failed and an empty URL is returned, so the remaining
// cases still run.
boost::urls::url mustParse(std::string_view text) {
  auto u = parseImageURL(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : boost::urls::url();
}

// %2e in either case counts as a dot, alone or beside a literal one, but %2f is no slash, and
// names such as "..." or "..b" are ordinary. ".." never climbs above the root, and it removes an
// empty segment too. A path without a leading slash is returned unchanged.
TEST(RemoteURLTest, RemoveDotSegments) {
  static constexpr struct {
    std::string_view in, want;
  } kCases[] = {
      {"", ""},
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/a/b/c/./../../g", "/a/g"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/..", "/"},
      {"/a/.", "/a/"},
      {"/a/b/..", "/a/"},
      {"/a//../b", "/a/b"},
      {"/a/", "/a/"},
      {"/img/%2e%2e/p.jpg", "/p.jpg"},
      {"/img/%2E%2E/p.jpg", "/p.jpg"},
      {"/img/.%2e/p.jpg", "/p.jpg"},
      {"/img/%2e/p.jpg", "/img/p.jpg"},
      {"/img/%2e%2e", "/"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/a/%2e%2f/b", "/a/%2e%2f/b"},
      {"/a/%2ex", "/a/%2ex"},
      {"a/../b", "a/../b"},
  };
  for (const auto& c : kCases) EXPECT_EQ(removeDotSegments(c.in), c.want) << c.in;
}

// What is parsed is what is fetched: the scheme lower-cased, the dot segments
// gone, the characters a URL cannot carry escaped; query and fragment kept.
TEST(RemoteURLTest, ParseImageURLNormalises) {
  static constexpr struct {
    std::string_view in, want;
  } kCases[] = {
      {"http://h/img/../private.jpg", "http://h/private.jpg"},
      {"http://h/img/%2e%2e/private.jpg", "http://h/private.jpg"},
      {"http://h/img/%2E./x", "http://h/x"},
      {"HTTPS://h/a.jpg", "https://h/a.jpg"},
      {"http://h/a b.jpg", "http://h/a%20b.jpg"},
      {"http://h/\xc3\xa9.jpg?q=\"x\"", "http://h/%C3%A9.jpg?q=%22x%22"},
      {"http://h/a.jpg?x=/../y#f", "http://h/a.jpg?x=/../y#f"},
      {"http://[::1]:8080/a.jpg", "http://[::1]:8080/a.jpg"},
      // Relative references and other schemes parse: the HTTP client refuses them.
      {"/a.jpg", "/a.jpg"},
      {"a.jpg", "a.jpg"},
      {"ftp://h/a.jpg", "ftp://h/a.jpg"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {"javascript:alert(1)", "javascript:alert(1)"},
  };
  for (const auto& c : kCases) EXPECT_EQ(mustParse(c.in).buffer(), c.want) << c.in;
}

// NUL, CR LF, a trailing LF, DEL, malformed percent escapes, an unclosed IPv6 literal and a
// non-numeric port are each refused with ErrBadImageURL.
TEST(RemoteURLTest, ParseImageURLRefuses) {
  const std::string kCases[] = {
      "http://h/a\0b.jpg"s, "http://h/a.jpg\r\nX-Injected: 1",
      "http://h/a.jpg\n",   "http://h/\x7f",
      "http://h/%zz.jpg",   "http://h/%2",
      "http://[::1/a.jpg",  "http://h:x/a.jpg",
  };
  for (const auto& text : kCases) {
    const auto u = parseImageURL(text);
    ASSERT_FALSE(u) << text;
    ASSERT_NE(u.error().error(), nullptr);
    EXPECT_EQ(*u.error().error(), ErrBadImageURL()) << text;
  }
}

TEST(RemoteURLTest, ParseURLReadsTheFirstDecodedValue) {
  Request r;
  r.rawQuery = "width=3&url=http%3A%2F%2Fh%2Fimg%2F%252e%252e%2Fp.jpg&url=http://other/";
  const auto u = parseURL(r);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->buffer(), "http://h/p.jpg");

  // Decoding turns %0d%0a into CR LF, which parsing refuses.
  r.rawQuery = "url=http://h/%0d%0aX:1";
  ASSERT_FALSE(parseURL(r));
}

// An empty reason: the client sends the request.
TEST(RemoteURLTest, UnfetchableReason) {
  // Relative references have an empty scheme, and the scheme is shown lower-cased. A host is
  // required even with user information. Port 0 and ports above 65535 are refused, while leading
  // zeros and an empty port pass. An IPvFuture literal is unsupported.
  static const struct {
    std::string in, want;
  } kCases[] = {
      {"", "unsupported protocol scheme \"\""},
      {"/a.jpg", "unsupported protocol scheme \"\""},
      {"//h/a.jpg", "unsupported protocol scheme \"\""},
      {"ftp://h/a.jpg", "unsupported protocol scheme \"ftp\""},
      {"FILE:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"data:image/png;base64,AAAA", "unsupported protocol scheme \"data\""},
      {"javascript:alert(1)", "unsupported protocol scheme \"javascript\""},
      {"http:///a.jpg", "no Host in request URL"},
      {"http:a.jpg", "no Host in request URL"},
      {"https://user:pw@/a.jpg", "no Host in request URL"},
      {"http://h:0/a.jpg", "invalid port \"0\""},
      {"http://h:70000/a.jpg", "invalid port \"70000\""},
      {"http://h:000080/a.jpg", ""},
      {"http://[v1.x]/a.jpg", "unsupported host"},
      {"http://h/a.jpg", ""},
      {"http://h:/a.jpg", ""},
      {"https://h:65535", ""},
      {"http://user:pw@h/a.jpg", ""},
      {"http://[::1]:8080/a.jpg", ""},
      {"http://127.0.0.1/a.jpg", ""},
      {"http://h/" + std::string(100 * 1024, 'a'), ""},
  };
  for (const auto& c : kCases) {
    const auto reason = unfetchableReason(mustParse(c.in));
    EXPECT_EQ(reason.value_or(""), c.want) << c.in.substr(0, 40);
  }
}

TEST(RemoteURLTest, PasswordsAreRedacted) {
  // Both redactedURL and clientError put xxxxx in place of the password, whatever its length.
  // clientError also writes the method with only its first letter upper-case.
  const auto u = mustParse("http://user:s3cret@h:81/a.jpg?q=1");
  EXPECT_EQ(redactedURL(u), "http://user:xxxxx@h:81/a.jpg?q=1");
  EXPECT_EQ(clientError("HEAD", u, "connection refused"),
            "Head \"http://user:xxxxx@h:81/a.jpg?q=1\": connection refused");
  EXPECT_EQ(clientError("GET", u, "timeout"), "Get \"http://user:xxxxx@h:81/a.jpg?q=1\": timeout");
  EXPECT_EQ(u.buffer(), "http://user:s3cret@h:81/a.jpg?q=1");  // what is fetched keeps it
  // A user with no password is left alone, while an empty user with a password is still redacted.
  EXPECT_EQ(redactedURL(mustParse("http://user@h/a.jpg")), "http://user@h/a.jpg");
  EXPECT_EQ(redactedURL(mustParse("http://:pw@h/a.jpg")), "http://:xxxxx@h/a.jpg");
  EXPECT_EQ(redactedURL(mustParse("http://h/a.jpg")), "http://h/a.jpg");
}

TEST(RemoteURLTest, OriginsCheckHostPortAndTheNormalisedPath) {
  // Origins of scheme, host and path prefix. The scheme is not compared. The host is compared as
  // exact text, port included, and "*." covers the domain and its subdomains only without a port.
  // A path prefix is checked against the normalised path.
  const std::vector<Origin> origins = {
      {"http", "a.com", "/img/"}, {"", "*.b.com", ""}, {"https", "c.com:8080", ""}, {"", "*", ""}};
  static constexpr struct {
    std::string_view url;
    bool refused;
  } kCases[] = {
      {"http://a.com/img/x.jpg", false},
      {"ftp://user:pw@a.com/img/x.jpg?q#f", false},  // scheme, user, query, fragment play no part
      {"http://a.com:8080/img/x.jpg", true},         // the host text differs
      {"http://A.com/img/x.jpg", true},
      {"http://a.com/img", true},
      {"http://a.com/other.jpg", true},
      {"http://a.com/img/../private.jpg", true},
      {"http://a.com/img/%2e%2e/private.jpg", true},
      {"http://a.com/img/.%2E/private.jpg", true},
      {"http://a.com/img/%2E%2E/img/x.jpg", false},
      {"http://a.com/img/sub/../x.jpg", false},
      {"http://a.com/img/..%2Fprivate.jpg", true},  // a server may decode %2F before resolving ".."
      {"http://a.com/img/..%5Cprivate.jpg", true},
      {"http://a.com/img/..%2F..%2Fimg/x.jpg", false},  // /img/x.jpg either way
      {"http://a.com/x/..%2F/img/a.jpg", true},         // below /x/ unless %2F is decoded
      {"http://a.com/img/a%2Fb.jpg", false},
      {"http://b.com/x.jpg", false},
      {"http://x.b.com/x.jpg", false},
      {"http://x.y.b.com:99/x.jpg", true},  // the port is part of the host
      {"http://xb.com/x.jpg", true},
      {"http://b.com.evil/x.jpg", true},
      {"http://c.com:8080/any", false},
      {"http://c.com/any", true},
      {"http://x/any", true},  // "*" is no wildcard
  };
  // Encoded slashes or backslashes after ".." are refused unless the path stays under the prefix
  // whether or not the server decodes them.
  for (const auto& c : kCases)
    EXPECT_EQ(shouldRestrictOrigin(mustParse(c.url), origins), c.refused) << c.url;
  // An empty origin list restricts nothing.
  EXPECT_FALSE(shouldRestrictOrigin(mustParse("http://anything:1/x"), {}));
}

TEST(RemoteURLTest, OriginRefusalsNameHostAndDecodedPath) {
  // The message drops the user, password and query, and shows host, port and the path normalised
  // and percent-decoded.
  const auto u = mustParse("http://user:pw@a.com:8080/img/a%20b/../c%20d.jpg?q=1");
  const auto refused = originNotAllowed(u);
  EXPECT_EQ(refused.error(), nullptr);  // a plain error
  EXPECT_EQ(refused.message(), "not allowed remote URL origin: a.com:8080/img/c d.jpg");
  EXPECT_EQ(redirectNotAllowed(u),
            "not allowed remote URL origin of the redirect: a.com:8080/img/c d.jpg");
}

}  // namespace
}  // namespace tessarind::sources
