// The Engine's built-in user guide.
#include "zelvane/server/app/engine_guide.h"

namespace zelvane {

// The function returns a view of a static constexpr literal. The view stays valid for the whole
// program, and calling it allocates nothing.
std::string_view engine_guide_text() {
    static constexpr std::string_view text = R"md(
# Quick Start
1. Click an object in the list on the left.
2. Ctrl + Click a blue box (one raw file) on the time x frequency plot. Change the settings above the plot if you
   like, then click Start.
3. Come back after a couple of hours: the collection is in the "public" folder of your data directory, ready for
   Zelvane Explorer.

# Zelvane Engine
Zelvane Engine makes spectrogram collections from the raw voltage recordings of the Breakthrough Listen (BTL) Open
Data Archive (ODA). Processing is heavy in computation and storage: plan on about an hour per raw file, and on many
gigabytes of disk. Every stage writes checkpoints, so a stopped job resumes where it stopped when you start it again.

## ODA Targets
Targets are celestial objects of interest: stars, planets, galaxies and spacecraft. Only baseband (raw voltage) data
of the Green Bank Telescope is used. The details of the catalogue were gathered from the archive's web site.

## Configuration
Open Tools > View/Edit Configuration.

* Language: English only, for now.
* Viewports: experimental; leave them off.
* Dark mode: switch between the dark and the light colours.
* Font size: raise it on displays larger than 1920x1080, then restart the program.
* Memory limit: percent used, percent free, GB used or GB free. Independently of it, no stage uses more than 80% of
  the available memory.
* Raw data processing by default: whether new jobs also write the raw IQ files.
* Local backends: the data directories. Each holds a "downloads" folder (raw files), a "prep" folder (work in
  progress and checkpoints) and a "public" folder (finished collections). Avoid network drives and slow USB drives.

## Creating Collections
Pick an object in the list on the left. Its raw files appear on the time x frequency plot and in the table below it;
Ctrl+Click a box on the plot (or use "Add" in the table) to add a file to the next collection. Files of one
collection must touch in time or frequency. Above the plot are three panels: the configuration of the next job, the
system info, and the status of the current job.

### Configuration Options
The options of the next job. A running job keeps the options it was started with.

#### Frequency Resolution
Sets the length of the transform window (transforms overlap by 50%), and so the frequency and time resolution of the
spectrogram. Choose it near the bandwidth of the signals you look for.

#### Download Only
Downloads the raw files without processing them. Downloads can be stopped and restarted.

#### Enable Raw Data processing
Also writes the IQ files (.iqm and .iqs) that audio and other raw-data work in Zelvane Explorer need. They take much
more storage.

#### Swap I/Q Input
For recordings whose I and Q samples were written swapped (each channel's spectrum appears mirrored).

#### Invert Channel Order
For recordings whose 64 receiver channels were written in reverse order.

#### Limit Number of FFTs
For debugging or a quick look: use a small non-zero value together with a coarse frequency resolution. 0 sets no
limit.

#### Force Clean
Restarts processing from scratch. Downloaded files stay.

### System Info
The estimated collection size is green when it fits on the drive and red when it does not. It is the peak size
during processing and does not take the FFT limit into account.

### Status
The directories of the job, the collection ID (an MD5 of the values that define the job), the download figures, the
MD5 check of every file, and each stage with its progress and times. The icons: a ring for not started, a dash for
idle, a spinner for running, a trophy for complete, a pause for stopped, and red icons for failures, refused
downloads and low disk space.

#### Abort
Stop a running job with "Abort": "Request Stop" stops it at its next check, "Force Exit" ends the program at once,
and closing the program stops it too. A job started again resumes from its last checkpoint. Files that a power loss
or a crash left damaged send it back to the last stage they hold, and its status says so; when no stage is left to go
back to, it stops naming the damaged file, and a run with Force Clean builds the collection afresh.

### Power Considerations
Keep the computer from sleeping or slowing down during long jobs.

#### for Windows
Choose the "High performance" power plan and set sleep to "Never" while jobs run.

#### for Ubuntu
In Settings > Power, set "Automatic Suspend" off and the power mode to "Performance"; on a laptop, keep the lid open
or set the lid action to do nothing.
)md";
    // The raw literal with the "md" delimiter lets the text hold quotes, parentheses and
    // backslashes unescaped. It begins with a newline, since the text starts right after the
    // opening delimiter.
    return text;
}

} // namespace zelvane
