// The two built-in processors: their identities and the channel copy with its refusals.
#include "zelvane/client/frontend/iq_proc_sinks/natural_audio_proc.h"
#include "zelvane/client/frontend/iq_proc_sinks/noop_file_proc.h"

#include "zelvane/common/base/loggers.h"

#include <gtest/gtest.h>

#include <memory>

namespace zelvane {
namespace {

using namespace zelvane_plugins;

// Every test calls this first, so a test that runs alone still finds the loggers. The
// function-local static runs the registration lambda only once per process, however many tests
// call it. Both names are appended before create_loggers builds the loggers.
void ensure_loggers() {
    static const bool made = [] {
        append_logger_name("NaturalAudioProc");
        append_logger_name("NoopFileProc");
        create_loggers();
        return true;
    }();
    (void)made;
}

// Sample i is base + i in the real part and -base in the imaginary part, so samples(3, 1) is
// {1-1j, 2-1j, 3-1j}. Different bases give channels that cannot be mistaken for each other in a
// comparison.
IQSamples samples(size_t n, float base) {
    IQSamples s(n);
    for (size_t i = 0; i < n; ++i) {
        s[i] = {base + static_cast<float>(i), -base};
    }
    return s;
}

// Runs a proc through its own kind and gives back the output's channels.
std::string run(IQProcIface &proc, const ExtractedIQ &in, std::vector<IQSamples> &channels) {
    // The output passed matches the proc's own sink type: audio goes to AudioOutput and anything
    // else to FileOutput, so the call reaches the overload that does the work. The output starts
    // with the caller's channels, so a refusal can be checked for leaving them alone.
    if (proc.get_sink_type() == audio) {
        AudioOutput out{channels};
        const std::string error = proc.process(in, out);
        // The channels are copied back whatever the result, so the caller sees what the proc left
        // in the output on success and on refusal alike.
        channels = out.channels;
        return error;
    }
    FileOutput out{channels};
    const std::string error = proc.process(in, out);
    channels = out.channels;
    return error;
}

TEST(BuiltinIQProcTest, NamesDescriptionsAndKinds) {
    ensure_loggers();
    NaturalAudioProc natural;
    NoopFileProc noop;
    EXPECT_STREQ("com.zelvane.iq_proc.natural_audio", natural.get_name());
    EXPECT_STREQ("Natural Audio.\nEquivalent to Single Sideband Amplitude Modulation (SSB AM).",
                 natural.get_description());
    EXPECT_EQ(audio, natural.get_sink_type());
    EXPECT_TRUE(natural.has_settings());
    EXPECT_STREQ("com.zelvane.iq_proc.noop_file", noop.get_name());
    EXPECT_STREQ("Send IQ directly to file", noop.get_description());
    EXPECT_EQ(file, noop.get_sink_type());
    EXPECT_FALSE(noop.has_settings());
    EXPECT_TRUE(natural.get_extra_fields().empty());
    EXPECT_FALSE(natural.dirty);
    EXPECT_FALSE(noop.dirty);
}

TEST(BuiltinIQProcTest, BadInputIsRefusedWithItsTextAndTheOutputKeepsItsContent) {
    ensure_loggers();
    // Three channels are already too many, while the next test copies two. Two empty channels pass
    // the count check and are refused for having no samples.
    struct Case {
        std::vector<IQSamples> channels;
        const char *error;
    } cases[] = {
        {{}, "No channels in input"},
        {{samples(3, 0), samples(3, 1), samples(3, 2)}, "Too many channels in input"},
        {{IQSamples{}, IQSamples{}}, "No samples in input"},
    };
    // Both procs are driven through the interface, so the checks go through the same virtual
    // process calls the program uses.
    std::vector<std::unique_ptr<IQProcIface>> procs;
    procs.push_back(std::make_unique<NaturalAudioProc>());
    procs.push_back(std::make_unique<NoopFileProc>());
    for (auto &proc : procs) {
        for (const auto &c : cases) {
            ExtractedIQ in;
            in.channels = c.channels;
            // The output starts with one channel of samples(2, 9), which no case's input holds.
            // Finding it unchanged and alone afterwards shows that the refusal wrote nothing.
            std::vector<IQSamples> kept{samples(2, 9)};
            EXPECT_EQ(c.error, run(*proc, in, kept)) << proc->get_name();
            ASSERT_EQ(1u, kept.size());
            EXPECT_EQ(samples(2, 9), kept[0]);
        }
    }
}

TEST(BuiltinIQProcTest, ChannelsAreCopiedUnchangedAndUnequalLengthsAreRefused) {
    ensure_loggers();
    NaturalAudioProc natural;
    NoopFileProc noop;
    for (IQProcIface *proc : std::initializer_list<IQProcIface *>{&natural, &noop}) {
        ExtractedIQ in;
        in.channels = {samples(5, 1)};
        // There are two channels of nine samples beforehand and one of five afterwards, so a
        // successful copy replaces the output's channels rather than merging with them.
        std::vector<IQSamples> out{samples(9, 0), samples(9, 0)};
        EXPECT_EQ("", run(*proc, in, out));
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(samples(5, 1), out[0]);

        in.channels = {samples(4, 1), samples(4, 2)};
        EXPECT_EQ("", run(*proc, in, out));
        ASSERT_EQ(2u, out.size());
        EXPECT_EQ(samples(4, 2), out[1]);

        // Unlike the refusals in the test above, this one leaves the output changed: out[0] holds
        // the new input's first channel, samples(4, 3), and no longer samples(4, 1).
        in.channels = {samples(4, 3), samples(5, 2)};
        EXPECT_EQ("Channels have different number of samples", run(*proc, in, out));
        EXPECT_EQ(samples(4, 3), out[0]);
    }
}

// A proc answers "not implemented" for every output kind but its own, including the call with no
// output at all, and the output it was handed stays empty.
TEST(BuiltinIQProcTest, EveryOtherKindIsNotImplemented) {
    ensure_loggers();
    NaturalAudioProc natural;
    NoopFileProc noop;
    ExtractedIQ in;
    in.channels = {samples(4, 1)};
    FileOutput file_out;
    AudioOutput audio_out;
    Plot2DFloatOutput plot_float;
    Plot2DDoubleOutput plot_double;
    PlotMat32FC1Output plot_mat;
    // Each proc is given the other one's kind here: natural audio gets a file output and noop file
    // gets an audio output.
    EXPECT_EQ("not implemented", natural.process(in, file_out));
    EXPECT_EQ("not implemented", noop.process(in, audio_out));
    for (IQProcIface *proc : std::initializer_list<IQProcIface *>{&natural, &noop}) {
        EXPECT_EQ("not implemented", proc->process(in, plot_float));
        EXPECT_EQ("not implemented", proc->process(in, plot_double));
        EXPECT_EQ("not implemented", proc->process(in, plot_mat));
        EXPECT_EQ("not implemented", proc->process(in));
    }
    EXPECT_TRUE(file_out.channels.empty());
    EXPECT_TRUE(audio_out.channels.empty());
}

} // namespace
} // namespace zelvane
