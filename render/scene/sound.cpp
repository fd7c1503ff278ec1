// Every source's sound loaded before a render: files read once however
// many sources play them, synthesized sounds made whole or reserved to be
// made as they play, and the settings that depend on a sound's length checked.
#include "sound.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <new>
#include <sstream>

#include <sys/stat.h>

#include "sound_file.h"
#include "streamed_sound.h"
#include "synthesis.h"

namespace render {

uint32_t byte_offset(const Pcm& pcm, double seconds) {
    const double frame = std::round(seconds * pcm.rate);
    if (!(frame > 0.0)) return 0; // NaN too
    const double max_frame = static_cast<double>(pcm.frames());
    return static_cast<uint32_t>(std::clamp(frame, 0.0, max_frame)) * static_cast<uint32_t>(pcm.bytes_per_sample());
}

namespace {

std::string seconds_text(double s) {
    std::ostringstream o;
    o.precision(6);
    o << s << " s";
    return o.str();
}

// Offsets and loops must lie inside the sound, which is known only now.
void check_against_sound(const Settings& s, const Pcm& pcm, const std::string& label, const std::string& where) {
    const double length = static_cast<double>(pcm.frames()) / pcm.rate;
    if (s.offset && byte_offset(pcm, *s.offset) >= pcm.size()) {
        throw SceneError(label, where + "/offset",
                         "offset " + seconds_text(*s.offset) + " lies at or beyond the end of the sound (" +
                             seconds_text(length) + ")");
    }
    if (s.loop_block) {
        if (byte_offset(pcm, s.loop_block->start) >= pcm.size()) {
            throw SceneError(label, where + "/loop_block/start",
                             "the loop starts at or beyond the end of the sound (" + seconds_text(length) + ")");
        }
        if (s.loop_block->end && std::round(*s.loop_block->end * pcm.rate) > static_cast<double>(pcm.frames())) {
            throw SceneError(label, where + "/loop_block/end",
                             "the loop ends beyond the end of the sound (" + seconds_text(length) + ")");
        }
        if (s.loop_block->end && byte_offset(pcm, *s.loop_block->end) <= byte_offset(pcm, s.loop_block->start)) {
            throw SceneError(label, where + "/loop_block", "the loop holds no whole sample");
        }
    }
}

} // namespace

namespace {

std::string megabytes(double bytes) {
    std::ostringstream o;
    o.precision(3);
    if (bytes >= 1e9) {
        o << bytes / 1e9 << " GB";
    } else {
        o << bytes / 1e6 << " MB";
    }
    return o.str();
}

// What a synthesized sound holds in memory, in bytes.
double synthesized_bytes(const SoundRecipe& r) {
    return std::max(1.0, std::round(r.duration * r.rate)) * (r.width / 8);
}

// A synthesized sound longer than `held_whole_up_to` bytes is made as it
// plays; one whose address space cannot be reserved is made whole instead.
Pcm synthesize_or_stream(const SoundRecipe& recipe, size_t held_whole_up_to) {
    const size_t frames = synthesized_frames(recipe);
    const size_t bytes = frames * static_cast<size_t>(recipe.width / 8);
    if (bytes > held_whole_up_to) {
        try {
            Pcm pcm;
            pcm.rate = recipe.rate;
            pcm.width = recipe.width;
            pcm.streamed = std::make_shared<StreamedSound>(recipe, frames);
            pcm.streamed_bytes = bytes;
            return pcm;
        } catch (const std::bad_alloc&) {
        }
    }
    return synthesize(recipe);
}

// A sound file as it is read: the file itself and how.
struct FileKey {
    dev_t device;
    ino_t inode;
    bool downmix;
    friend auto operator<=>(const FileKey&, const FileKey&) = default;
};

} // namespace

void load_sounds(Scene& scene, size_t held_whole_up_to) {
    // The module plays a sound from one block of memory. Files are held
    // whole, and so are short synthesized sounds; long ones only reserve
    // their length and are made as they play. When a sound does not fit,
    // the message says which and what they need together, not the render's
    // length, which costs none.
    double synthesized = 0.0;
    for (const Source& source : scene.sources) {
        if (source.sound.kind != SoundRecipe::Kind::file) synthesized += synthesized_bytes(source.sound);
    }
    // The sources that play one file (by its identity, however its path is
    // written) with the same options share one reading of it.
    std::map<FileKey, Pcm> files;
    for (Source& source : scene.sources) {
        try {
            if (source.sound.kind == SoundRecipe::Kind::file) {
                struct stat st{};
                const bool known = ::stat(source.sound.path.c_str(), &st) == 0;
                const FileKey key{known ? st.st_dev : dev_t{}, known ? st.st_ino : ino_t{}, source.sound.downmix};
                const auto read = known ? files.find(key) : files.end();
                if (read != files.end()) {
                    source.pcm = read->second;
                } else {
                    source.pcm = read_sound_file(source.sound, scene.label);
                    if (known) files.emplace(key, source.pcm);
                }
            } else {
                source.pcm = synthesize_or_stream(source.sound, held_whole_up_to);
            }
        } catch (const std::bad_alloc&) {
            const SoundRecipe& r = source.sound;
            if (r.kind == SoundRecipe::Kind::file) {
                throw SceneError(scene.label, r.where + "/path",
                                 "not enough memory to hold sound file " + r.path.string());
            }
            std::ostringstream what;
            what << "not enough memory for this sound: " << megabytes(synthesized_bytes(r)) << " (" << r.duration
                 << " s at " << r.rate << " Hz, " << r.width << "-bit; the scene's synthesized sounds need "
                 << megabytes(synthesized) << " together)";
            // A long one failed to reserve its length before it failed whole.
            if (synthesized_bytes(r) > static_cast<double>(held_whole_up_to)) {
                what << "; a sound this long is made as it plays, but its whole length must fit in the address "
                        "space (see ulimit -v)";
            }
            what << "; give it a shorter \"duration\" or a lower \"rate\"";
            throw SceneError(scene.label, r.where, what.str());
        }
        check_against_sound(source.initial, source.pcm, scene.label, source.where);
        for (const Event& e : source.events) {
            check_against_sound(e.settings, source.pcm, scene.label, e.where);
        }
    }
}

} // namespace render
