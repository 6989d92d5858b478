// The Explorer's built-in user guide.
#include "zelvane/client/app/explorer_guide.h"

namespace zelvane {

// Returns a view of a static constexpr raw literal, so the text lives for the whole program and
// the view never dangles. The "md" delimiter lets the Markdown hold quotes and parentheses freely.
// The literal opens with a newline, so the text starts with an empty line before "# Quick Start".
// Level-1 headings split the guide into Quick Start, Explorer, Backends and Spectral Portals.
// Deeper levels run down to "####" for the two raw data processors. In the shown text, '#' appears
// only at the start of heading lines.
std::string_view explorer_guide_text() {
    // Several facts stated here are kept by code elsewhere and must change with it. The time-out
    // range of 1 to 3600 seconds matches HTTP_TIMEOUT_MIN_S and HTTP_TIMEOUT_MAX_S. The default
    // ports 80 and 443 match the HTTP page's help text. The "Check Data Hashes" checkbox is drawn
    // by both add-backend pages. The list of collections-table columns follows the CollectionCells
    // order. Editing a heading changes the section names the help window shows. Adding a '#'
    // inside a body line would add a heading that is not meant to be one.
    static constexpr std::string_view text = R"md(
# Quick Start
1. Open the "Zelvane Public" tab in the list of backends on the left (add it first with Tools > View/Edit
   Configuration > Add Backend if it is not there).
2. Click a collection in the table of collections. A spectral portal opens on the right.
3. Drag in the spectrum to look around, and use the Tag tool to draw a box around anything interesting. Label the
   box in the Candidate Tags window and accept it.

# Zelvane Explorer
Zelvane Explorer opens spectrogram collections: very large, zoomable pictures of radio spectra over time, made from
the raw voltage recordings of radio telescopes by Zelvane Engine. The Explorer fetches only the tiles needed for what
you look at, at the best zoom level for your screen, so even collections of many terabytes open in a moment.

Collections come from backends. A backend is a place that offers collections: a folder on this computer (a local
backend), a web server that serves such a folder (an HTTP backend), or the public cloud backend "Zelvane Public",
which also stores the tags that you accept. People who run HTTP servers with collections announce them on the
community channel of the project at https://zelvane.example.org/community; add their servers as HTTP backends.

# Backends
The tables of local and HTTP backends are in the configuration window (Tools > View/Edit Configuration). Each row
shows whether the backend can be used. The trash button removes a backend from the configuration; for a local backend
you may also delete its data files. The button "Add Backend" below the tables opens the add-backend wizard: first
choose the type of backend, then fill in its details and press Next.

## Zelvane Public
Choose the type "Zelvane Public". The login method is "Anonymous": you get a random identity, nothing about you is
asked. With "Enable alpha logs" on, the last lines of the program's log are sent to the makers when an error happens;
this helps us fix problems during the alpha phase. The public backend always checks data hashes. It is needed to
accept tags, and to check the data of local and HTTP backends against the central records.

## Local
A local backend is a data directory on this computer, usually the one Zelvane Engine writes into. By default that is
the folder engine_data in the program's share directory. A data directory holds three folders: "downloads" (the raw
files the Engine fetched), "prep" (work in progress of the Engine) and "public" (finished collections, which the
Explorer lists). Give the backend a name and choose its directory; Browse opens a folder picker.

With "Check Data Hashes" on, every file and tile is checked against its digest before it is used, and each collection
is checked against the central record of the public backend. This costs a little time and guards against damaged or
altered data. Without the public backend (offline, or not signed in) such a backend lists nothing and its tab says
so: sign in to "Zelvane Public", or turn "Hash Checks" off for it in the configuration's table of local backends.

## HTTP
An HTTP backend is a web server that serves the "public" folder of a data directory. Choose HTTP or HTTPS and give
the host (a domain name or an IP address) and the port. Leave the port empty for the default port (80 for HTTP, 443
for HTTPS); the default port is then left out of the address. For HTTPS you may give the full path of a CA
certificate file when the server's certificate is not signed by an authority your system knows; leave it empty to use
the system's certificates. "Check Data Hashes" works as for local backends. The time-out (1 to 3600 seconds) is the
longest wait for an answer of the server. A new HTTP backend is enabled at once; the Status button in the table
switches it off (at once and for the next start) or on again. A backend switched off with "Disable" after its list
could not be loaded shows "Disabled" in the configuration too, where its Status button switches it on again.

## List of Active Backends
The left column shows a tab per backend. The icons of a tab tell the kind of backend (folder, server or cloud),
whether its connection is secure, and whether it checks data hashes. A tab holds the table of collections: object,
centre frequency, bandwidth, date, time, duration, whether audio is available, and the resolution in time and
frequency. Below it, the tags of the backend's collections are listed with their thumbnails. Click a collection to
open it, or a tag to open its collection at the tag's region.

# Spectral Portals
Each opened collection gets a portal: a tab in the right column. Clicking the same collection again shows it whole.
Close a portal with the cross of its tab.

## Plots
The large plot is the spectrogram: Stokes I power in dB, time along one axis and frequency along the other (the
direction is chosen in the configuration). The plot beside it is the power spectral density of what is in view:
the average power at each frequency.

## Controls and Layers
The knobs above the plots set the bandwidth, centre frequency, duration, centre time and the range of power shown.
The mouse has four tools: zoom in (drag a box), zoom out (click), pan (drag) and tag (drag a box around a signal).
Three layers can be switched on and off: the axes, the accepted tags and the candidate tags.

## Candidate Tags
A box drawn with the tag tool becomes a candidate tag. The Candidate Tags window lists them: give each a primary and a
secondary label and a description, adjust its box if needed, and accept it. Accepted tags are rendered to a picture,
uploaded through the public backend and shown in the tag table. When a collection has raw data, a candidate tag's
region can be processed further.

### Raw Data Processors

#### Natural Audio
The raw samples of the tag's region are resampled and shifted into the audible range (see the configuration), then
played. The audio analysis window shows the sound's own spectrogram while it plays, and can export it as a WebM film.

#### No-op to File
The raw samples of the region are written to files as they are: SigMF (a data file and a description file) or plain
complex 32-bit floats (cf32). Choose the directory, the pattern of the file names and the byte order (little or big
endian).
)md";
    // Callers may keep the returned view indefinitely, because it points at static storage and not
    // at a temporary.
    return text;
}

} // namespace zelvane
