// The files of one run, opened, written and given their places together.
#include "run_outputs.h"

#include <tuple>

namespace render {

// Takes one run's audio and plot from chosen formats to files in place. The formats picked here go
// to the constructor, which opens a writer per named output and hooks the decode and headphone
// writers to the chain, so their samples arrive through callbacks while the stereo is written by
// whoever holds its writer. After the last sample, finish() must come before commit(), since it
// completes the audio and draws the plot. An empty name leaves its output unset, and the later
// steps skip it.
std::optional<OutputFormats> choose_formats(const OutputNames& names, int decode_channels, int32_t rate,
                                            uint64_t frames, std::string& error) {
    OutputFormats formats;
    // The tuples hold pointers, so a choice lands directly in `formats`; an output without a name
    // keeps its default entry there.
    for (const auto& [path, chosen, channels] :
         {std::tuple{&names.stereo, &formats.stereo, 2}, std::tuple{&names.decode, &formats.decode, decode_channels},
          std::tuple{&names.headphones, &formats.ears, 2}}) {
        if (path->empty()) continue;
        std::string why;
        const std::optional<AudioFormat> f = choose_format(*path, names.format, names.sample, channels, rate, frames, why);
        if (!f) {
            // The first output that fails ends the loop, so `error` speaks of one path only.
            error = *path + ": " + why;
            return std::nullopt;
        }
        if (!names.format.empty() && *path != STDOUT_PATH) {
            // --format over a name whose extension says otherwise would give
            // a file that lies about what it holds.
            std::string ignored;
            // Chosen again with no format given, so that the name alone decides. A name that
            // yields no format contradicts nothing, and its reason is dropped.
            const std::optional<AudioFormat> named = choose_format(*path, "", names.sample, channels, rate, frames, ignored);
            if (named && named->container != f->container) {
                error = *path + ": --format " + names.format + " contradicts its extension";
                return std::nullopt;
            }
        }
        *chosen = *f;
    }
    return formats;
}

RunOutputs::RunOutputs(const OutputNames& names, const OutputFormats& formats, DecodeChain& chain, int32_t rate,
                       uint64_t frames, const OutputFile::Notice& notice)
    : names_(names) {
    bool streaming = false; // one output written in place is live
    // Grants streaming once, in the order of the calls below: with decode and headphones both
    // written in place and no such stereo, the decode gets true and the headphones false.
    const auto live = [&streaming](const std::string& path) {
        if (!written_in_place(path) || streaming) return false;
        streaming = true;
        return true;
    };
    if (!names.stereo.empty()) stereo_.emplace(names.stereo, formats.stereo, 2, rate, frames, live(names.stereo), notice);
    if (!names.decode.empty()) {
        decode_.emplace(names.decode, formats.decode, chain.decode_channels(), rate, frames, live(names.decode), notice);
        if (decode_->takes_floats()) {
            // The sink captures `this`, so the object must stay at its address for as long as the
            // chain may call it.
            chain.on_decode_samples([this](const float* d, size_t n) { decode_->write(d, n); });
        } else {
            chain.on_decode([this](const int16_t* d, size_t n) { decode_->write(d, n); });
        }
    }
    if (!names.headphones.empty()) {
        ears_.emplace(names.headphones, formats.ears, 2, rate, frames, live(names.headphones), notice);
        if (ears_->takes_floats()) {
            chain.on_headphones_samples([this](const float* d, size_t n) { ears_->write(d, n); });
        } else {
            chain.on_headphones([this](const int16_t* d, size_t n) { ears_->write(d, n); });
        }
    }
    // Drawn at the end: spooled when written in place.
    if (!names.plot.empty()) plot_ = std::make_unique<OutputFile>(names.plot, false, notice);
}

bool RunOutputs::chain_takes_floats() const {
    return (decode_ && decode_->takes_floats()) || (ears_ && ears_->takes_floats());
}

void RunOutputs::finish(const std::function<std::string()>& svg,
                        std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [writer, what] : {std::pair{&stereo_, "stereo"}, std::pair{&decode_, "decode"},
                                       std::pair{&ears_, "headphones"}}) {
        if (!*writer) continue;
        (*writer)->finish();
        // Listed only after its finish() returns, so a throw leaves just the completed outputs in
        // `files`.
        files.emplace_back(what, (*writer)->path());
    }
    if (plot_) {
        plot_->write(svg());
        files.emplace_back("plot", names_.plot);
    }
}

void RunOutputs::commit() {
    // Null stands for an output that was not asked for.
    commit_outputs({stereo_ ? &stereo_->file() : nullptr, decode_ ? &decode_->file() : nullptr,
                    ears_ ? &ears_->file() : nullptr, plot_.get()});
}

std::vector<std::string> RunOutputs::clip_warnings(const DecodeChain& chain) const {
    // A file finer than 16 bits clips (or not) on its own scale.
    const uint64_t decode = !decode_ ? 0 : decode_->takes_floats() ? decode_->clipped() : chain.decode_clipped();
    // A 16-bit writer receives samples already converted, so the count comes from the chain.
    const uint64_t ears = !ears_ ? 0 : ears_->takes_floats() ? ears_->clipped() : chain.headphones_clipped();
    std::vector<std::string> warnings;
    for (const auto& [count, what] : {std::pair{decode, "decode"}, std::pair{ears, "headphone render"}}) {
        if (count > 0) {
            warnings.push_back(std::to_string(count) + " samples of the " + what + " went beyond full scale and were clipped");
        }
    }
    return warnings;
}

} // namespace render
