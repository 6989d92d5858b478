// Starting the anonymous cloud login.
#include "zelvane/common/cloud/anonymous_login.h"

#include <yaml-cpp/yaml.h>

#include "zelvane/common/cloud/alpha_sink.h"
#include "zelvane/common/cloud/anon_aws_authenticator.h"

namespace zelvane {

// The sink is attached before the login starts, so the worker's log lines already reach it. The
// sink holds the login only weakly, so the returned pointer is what keeps it alive.
std::shared_ptr<AnonAwsAuthenticator> start_anonymous_login(const std::string &name, bool enable_alpha_logs,
                                                            const CloudSettings &settings) {
    const AnonAwsCredentials credentials("anonymous");
    auto authenticator = std::make_shared<AnonAwsAuthenticator>(name, settings);
    if (enable_alpha_logs) {
        add_alpha_sink(authenticator);
    }
    // This login ignores the backend node, so an empty one is passed.
    authenticator->login(credentials, YAML::Node());
    return authenticator;
}

} // namespace zelvane
