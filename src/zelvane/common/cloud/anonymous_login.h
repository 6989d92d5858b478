// What the cloud login page does on "Next": make the anonymous login, attach log upload if wanted, start it.
// Threads: called on the GUI thread (the login page's "Next"); the login itself runs on the authenticator's worker.
#pragma once

#include <memory>
#include <string>

#include "zelvane/common/cloud/cloud_settings.h"

namespace zelvane {

class AnonAwsAuthenticator;

// A new authenticator named `name` whose login is under way; with `enable_alpha_logs` the log-upload sink is
// attached to every named logger first.
std::shared_ptr<AnonAwsAuthenticator> start_anonymous_login(const std::string &name, bool enable_alpha_logs,
                                                            const CloudSettings &settings = {});

} // namespace zelvane
