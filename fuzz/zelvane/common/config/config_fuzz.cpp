// The configuration file from any text: YAML parsing, the comparison with the schema and the typed record.
#include <yaml-cpp/yaml.h>

#include <string>

#include "support/fuzz_support.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/config/config_struct.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zelvane::fuzz::quiet_loggers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const YAML::Node schema = YAML::Load(zelvane::config_schema_text());
    try {
        YAML::Node root = YAML::Load(std::string(reinterpret_cast<const char *>(data), size));
        std::string errors;
        zelvane::compare_schema(root, schema, "", errors);
        if (errors.empty())
            zelvane::ConfigStruct::from_yaml(root);
    } catch (const std::exception &) {
        // Refused text is the expected outcome for most inputs.
    }
    return 0;
}
