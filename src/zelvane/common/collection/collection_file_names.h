// Names of every file of a collection, all built from its basename (32 lowercase hex digits).
// Functions of their arguments only: any thread may call them; `make_zlt_path` also creates the tag folder.
#pragma once

#include <cstdint>
#include <string>

namespace zelvane {

struct Tag;

// Every builder refuses a basename or tag uuid of the wrong shape (std::invalid_argument), so text that came from a
// file or a server never walks out of its folder. Apart from make_zlt_path none touches the file system.

// directory [/ "fragmented"] / "{basename}.zlm"
std::string get_zlm_path(const std::string &directory, const std::string &basename, bool fragmented);
// directory [/ "fragmented"] / "{basename}-{n}.zls"
std::string get_zls_path(const std::string &directory, const std::string &basename, uint64_t n, bool fragmented);
// directory [/ "fragmented"] / "{basename}.iqm"
std::string get_iqm_path(const std::string &directory, const std::string &basename, bool fragmented);
// directory [/ "fragmented"] / "{basename}-{n}.iqs"
std::string get_iqs_path(const std::string &directory, const std::string &basename, uint64_t n, bool fragmented);
// directory / "{basename}.uuid"
std::string get_uuid_path(const std::string &directory, const std::string &basename);
// directory / "{basename}.zlc"
std::string get_zlc_path(const std::string &directory, const std::string &basename);
// directory / collect_id / "{tag.uuid}.zlt"
std::string get_zlt_path(const std::string &directory, const std::string &collect_id, const Tag &tag);
// As get_zlt_path, after creating the tag folder and its missing parents (std::filesystem::filesystem_error).
std::string make_zlt_path(const std::string &directory, const std::string &collect_id, const Tag &tag);

} // namespace zelvane
