// YAML trees as text, for comparing what the configuration writes.
#include "support/yaml_text.h"

#include <yaml-cpp/yaml.h>

#include <sstream>

namespace zelvane::test {

std::string yaml_text(const YAML::Node &node) {
    std::ostringstream out;
    out << node;
    return out.str();
}

} // namespace zelvane::test
