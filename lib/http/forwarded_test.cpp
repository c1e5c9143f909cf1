/*
 * Checks how the client's address and scheme are worked out from proxy header fields. Each row of
 * Cases() gives a list of trusted proxies, a peer address and header fields; the parameterised
 * Resolve test turns them into a TrustedProxies and a Header, passes both to ResolveForwarded and
 * compares the outcome. The remaining tests take the parts on their own: which addresses a range
 * holds, which texts are refused as a range or a list entry, which peers a list trusts, and how a
 * result is carried in a context. The tests share only constants, so they can run in any order.
 */
#include "http/forwarded.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace http {
namespace {

// Turns the texts of a test into a TrustedProxies and reports a failure when one of them does not
// parse. Tests that expect a refusal call TrustedProxies::Parse themselves.
TrustedProxies Trust(std::vector<std::string> entries) {
  auto trusted = TrustedProxies::Parse(entries);
  // EXPECT and not ASSERT, because an ASSERT macro returns without a value and so does not compile
  // in a function that returns one. The streamed error text is evaluated only when the check
  // fails, so error() is not called on a good result.
  EXPECT_TRUE(trusted) << trusted.error().Text();
  // After a failed parse the test goes on with an empty list, which trusts nobody, instead of
  // dereferencing a result that holds an error.
  return trusted ? *trusted : TrustedProxies();
}

// "a, b, c" of `n` copies of `node`.
std::string Repeated(std::string_view node, std::size_t n, std::string_view separator = ", ") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // Separators go between copies only, so the list has exactly `n` elements and no empty one at
    // the end. The rows about the hop bound depend on that count. With `n` 0 the result is empty.
    if (i > 0) out += separator;
    out += node;
  }
  return out;
}

