// The tunnel record: the text it is kept in across daemon restarts, and
// what a stored text may not say.

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanel_nuvrel/tunnel_record.hpp"

namespace orvanel_nuvrel {
namespace {

using netlink::IpVersion;
using netlink::PolicyRule;
using Shape = RecordedRule::Shape;

constexpr std::uint32_t mark = 51820;

struct RoundTrip {
  const char* name;
  TunnelRecord record;
  std::string text;
};

TunnelRecord full_tunnel() {
  TunnelRecord record;
  record.name = "wg-full";
  record.created_at = 1798000000;
  record.fwmark = mark;
  record.rules = {{IpVersion::IPv4, 32765, Shape::Steering},
                  {IpVersion::IPv4, 32764, Shape::MainTable},
                  {IpVersion::IPv6, 32765, Shape::Steering},
                  {IpVersion::IPv6, 32764, Shape::MainTable}};
  record.dns_set = true;
  return record;
}

TunnelRecord userspace_with_resolved() {
  TunnelRecord record;
  record.name = "wg.user-1";
  record.backend = BackendKind::Userspace;
  record.created_at = 0;
  record.dns_set = true;
  record.dns_provider = DnsProvider::Resolved;
  record.child = RecordedChild{4242, 18446744073709551615ull};
  return record;
}

class TunnelRecordText : public testing::TestWithParam<RoundTrip> {};

// The exact text is what a daemon of this version leaves for the next one;
// parsing it gives the record back, field for field.
TEST_P(TunnelRecordText, WritesTheTextAndReadsItBack) {
  const RoundTrip& trip = GetParam();
  EXPECT_EQ(trip.record.serialize(), trip.text);
  const auto parsed = TunnelRecord::parse(trip.text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, trip.record);
}

INSTANTIATE_TEST_SUITE_P(
    Records, TunnelRecordText,
    testing::Values(RoundTrip{"SplitTunnelWithoutDns",
                              [] {
                                TunnelRecord record;
                                record.name = "wg0";
                                record.created_at = 1700000000;
                                return record;
                              }(),
                              "version=1\nname=wg0\nbackend=kernel\ncreated=1700000000\nfwmark=0\ndns=0\n"},
                    RoundTrip{"FullTunnelBothFamiliesWithResolvconf", full_tunnel(),
                              "version=1\nname=wg-full\nbackend=kernel\ncreated=1798000000\nfwmark=51820\ndns=1\n"
                              "dns_provider=resolvconf\nrule=4 32765 steering\nrule=4 32764 main\n"
                              "rule=6 32765 steering\nrule=6 32764 main\n"},
                    RoundTrip{"FullTunnelWithItsNftablesTables",
                              [] {
                                TunnelRecord record = full_tunnel();
                                record.dns_set = false;
                                record.guard_tables = {IpVersion::IPv6, IpVersion::IPv4};
                                return record;
                              }(),
                              "version=1\nname=wg-full\nbackend=kernel\ncreated=1798000000\nfwmark=51820\ndns=0\n"
                              "rule=4 32765 steering\nrule=4 32764 main\nrule=6 32765 steering\nrule=6 32764 main\n"
                              "nft_table=6\nnft_table=4\n"},
                    RoundTrip{"UserspaceChildWithResolved", userspace_with_resolved(),
                              "version=1\nname=wg.user-1\nbackend=userspace\ncreated=0\nfwmark=0\ndns=1\n"
                              "dns_provider=systemd-resolved\nchild=4242 18446744073709551615\n"}),
    [](const testing::TestParamInfo<RoundTrip>& trip) { return trip.param.name; });

// A record written before the provider was kept, with DNS set, means
// resolvconf; a provider line does not depend on where it stands.
TEST(TunnelRecordParse, OlderRecordWithoutProviderMeansResolvconf) {
  const auto parsed = TunnelRecord::parse("name=wg0\ndns=1\nversion=1\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_TRUE(parsed->dns_set);
  EXPECT_EQ(parsed->dns_provider, DnsProvider::Resolvconf);
  EXPECT_EQ(parsed->backend, BackendKind::Kernel);
}

// A provider without DNS set names nothing: the record reads (and writes
// back) as one without DNS.
TEST(TunnelRecordParse, ProviderWithoutDnsIsNotKept) {
  const auto parsed = TunnelRecord::parse("version=1\nname=wg0\ndns=0\ndns_provider=systemd-resolved\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, TunnelRecord::parse(parsed->serialize()));
}

struct Refusal {
  const char* name;
  std::string text;
  std::string error;
};

class TunnelRecordRefusal : public testing::TestWithParam<Refusal> {};

// A record is read back by a root daemon that acts on it: anything it does
// not fully understand is refused with what was wrong, never half-taken.
TEST_P(TunnelRecordRefusal, RefusesWithTheReason) {
  const auto parsed = TunnelRecord::parse(GetParam().text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), GetParam().error);
}

const std::string head = "version=1\nname=wg0\n";

INSTANTIATE_TEST_SUITE_P(
    Texts, TunnelRecordRefusal,
    testing::Values(Refusal{"Empty", "", "no version or name"}, Refusal{"NoName", "version=1\n", "no version or name"},
                    Refusal{"NoVersion", "name=wg0\n", "no version or name"},
                    Refusal{"OtherVersion", "version=2\nname=wg0\n", "unknown version 2"},
                    Refusal{"Unterminated", head + "dns=0", "unterminated last line"},
                    Refusal{"NoEquals", head + "dns\n", "line without '='"},
                    Refusal{"UnknownKey", head + "table=7\n", "unknown key table"},
                    Refusal{"NameWithSlash", "version=1\nname=../etc\n", "bad name"},
                    Refusal{"NameTooLong", "version=1\nname=abcdefghijklmnop\n", "bad name"},
                    Refusal{"Backend", head + "backend=go\n", "bad backend go"},
                    Refusal{"CreatedNotANumber", head + "created=12x\n", "bad creation time"},
                    Refusal{"FwmarkTooLarge", head + "fwmark=4294967296\n", "bad fwmark"},
                    Refusal{"FwmarkNegative", head + "fwmark=-1\n", "bad fwmark"},
                    Refusal{"DnsFlag", head + "dns=yes\n", "bad dns flag"},
                    Refusal{"DnsProvider", head + "dns_provider=dnsmasq\n", "bad dns provider dnsmasq"},
                    Refusal{"RuleFamily", head + "rule=5 32765 steering\n", "bad rule family 5"},
                    Refusal{"RulePriority", head + "rule=4 -3 steering\n", "bad rule priority -3"},
                    Refusal{"RuleShape", head + "rule=4 32765 blackhole\n", "bad rule shape blackhole"},
                    Refusal{"RuleExtraWord", head + "rule=4 32765 main x\n", "bad rule 4 32765 main x"},
                    Refusal{"RuleMissingWord", head + "rule=4 32765\n", "bad rule 4 32765"},
                    Refusal{"NftTableFamily", head + "nft_table=ip\n", "bad nft_table family ip"},
                    Refusal{"NftTableEmpty", head + "nft_table=\n", "bad nft_table family "},
                    Refusal{"NftTableTwice", head + "nft_table=4\nnft_table=4\n", "nft_table family 4 twice"},
                    Refusal{"ChildPidZero", head + "child=0 17\n", "bad child 0 17"},
                    Refusal{"ChildNoStart", head + "child=4242\n", "bad child 4242"},
                    Refusal{"ChildNegativePid", head + "child=-4 17\n", "bad child -4 17"}),
    [](const testing::TestParamInfo<Refusal>& refusal) { return refusal.param.name; });

}  // namespace
}  // namespace orvanel_nuvrel
