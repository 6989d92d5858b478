// Where raw files come from and how patiently they are fetched: deployment values with the public defaults.
#pragma once

#include <chrono>
#include <string>

namespace zelvane {

struct DownloadSettings {
    // Host-name suffix of the archive's own raw-data servers. Their files are fetched head first (the first 10000
    // bytes, then the rest); tests point it at a loopback name.
    std::string archive_host_suffix = ".ssl.berkeley.edu";

    // The storage object (in the catalogue bucket) that must hold exactly `switch_value` for downloads to run.
    std::string switch_object = "ALLOW_BTL_DOWNLOADS";
    std::string switch_value = "zvallow1";

    // Targets of the two links at the end of the message for an HTTP error.
    std::string community_link = "https://zelvane.org/community";
    std::string archive_search_link = "http://seti.berkeley.edu/opendata";

    // A file of trusted certificate authorities for https transfers; empty uses the system's store. Peers are
    // always verified.
    std::string ca_file;

    long connect_timeout_s = 20;
    // A transfer slower than this many bytes per second for `low_speed_time_s` is given up.
    long low_speed_limit = 1024;
    long low_speed_time_s = 30;

    // How long one wait of a pass on its transfers lasts; a stop takes effect within it.
    std::chrono::milliseconds poll_interval{500};
    // How often the heartbeat asks the switch and the throttle again.
    std::chrono::milliseconds heartbeat_period{60000};
};

} // namespace zelvane