// One row of the table: the input of ResolveForwarded and the result it must give.
struct ResolveCase {
  // Becomes part of the test's name, so it must be unique among the rows and hold only letters,
  // digits and underscores.
  std::string name;
  std::vector<std::string> trusted;
  // The peer as "host:port", with an IPv6 host in brackets; empty for a peer on a Unix socket.
  std::string remote;
  // A list of pairs and not a map, because some rows repeat a field name and the order of the
  // repeated fields decides the result.
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<ForwardedClient> want;  // nullopt: the peer is not trusted
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ResolveCase. Without it a failure would print the row as raw bytes.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

// Builds an expected result. An empty scheme means that no usable scheme was given, and an empty
// address that the client's address is not known, as for a Unix peer without fields. Both differ
// from nullopt.
ForwardedClient Client(std::string address, std::string scheme = "") {
  return ForwardedClient{std::move(address), std::move(scheme)};
}

// Holds the address of kProxy, so a row that uses both starts from a trusted peer.
const std::vector<std::string> kTen = {"10.0.0.0/8"};
// Trusts Unix socket peers and no address: the same kProxy is refused under this list.
const std::vector<std::string> kUnix = {"unix"};
// Both address families and Unix peers at once, for chains whose hops are of different kinds.
const std::vector<std::string> kMixed = {"10.0.0.0/8", "2001:db8::/32", "unix"};
constexpr std::string_view kProxy = "10.0.0.2:41000";

std::vector<ResolveCase> Cases() {
  using F = std::vector<std::pair<std::string, std::string>>;
  // The rows store std::string, and a string_view does not convert to one implicitly.
  const std::string p(kProxy);
  return {
      // Whom to believe.
      {"NobodyTrusted", {}, p, F{{"X-Forwarded-For", "203.0.113.7"}}, std::nullopt},
      {"UntrustedPeer", kTen, "192.0.2.1:5000", F{{"X-Forwarded-For", "203.0.113.7"}}, std::nullopt},
      {"UntrustedPeerScheme", kTen, "192.0.2.1:5000", F{{"X-Forwarded-Proto", "https"}}, std::nullopt},
      {"UnixPeerUntrusted", kTen, "", F{{"X-Forwarded-For", "203.0.113.7"}}, std::nullopt},
      {"TcpPeerNotUnix", kUnix, p, F{{"X-Forwarded-For", "203.0.113.7"}}, std::nullopt},
      {"TrustedPeerNoFields", kTen, p, F{}, Client("10.0.0.2")},
      {"UnixPeerNoFields", kUnix, "", F{}, Client("")},
      {"UnixPeer", kUnix, "", F{{"X-Forwarded-For", "198.51.100.4"}}, Client("198.51.100.4")},
      {"Ipv6Peer", {"::1"}, "[::1]:40000", F{{"X-Forwarded-For", "203.0.113.7"}}, Client("203.0.113.7")},
      {"Ipv6PeerWithZone", {"fe80::/10"}, "[fe80::1%eth0]:40000", F{}, Client("fe80::1%eth0")},
      {"Ipv4PeerInIpv6Range", {"2001:db8::/32"}, p, F{{"X-Forwarded-For", "203.0.113.7"}}, std::nullopt},

      // X-Forwarded-For: the right-most untrusted entry.
      {"Single", kTen, p, F{{"X-Forwarded-For", "203.0.113.7"}}, Client("203.0.113.7")},
      {"SpoofedLeftMost", kTen, p, F{{"X-Forwarded-For", "1.1.1.1, 203.0.113.7"}}, Client("203.0.113.7")},
      {"SpoofedTrustedLeftMost", kTen, p, F{{"X-Forwarded-For", "10.9.9.9, 203.0.113.7"}}, Client("203.0.113.7")},
      {"TrustedHops", kTen, p, F{{"X-Forwarded-For", "1.1.1.1,203.0.113.7,10.0.0.9 , 10.0.0.8"}},
       Client("203.0.113.7")},
      {"AllTrustedLeftMost", kTen, p, F{{"X-Forwarded-For", "10.0.0.8, 10.0.0.9"}}, Client("10.0.0.8")},
      {"FieldsJoinedInOrder", kTen, p, F{{"X-Forwarded-For", "1.1.1.1, 203.0.113.7"}, {"X-Forwarded-For", "10.0.0.3"}},
       Client("203.0.113.7")},
      {"LaterFieldIsNearer", kTen, p, F{{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-For", "198.51.100.4"}},
       Client("198.51.100.4")},
      {"FieldNameAnyCase", kTen, p, F{{"x-forwarded-for", "203.0.113.7"}}, Client("203.0.113.7")},
      {"EmptyElements", kTen, p, F{{"X-Forwarded-For", " ,203.0.113.7,, 10.0.0.3 ,"}}, Client("203.0.113.7")},
      {"OnlyEmptyElements", kTen, p, F{{"X-Forwarded-For", " , ,"}}, Client("10.0.0.2")},
      {"Ipv4WithPort", kTen, p, F{{"X-Forwarded-For", "203.0.113.7:5555"}}, Client("203.0.113.7")},
      {"Ipv6Bare", kTen, p, F{{"X-Forwarded-For", "2001:db8::1"}}, Client("2001:db8::1")},
      {"Ipv6Brackets", kTen, p, F{{"X-Forwarded-For", "[2001:db8::1]"}}, Client("2001:db8::1")},
      {"Ipv6BracketsPort", kTen, p, F{{"X-Forwarded-For", "[2001:db8::1]:443"}}, Client("2001:db8::1")},
      {"Ipv4MappedIsTrustedAsIpv4", kTen, p, F{{"X-Forwarded-For", "203.0.113.7, ::ffff:10.0.0.5"}},
       Client("203.0.113.7")},
      {"MixedList", kMixed, "", F{{"X-Forwarded-For", "1.1.1.1, 203.0.113.7, [2001:db8::5]:80, 10.1.1.1"}},
       Client("203.0.113.7")},
      {"MixedListIpv6Client", kMixed, "", F{{"X-Forwarded-For", "2001:db9::7, 2001:db8::5"}}, Client("2001:db9::7")},

      // Malformed X-Forwarded-For: ignored, never trusted in part.
      {"Garbage", kTen, p, F{{"X-Forwarded-For", "garbage"}}, Client("10.0.0.2")},
      {"GarbageNearest", kTen, p, F{{"X-Forwarded-For", "203.0.113.7, garbage"}}, Client("10.0.0.2")},
      {"GarbageBeyondTheClientUnread", kTen, p, F{{"X-Forwarded-For", "garbage, 203.0.113.7"}}, Client("203.0.113.7")},
      {"GarbageBehindTrustedHop", kTen, p, F{{"X-Forwarded-For", "garbage, 10.0.0.3"}}, Client("10.0.0.2")},
      {"UnknownIsNoAddress", kTen, p, F{{"X-Forwarded-For", "unknown"}}, Client("10.0.0.2")},
      {"UnclosedBracket", kTen, p, F{{"X-Forwarded-For", "[2001:db8::1"}}, Client("10.0.0.2")},
      {"BracketedIpv4", kTen, p, F{{"X-Forwarded-For", "[203.0.113.7]"}}, Client("10.0.0.2")},
      {"PortTooLarge", kTen, p, F{{"X-Forwarded-For", "203.0.113.7:65536"}}, Client("10.0.0.2")},
      {"PortNotDigits", kTen, p, F{{"X-Forwarded-For", "203.0.113.7:http"}}, Client("10.0.0.2")},
      {"JunkAfterBracket", kTen, p, F{{"X-Forwarded-For", "[2001:db8::1]x"}}, Client("10.0.0.2")},
      {"Zone", kTen, p, F{{"X-Forwarded-For", "fe80::1%eth0"}}, Client("10.0.0.2")},
      {"Ipv4OutOfRange", kTen, p, F{{"X-Forwarded-For", "203.0.113.256"}}, Client("10.0.0.2")},
      {"NulByte", kTen, p, F{{"X-Forwarded-For", std::string("203.0.113.7\0", 12)}}, Client("10.0.0.2")},
      {"MalformedFallsBackToForwarded", kTen, p, F{{"X-Forwarded-For", "nonsense"}, {"Forwarded", "for=203.0.113.7"}},
       Client("203.0.113.7")},

      // Forwarded (RFC 7239), used without X-Forwarded-For.
      {"ForwardedFor", kTen, p, F{{"Forwarded", "for=203.0.113.7;proto=https;by=10.0.0.2"}},
       Client("203.0.113.7", "https")},
      {"ForwardedIpv6", kTen, p, F{{"Forwarded", "For=\"[2001:db8:cafe::17]:4711\""}}, Client("2001:db8:cafe::17")},
      {"ForwardedIpv6NoPort", kTen, p, F{{"Forwarded", "for=\"[2001:db8:cafe::17]\""}}, Client("2001:db8:cafe::17")},
      {"ForwardedQuotedIpv4Port", kTen, p, F{{"Forwarded", "for=\"203.0.113.7:80\""}}, Client("203.0.113.7")},
      {"ForwardedLastElement", kTen, p, F{{"Forwarded", "for=198.51.100.1, for=203.0.113.7"}}, Client("203.0.113.7")},
      {"ForwardedTrustedHop", kTen, p, F{{"Forwarded", "for=203.0.113.7;proto=https, for=10.0.0.3;proto=http"}},
       Client("203.0.113.7", "https")},
      {"ForwardedAllTrusted", kTen, p, F{{"Forwarded", "for=10.0.0.4, for=10.0.0.3"}}, Client("10.0.0.4")},
      {"ForwardedFieldsJoined", kTen, p, F{{"Forwarded", "for=198.51.100.1"}, {"Forwarded", "for=203.0.113.7"}},
       Client("203.0.113.7")},
      {"ForwardedBlanks", kTen, p, F{{"Forwarded", " for=198.51.100.1 ; proto=http ,for=203.0.113.7 ; proto=HTTPS "}},
       Client("203.0.113.7", "https")},
      {"ForwardedQuotedCommaInOtherValue", kTen, p, F{{"Forwarded", "for=203.0.113.7;by=\"a,b\\\"c\""}},
       Client("203.0.113.7")},
      {"ForwardedUnknown", kTen, p, F{{"Forwarded", "for=unknown;proto=https"}}, Client("", "https")},
      {"ForwardedObfuscated", kTen, p, F{{"Forwarded", "for=_hidden"}}, Client("_hidden")},
      {"ForwardedObfuscatedPort", kTen, p, F{{"Forwarded", "for=\"_hidden:_p1\""}}, Client("_hidden")},
      {"ForwardedWithoutFor", kTen, p, F{{"Forwarded", "for=198.51.100.1, proto=https"}}, Client("", "https")},
      {"XForwardedForWins", kTen, p, F{{"Forwarded", "for=198.51.100.1"}, {"X-Forwarded-For", "203.0.113.7"}},
       Client("203.0.113.7")},
      {"ForwardedEmpty", kTen, p, F{{"Forwarded", ""}}, Client("10.0.0.2")},
      {"ForwardedNoValue", kTen, p, F{{"Forwarded", "for="}}, Client("10.0.0.2")},
      {"ForwardedNoEquals", kTen, p, F{{"Forwarded", "for"}}, Client("10.0.0.2")},
      {"ForwardedUnterminatedQuote", kTen, p, F{{"Forwarded", "for=\"203.0.113.7"}}, Client("10.0.0.2")},
      {"ForwardedTrailingBackslash", kTen, p, F{{"Forwarded", "by=\"x\\"}}, Client("10.0.0.2")},
      {"ForwardedDuplicateFor", kTen, p, F{{"Forwarded", "for=203.0.113.7;for=198.51.100.1"}}, Client("10.0.0.2")},
      {"ForwardedEscapedFor", kTen, p, F{{"Forwarded", "for=\"\\203.0.113.7\""}}, Client("10.0.0.2")},
      {"ForwardedBareIpv6", kTen, p, F{{"Forwarded", "for=\"2001:db8::1\""}}, Client("2001:db8::1")},
      {"ForwardedGarbageNode", kTen, p, F{{"Forwarded", "for=garbage"}}, Client("10.0.0.2")},
      {"ForwardedBadObfuscated", kTen, p, F{{"Forwarded", "for=\"_a b\""}}, Client("10.0.0.2")},
      {"ForwardedJunkAfterValue", kTen, p, F{{"Forwarded", "for=203.0.113.7 x"}}, Client("10.0.0.2")},
      {"ForwardedMalformedAnywhere", kTen, p, F{{"Forwarded", "for=\"oops"}, {"Forwarded", "for=203.0.113.7"}},
       Client("10.0.0.2")},

      // The scheme.
      {"Proto", kTen, p, F{{"X-Forwarded-Proto", "https"}}, Client("10.0.0.2", "https")},
      {"ProtoAnyCase", kTen, p, F{{"X-Forwarded-Proto", " HTTPS "}}, Client("10.0.0.2", "https")},
      {"ProtoHttp", kTen, p, F{{"X-Forwarded-Proto", "http"}}, Client("10.0.0.2", "http")},
      {"ProtoUnknownScheme", kTen, p, F{{"X-Forwarded-Proto", "ftp"}}, Client("10.0.0.2")},
      {"ProtoFirstEntry", kTen, p, F{{"X-Forwarded-Proto", ", https, http"}}, Client("10.0.0.2", "https")},
      {"ProtoBeatsForwarded", kTen, p, F{{"X-Forwarded-Proto", "http"}, {"Forwarded", "for=203.0.113.7;proto=https"}},
       Client("203.0.113.7", "http")},
      {"ProtoFromForwardedWithXForwardedFor", kTen, p,
       F{{"X-Forwarded-For", "198.51.100.4"}, {"Forwarded", "for=203.0.113.7;proto=https"}},
       Client("198.51.100.4", "https")},
      {"ForwardedProtoUnknownScheme", kTen, p, F{{"Forwarded", "for=203.0.113.7;proto=gopher"}}, Client("203.0.113.7")},
      {"UnixProto", kUnix, "", F{{"X-Forwarded-Proto", "https"}}, Client("", "https")},

      // Many entries: the work stops at the client, and a chain of trusted
      // hops longer than believable is ignored.
      {"ManyUntrusted", kTen, p, F{{"X-Forwarded-For", Repeated("198.51.100.4", 100000) + ", 203.0.113.7"}},
       Client("203.0.113.7")},
      {"ManyFields", kTen, p, F(2000, std::pair<std::string, std::string>("X-Forwarded-For", "198.51.100.4")),
       Client("198.51.100.4")},
      {"TrustedHopsAtTheBound", kTen, p,
       F{{"X-Forwarded-For", "203.0.113.7, " + Repeated("10.0.0.3", kMaxForwardedHops)}}, Client("203.0.113.7")},
      {"AllTrustedAtTheBound", kTen, p, F{{"X-Forwarded-For", Repeated("10.0.0.3", kMaxForwardedHops)}},
       Client("10.0.0.3")},
      {"TrustedHopsBeyondTheBound", kTen, p,
       F{{"X-Forwarded-For", "203.0.113.7, " + Repeated("10.0.0.3", kMaxForwardedHops + 1)}}, Client("10.0.0.2")},
      {"ManyTrusted", kTen, p, F{{"X-Forwarded-For", Repeated("10.0.0.3", 100000)}}, Client("10.0.0.2")},
      {"HugeToken", kTen, p, F{{"X-Forwarded-For", std::string(1 << 20, '1')}}, Client("10.0.0.2")},
      {"ForwardedManyUntrusted", kTen, p,
       F{{"Forwarded", Repeated("for=198.51.100.4", 100000) + ", for=203.0.113.7;proto=https"}},
       Client("203.0.113.7", "https")},
      {"ForwardedTrustedHopsAtTheBound", kTen, p,
       F{{"Forwarded", "for=203.0.113.7, " + Repeated("for=10.0.0.3", kMaxForwardedHops)}}, Client("203.0.113.7")},
      {"ForwardedAllTrustedAtTheBound", kTen, p, F{{"Forwarded", Repeated("for=10.0.0.3", kMaxForwardedHops)}},
       Client("10.0.0.3")},
      {"ForwardedTrustedHopsBeyondTheBound", kTen, p,
       F{{"Forwarded", "for=203.0.113.7, " + Repeated("for=10.0.0.3", kMaxForwardedHops + 1)}}, Client("10.0.0.2")},
      {"ForwardedManyTrusted", kTen, p, F{{"Forwarded", Repeated("for=10.0.0.3", 100000)}}, Client("10.0.0.2")},
      {"ForwardedHugeQuoted", kTen, p, F{{"Forwarded", "for=\"" + std::string(1 << 20, ';')}}, Client("10.0.0.2")},
  };
}

// Needs no members: everything a run depends on is in its row, so no state passes from one row to
// the next.
class Resolve : public ::testing::TestWithParam<ResolveCase> {};

// Runs once per row of Cases().
TEST_P(Resolve, Client) {
  const ResolveCase& c = GetParam();
  Header header;
  // Add and not Set, which would replace the earlier value: FieldsJoinedInOrder needs both of its
  // X-Forwarded-For fields, in this order.
  for (const auto& [name, value] : c.fields) header.Add(name, value);
  const auto got = ResolveForwarded(Trust(c.trusted), c.remote, header);
  // Must end the test on a mismatch, because the lines below dereference both optionals. After it,
  // either both hold a value or neither does.
  ASSERT_EQ(got.has_value(), c.want.has_value());
  // Both are empty here, as the row wants for an untrusted peer, and there is nothing left to
  // compare.
  if (!got) return;
  // Address and scheme are compared apart, so that a failure shows which of the two is wrong.
  EXPECT_EQ(got->address, c.want->address);
  EXPECT_EQ(got->scheme, c.want->scheme);
}

// The lambda names each test after its row instead of its index, so a test keeps its name when
// rows are added or moved.
INSTANTIATE_TEST_SUITE_P(Cases, Resolve, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ResolveCase>& info) { return info.param.name; });

// A range with addresses it must hold and addresses it must not, mostly those just beside its
// borders.
struct PrefixCase {
  std::string text;
  std::vector<std::string> inside;
  std::vector<std::string> outside;
};

TEST(IPPrefix, Contains) {
  const PrefixCase cases[] = {
      {"10.0.0.0/8", {"10.0.0.0", "10.255.255.255", "::ffff:10.1.2.3"}, {"11.0.0.0", "9.255.255.255", "::a00:1"}},
      {"10.1.2.3/8", {"10.200.0.1"}, {"11.0.0.0"}},  // host bits ignored
      {"192.168.1.7", {"192.168.1.7"}, {"192.168.1.6", "192.168.1.8"}},
      {"172.16.0.0/12", {"172.16.0.1", "172.31.255.255"}, {"172.32.0.0", "172.15.255.255"}},
      {"0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"::1", "2001:db8::1"}},
      {"203.0.113.9/32", {"203.0.113.9"}, {"203.0.113.8"}},
      {"203.0.113.0/25", {"203.0.113.127"}, {"203.0.113.128"}},
      {"::1", {"::1"}, {"::2", "0.0.0.1"}},
      {"2001:db8::/32", {"2001:db8::1", "2001:db8:ffff:ffff::"}, {"2001:db9::", "10.0.0.1"}},
      {"2001:db8:abcd:12::/63", {"2001:db8:abcd:13::1"}, {"2001:db8:abcd:14::"}},
      {"::/0", {"::", "ffff::1"}, {"1.2.3.4"}},
      {"::ffff:10.0.0.0/104", {"10.1.2.3", "::ffff:10.9.9.9"}, {"11.0.0.0"}},
  };
  for (const PrefixCase& c : cases) {
    // Adds the range to each failure message of this round; the check that it parses would not
    // name it otherwise.
    SCOPED_TRACE(c.text);
    const auto prefix = IPPrefix::Parse(c.text);
    // Guards the dereferences below. A failure here ends the whole test, so the later rows do not
    // run.
    ASSERT_TRUE(prefix.has_value());
    // The result of ParseIP is dereferenced unchecked, so each address in the table must be one
    // that it accepts.
    for (const std::string& a : c.inside) EXPECT_TRUE(prefix->Contains(*ParseIP(a))) << a;
    for (const std::string& a : c.outside) EXPECT_FALSE(prefix->Contains(*ParseIP(a))) << a;
  }
}

TEST(IPPrefix, RefusesWhatIsNotARange) {
  for (const std::string_view text : {"",
                                      "/8",
                                      "10.0.0.0/",
                                      "10.0.0.0/33",
                                      "10.0.0.0/-1",
                                      "10.0.0.0/+8",
                                      "10.0.0.0/8/8",
                                      "10.0.0.0/ 8",
                                      " 10.0.0.0/8",
                                      "10.0.0.0/8 ",
                                      "10.0.0/8",
                                      "10.0.0.0.0",
                                      "300.0.0.0",
                                      "::/129",
                                      "::/0128",
                                      "[::1]",
                                      "::1%lo",
                                      "fe80::1%eth0/64",
                                      "localhost",
                                      "unix",
                                      "UNIX",
                                      "::ffff:10.0.0.0/95",
                                      "10.0.0.0/8,11.0.0.0/8",
                                      "1234567890123456789012345678901234567890123456789"}) {
    EXPECT_FALSE(IPPrefix::Parse(text).has_value()) << text;
  }
}

// One bad entry fails the whole list, so a typing error cannot quietly shorten it.
TEST(TrustedProxies, ParseNamesTheEntryItRefuses) {
  const std::vector<std::string> entries = {"10.0.0.0/8", "unix", "10.0.0.0/33", "bad"};
  const auto parsed = TrustedProxies::Parse(entries);
  ASSERT_FALSE(parsed);
  // The sentinel is recognised although the text also holds the entry, so callers can test for the
  // kind of error without comparing texts.
  EXPECT_TRUE(errors::Is(parsed.error(), ErrInvalidTrustedProxy));
  EXPECT_EQ(parsed.error().Text(),
            "invalid trusted proxy \"10.0.0.0/33\": want an IP address, a CIDR range or \"unix\"");
  // An empty entry is an error and is not skipped; the quotes in the message make it visible.
  const std::vector<std::string> empty_entry = {""};
  EXPECT_EQ(TrustedProxies::Parse(empty_entry).error().Text(),
            "invalid trusted proxy \"\": want an IP address, a CIDR range or \"unix\"");
}

// Asks the list about peers directly, without header fields.
TEST(TrustedProxies, Peers) {
  EXPECT_TRUE(TrustedProxies().Empty());
  // An empty list does not trust a Unix peer either; that takes the entry "unix".
  EXPECT_FALSE(TrustedProxies().TrustsPeer(""));
  // A list that holds only "unix" has no range, yet it must not count as empty.
  EXPECT_FALSE(Trust(kUnix).Empty());
  EXPECT_FALSE(Trust(kTen).Empty());
  const TrustedProxies trusted = Trust(kMixed);
  EXPECT_TRUE(trusted.TrustsPeer(""));
  EXPECT_TRUE(trusted.TrustsPeer("10.2.3.4:1"));
  EXPECT_TRUE(trusted.TrustsPeer("[2001:db8::1]:1"));
  // The zone is left out of the comparison with the range, though a zone is refused in a range
  // itself.
  EXPECT_TRUE(trusted.TrustsPeer("[2001:db8::1%eth0]:1"));
  EXPECT_FALSE(trusted.TrustsPeer("192.0.2.1:1"));
  // Differs from the trusted 2001:db8::/32 in the last of its 32 bits.
  EXPECT_FALSE(trusted.TrustsPeer("[2001:db9::1]:1"));
  // Shapes a server never makes are not trusted.
  EXPECT_FALSE(trusted.TrustsPeer("10.2.3.4"));
  // The address lies in a trusted range, but the missing bracket and port make the peer
  // unreadable.
  EXPECT_FALSE(trusted.TrustsPeer("[2001:db8::1"));
  EXPECT_FALSE(trusted.TrustsPeer("garbage:1"));
}

// A result is attached by deriving a new context and read back through a pointer, which is null
// when no context in use carries one.
TEST(ForwardedClient, TravelsInTheContext) {
  const context::Context root = context::Context::Background();
  EXPECT_EQ(ForwardedClientOf(root), nullptr);
  const context::Context child = WithForwardedClient(root, Client("203.0.113.7", "https"));
  // Ends the test on null, because the next line dereferences the pointer.
  ASSERT_NE(ForwardedClientOf(child), nullptr);
  EXPECT_EQ(*ForwardedClientOf(child), Client("203.0.113.7", "https"));
  // Asked again after the child was made: deriving it must leave the parent as it was.
  EXPECT_EQ(ForwardedClientOf(root), nullptr);
}

}  // namespace
}  // namespace http
