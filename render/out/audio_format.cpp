// The containers and sample formats, chosen from an extension, --format and
// --sample-format.
#include "audio_format.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <limits>

#include <sndfile.h>

namespace render {

// The size of one sample of one channel as PCM or float; the AIFF limit in choose_format() is
// worked from it.
uint32_t sample_bytes(SampleFormat s) { return s == SampleFormat::s16 ? 2u : s == SampleFormat::s24 ? 3u : 4u; }

namespace {

// One row holds all that choose_format() needs to know of a container. An unused second extension
// is null and must be skipped when comparing.
struct ContainerRow {
    Container container;
    const char* name;
    const char* extensions[2];
    const char* label; // as messages name it
    bool s16, s24, f32;
};

// Names and extensions are in lower case because lower() is applied to what they are compared
// with. For Ogg Vorbis and Opus the three flags only mean that the setting is accepted, as
// libsndfile_format() ignores it for them. WAV stays first, being what row() falls back on.
constexpr std::array<ContainerRow, 8> CONTAINERS{{
    {Container::wav, "wav", {".wav", nullptr}, "WAV", true, true, true},
    {Container::rf64, "rf64", {".rf64", nullptr}, "RF64", true, true, true},
    {Container::w64, "w64", {".w64", nullptr}, "Wave64", true, true, true},
    {Container::flac, "flac", {".flac", nullptr}, "FLAC", true, true, false},
    {Container::ogg, "ogg", {".ogg", ".oga"}, "Ogg Vorbis", true, true, true},
    {Container::opus, "opus", {".opus", nullptr}, "Ogg Opus", true, true, true},
    {Container::aiff, "aiff", {".aiff", ".aif"}, "AIFF", true, true, true},
    {Container::caf, "caf", {".caf", nullptr}, "CAF", true, true, true},
}};

const ContainerRow& row(Container c) {
    for (const ContainerRow& r : CONTAINERS) {
        if (r.container == c) return r;
    }
    return CONTAINERS[0];
}

std::string lower(std::string text) {
    // The lambda takes an unsigned char because tolower() is undefined for negative values, which
    // a plain char may hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return text;
}

// AIFF's sizes are 32-bit, like a plain WAV's; the others carry 64-bit
// sizes or none.
constexpr uint64_t AIFF_MAX_SAMPLE_BYTES = 0xFFFFFFFFull - 65536;

} // namespace

const char* sample_format_name(SampleFormat s) {
    // Without a default label, a compiler can warn when a new format is not handled here.
    switch (s) {
    case SampleFormat::s24: return "s24";
    case SampleFormat::f32: return "f32";
    case SampleFormat::s16: break;
    }
    return "s16";
}

// Case does not matter, so "FLAC" is found, but extensions are not names: "aif" gives nothing
// while "aiff" does.
std::optional<Container> container_named(const std::string& name) {
    const std::string wanted = lower(name);
    for (const ContainerRow& r : CONTAINERS) {
        if (wanted == r.name) return r.container;
    }
    return std::nullopt;
}

// Unlike container names, these must match exactly: "S24" gives nothing.
std::optional<SampleFormat> sample_format_named(const std::string& name) {
    for (SampleFormat s : {SampleFormat::s16, SampleFormat::s24, SampleFormat::f32}) {
        if (name == sample_format_name(s)) return s;
    }
    return std::nullopt;
}

std::string container_names() {
    std::string names;
    for (const ContainerRow& r : CONTAINERS) names += (names.empty() ? "" : ", ") + std::string(r.name);
    return names;
}

// choose_format() leaves these two out of the check by libsndfile.
bool wav_family(Container c) { return c == Container::wav || c == Container::rf64; }
bool lossy(Container c) { return c == Container::ogg || c == Container::opus; }

// Settles the container first, then tests the sample format, the length and the rate against it,
// cheapest first. `error` is written only when nothing is returned.
std::optional<AudioFormat> choose_format(const std::string& path, const std::string& format, SampleFormat sample,
                                         int channels, int32_t rate, uint64_t frames, std::string& error) {
    AudioFormat chosen;
    chosen.sample = sample;
    // An explicit format wins over the extension: "out.flac" with "wav" makes a WAV file.
    if (!format.empty()) {
        const std::optional<Container> c = container_named(format);
        if (!c) {
            error = "--format " + format + " is not one the renderer writes (" + container_names() + ")";
            return std::nullopt;
        }
        chosen.container = *c;
    } else if (path != "-") {
        // A name without an extension (/dev/null, a FIFO, "out") is a WAV,
        // as standard output is.
        const std::string extension = lower(std::filesystem::path(path).extension().string());
        // An empty extension counts as found and leaves the container at its default.
        bool found = extension.empty();
        for (const ContainerRow& r : CONTAINERS) {
            for (const char* e : r.extensions) {
                if (e && extension == e) {
                    chosen.container = r.container;
                    found = true;
                }
            }
        }
        if (!found) {
            error = "the extension " + extension +
                    " is not one the renderer knows: name the file .wav, .rf64, .w64, .flac, .ogg, .opus, .aiff or "
                    ".caf, or give --format (" + container_names() + ")";
            return std::nullopt;
        }
    }
    const ContainerRow& r = row(chosen.container);
    // The message below can name s16 and s24 outright because FLAC, which lacks f32, is the only
    // row with a flag off. Another such row would need its own words.
    const bool holds = sample == SampleFormat::s16 ? r.s16 : sample == SampleFormat::s24 ? r.s24 : r.f32;
    if (!holds) {
        error = std::string(r.label) + " cannot hold --sample-format " + sample_format_name(sample) +
                " (it takes s16 or s24)";
        return std::nullopt;
    }
    // Dividing the limit avoids a product of frames and bytes that could overflow. Stereo s16
    // takes 4 bytes a frame, so 4294901759 / 4 allows 1073725439 frames, a little over 6 hours at
    // 48000 Hz.
    if (chosen.container == Container::aiff &&
        frames > AIFF_MAX_SAMPLE_BYTES / (static_cast<uint64_t>(channels) * sample_bytes(sample))) {
        error = "too long for AIFF, whose sizes are 32-bit: use .caf, .w64, .rf64 or .flac";
        return std::nullopt;
    }
    if (!wav_family(chosen.container)) {
        // libsndfile's own verdict on the rate and the channels, so that
        // nothing is rendered for a file it would refuse at the end.
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = libsndfile_format(chosen);
        // Tested before the general check so that the message can list the rates Opus takes and
        // suggest one.
        if (chosen.container == Container::opus &&
            rate != 8000 && rate != 12000 && rate != 16000 && rate != 24000 && rate != 48000) {
            error = "Opus holds only 8000, 12000, 16000, 24000 or 48000 Hz, and this render is at " +
                    std::to_string(rate) + " Hz (give --rate 48000)";
            return std::nullopt;
        }
        // The check needs the rate, the channels and the format all filled in, since it judges
        // them together.
        if (!sf_format_check(&info)) {
            error = std::string(r.label) + " cannot hold " + std::to_string(channels) + " channels at " +
                    std::to_string(rate) + " Hz in " + sample_format_name(sample);
            return std::nullopt;
        }
    }
    return chosen;
}

// The container and the sample encoding are separate bits of one number, joined with |.
// choose_format() checks the very value built here, so a change to this mapping also changes what
// it accepts.
int libsndfile_format(const AudioFormat& f) {
    const int sub = f.sample == SampleFormat::s24 ? SF_FORMAT_PCM_24
                    : f.sample == SampleFormat::f32 ? SF_FORMAT_FLOAT
                                                     : SF_FORMAT_PCM_16;
    switch (f.container) {
    case Container::flac: return SF_FORMAT_FLAC | sub;
    // Vorbis and Opus are themselves the encoding within Ogg, so they take the place of `sub`.
    case Container::ogg: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case Container::opus: return SF_FORMAT_OGG | SF_FORMAT_OPUS;
    case Container::aiff: return SF_FORMAT_AIFF | sub;
    case Container::caf: return SF_FORMAT_CAF | sub;
    case Container::w64: return SF_FORMAT_W64 | sub;
    case Container::rf64: return SF_FORMAT_RF64 | sub;
    case Container::wav: break;
    }
    return SF_FORMAT_WAV | sub;
}

} // namespace render
