// HTTP backend entries: reading, writing and their base address.
#include "zelvane/common/config/http_backend_config.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "support/yaml_text.h"

namespace zelvane {
namespace {

// Only enable, port, host and ssl are given, so check_data_hash comes out true and timeout_ms
// 30000. The name is built from host and port: "tiles.example.org" with 8080 gives
// "tiles.example.org:8080".
TEST(HttpBackendConfig, OptionalKeysTakeTheirDefaultsAndTheNameIsHostColonPort) {
    // The ssl block is written out in full with empty values, because a node without a required
    // key throws, as the next test shows.
    const YAML::Node node = YAML::Load("{enable: true, port: 8080, host: tiles.example.org,"
                                       " ssl: {enable: false, cacert: '', cert: '', key: ''}}");
    const HttpBackendConfig entry = HttpBackendConfig::from_yaml(node);
    EXPECT_TRUE(entry.enable);
    EXPECT_EQ(entry.port, 8080);
    EXPECT_EQ(entry.name, "tiles.example.org:8080");
    EXPECT_TRUE(entry.check_data_hash);
    EXPECT_EQ(entry.timeout_ms, 30000);

    // Every optional key here gets a value other than its default. That shows the defaults above
    // come from the keys being absent, not from fixed values.
    const YAML::Node explicit_values = YAML::Load("{enable: false, port: 1, host: h, check_data_hash: false,"
                                                  " timeout_ms: 5, ssl: {enable: true, cacert: c, cert: d, key: k}}");
    const HttpBackendConfig other = HttpBackendConfig::from_yaml(explicit_values);
    EXPECT_FALSE(other.check_data_hash);
    EXPECT_EQ(other.timeout_ms, 5);
    EXPECT_EQ(other.ssl_key, "k");
}

// Two kinds of failure: a node with no host or ssl, and enable set to a word that is not a
// boolean. Both surface as YAML::Exception, the base of yaml-cpp's errors.
TEST(HttpBackendConfig, MissingRequiredKeyOrBadValueThrows) {
    EXPECT_THROW(HttpBackendConfig::from_yaml(YAML::Load("{enable: true, port: 80}")), YAML::Exception);
    EXPECT_THROW(HttpBackendConfig::from_yaml(YAML::Load("{enable: maybe, port: 80, host: h,"
                                                         " ssl: {enable: false, cacert: a, cert: b, key: c}}")),
                 YAML::Exception);
}

TEST(HttpBackendConfig, WritesItsKeysInFileOrderAndReadsBackTheSameEntry) {
    // The first argument is the TLS switch: it sets ssl.enable here and picks https in url()
    // below. The next ones are host, port, cacert, check_data_hash and timeout_ms. cert and key
    // are left empty, so they print as quoted empty strings.
    const HttpBackendConfig entry(true, "example.org", 8443, "ca.pem", false, 1500);
    EXPECT_EQ(test::yaml_text(entry.to_yaml()), "enable: true\n"
                                                "port: 8443\n"
                                                "host: example.org\n"
                                                "ssl:\n"
                                                "  enable: true\n"
                                                "  cacert: ca.pem\n"
                                                "  cert: \"\"\n"
                                                "  key: \"\"\n"
                                                "check_data_hash: false\n"
                                                "timeout_ms: 1500");
    // This is a round trip through text: reading back must give an entry equal to the written one.
    // The name is rebuilt from host and port on reading.
    const HttpBackendConfig back = HttpBackendConfig::from_yaml(YAML::Load(test::yaml_text(entry.to_yaml())));
    EXPECT_EQ(back, entry);
    EXPECT_EQ(back.name, "example.org:8443");
}

TEST(HttpBackendConfig, UrlLeavesOutTheSchemesDefaultPort) {
    struct Case {
        bool tls;
        int port;
        const char *url;
    };
    // The port is dropped only when it is the default of the chosen scheme: 443 with TLS, 80
    // without. 80 under https and 443 under http stay in the address.
    const Case cases[] = {
        {true, 443, "https://host.example"},       {true, 80, "https://host.example:80"},
        {false, 80, "http://host.example"},        {false, 443, "http://host.example:443"},
        {false, 8080, "http://host.example:8080"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(HttpBackendConfig(c.tls, "host.example", c.port, "", true, 30000).url(), c.url);
    }
}

} // namespace
} // namespace zelvane
