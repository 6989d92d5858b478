// YAML trees as text, for comparing what the configuration writes.
#pragma once

#include <string>

namespace YAML {
class Node;
}

namespace zelvane::test {

// The text yaml-cpp writes for `node`.
std::string yaml_text(const YAML::Node &node);

} // namespace zelvane::test
