// Collection ids and UUID texts: making them, and checking the ones that come from outside.
// Functions of their arguments only (new ids come from the system's random source through libuuid): any thread may
// call them.
#pragma once

#include <string>
#include <string_view>

namespace zelvane {

// A new random UUID, 36 lowercase characters in groups 8-4-4-4-12.
std::string new_uuid_text();

// Exactly 36 characters in the lowercase 8-4-4-4-12 form.
bool is_uuid_text(std::string_view text);

// Exactly 32 lowercase hexadecimal digits: a collection basename.
bool is_collection_id(std::string_view text);

} // namespace zelvane
