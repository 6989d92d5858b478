// Fixed keys, for emulators and deployments with long-lived keys.
// Threads: the keys never change after construction, so any thread may call `get_credentials`, several at once.
#pragma once

#include <utility>

#include "zelvane/common/cloud/credentials_provider.h"

namespace zelvane {

class StaticCredentialsProvider : public CredentialsProvider {
public:
    explicit StaticCredentialsProvider(AwsCredentials credentials) : credentials_(std::move(credentials)) {}
    CloudOutcome<AwsCredentials> get_credentials() override { return credentials_; }

private:
    AwsCredentials credentials_;
};

} // namespace zelvane
