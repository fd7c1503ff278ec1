// A scene's file read whole and handed to its reading, the messages that
// name where a scene goes wrong, and the geometry every part of the
// renderer asks of a scene (a path's position at a time, a move's floats).
#include "scene.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <system_error>

#include "interrupts.h"
#include "message_text.h"

namespace render {

namespace {

// A message stays one readable line whatever the scene holds: its parts
// printable, a place (a JSON pointer can be as deep as the text) and a
// problem cut in the middle when they are long.
constexpr size_t MAX_FILE_CHARACTERS = 300;
constexpr size_t MAX_WHERE_CHARACTERS = 160;
constexpr size_t MAX_PROBLEM_CHARACTERS = 600;

std::string message_of(const std::string& file, const std::string& where, const std::string& problem) {
    return file + ": " + (where.empty() ? std::string() : where + ": ") + problem;
}

} // namespace

SceneError::SceneError(std::string file, std::string where, std::string problem)
    : SceneError(Shown{}, shortened(printable(file), MAX_FILE_CHARACTERS), shortened(printable(where), MAX_WHERE_CHARACTERS),
                 shortened(printable(problem), MAX_PROBLEM_CHARACTERS)) {}

SceneError::SceneError(Shown, std::string file, std::string where, std::string problem)
    : std::runtime_error(message_of(file, where, problem)), file_(std::move(file)), where_(std::move(where)),
      problem_(std::move(problem)) {}


namespace {

std::string size_text(uint64_t bytes) {
    std::ostringstream o;
    o.precision(3);
    o << static_cast<double>(bytes) / (1024.0 * 1024.0) << " MiB";
    return o.str();
}

// What a failed system call says, as the C library words it.
std::string system_error_text(int error) { return std::generic_category().message(error); }

// A scene's text as read, and past its end the room the quick parser reads
// into.
struct SceneText {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    size_t readable = 0; // from bytes.get(): the text and the room after it
    std::string_view view() const { return {bytes.get(), size}; }
};

// The whole of a file descriptor, refused once it holds more than a scene
// may. Read with read(2) so that a failure is named as such (a closed
// standard input, a folder behind a redirection) rather than taken for an
// empty text. Read straight into one buffer: for a file, of its size and
// a byte more (the read that finds the end needs no more room), so each
// byte is copied once and each page of the buffer touched once; a pipe's
// text, or a file that grew, takes a larger one as it comes.
SceneText read_text(int fd, const std::string& label, uintmax_t expected = 0) {
    SceneText text;
    const auto make_room = [&text](size_t bytes) {
        const size_t readable = bytes + SCENE_TEXT_ROOM;
        std::unique_ptr<char[]> larger(new char[readable]);
        if (text.size > 0) std::memcpy(larger.get(), text.bytes.get(), text.size);
        text.bytes = std::move(larger);
        text.readable = readable;
    };
    constexpr size_t FIRST_PIPE_ROOM = size_t{1} << 16;
    make_room(expected > 0 ? static_cast<size_t>(std::min<uintmax_t>(expected, MAX_SCENE_BYTES)) + 1 : FIRST_PIPE_ROOM);
    for (;;) {
        size_t room = text.readable - SCENE_TEXT_ROOM - text.size;
        if (room == 0) {
            // Up to a byte past the largest scene, which tells that it is larger.
            make_room(std::min<size_t>(2 * text.size, MAX_SCENE_BYTES + 1));
            room = text.readable - SCENE_TEXT_ROOM - text.size;
        }
        const ssize_t got = ::read(fd, text.bytes.get() + text.size, room);
        if (got == 0) break;
        if (got < 0) {
            const int error = errno;
            // A signal that asks to stop ends the read; the caller says so.
            if (error == EINTR && stop_flag().load() == 0) continue;
            throw SceneError(label, "", "read error: " + system_error_text(error));
        }
        text.size += static_cast<size_t>(got);
        if (text.size > MAX_SCENE_BYTES) {
            throw SceneError(label, "", "more than " + size_text(MAX_SCENE_BYTES) + ": larger scenes are refused");
        }
    }
    // The parser reads past the end; what it finds there is defined.
    std::memset(text.bytes.get() + text.size, 0, text.readable - text.size);
    return text;
}

// The text and the document are gone once the scene is read; what the
// allocator keeps of them would only add to the render's footprint.
void give_back_memory() { ::malloc_trim(0); }

} // namespace

Scene load_scene(const std::filesystem::path& file) {
    if (file == "-") {
        // Sound files named in a scene from a pipe resolve against the
        // current folder.
        const std::string label = "standard input";
        SceneText text = read_text(STDIN_FILENO, label);
        Scene scene = parse_scene(text.view(), label, ".", Reading::quick_first, text.readable);
        text = SceneText{};
        give_back_memory();
        load_sounds(scene);
        return scene;
    }
    const std::string label = file.string();
    std::error_code ec;
    const auto st = std::filesystem::status(file, ec);
    if (ec || !std::filesystem::exists(st)) {
        throw SceneError(label, "", "no such file");
    }
    if (!std::filesystem::is_regular_file(st)) {
        throw SceneError(label, "", "not a regular file");
    }
    // Checked before anything is read: a scene's size is what its reading costs.
    const uintmax_t size = std::filesystem::file_size(file, ec);
    if (!ec && size > MAX_SCENE_BYTES) {
        throw SceneError(label, "", size_text(size) + " is more than a scene may be (" + size_text(MAX_SCENE_BYTES) + ")");
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw SceneError(label, "", "cannot be opened: " + system_error_text(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    SceneText text = read_text(fd, label, ec ? 0 : size);
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    Scene scene = parse_scene(text.view(), label, folder, Reading::quick_first, text.readable);
    text = SceneText{};
    give_back_memory();
    load_sounds(scene);
    return scene;
}

const std::vector<uint8_t>& Pcm::bytes() const {
    static const std::vector<uint8_t> none;
    return held ? *held : none;
}

// Scene values are range-checked when read, so they fit a float.
void Move::set_position(const Vec3d& p) {
    position[0] = static_cast<float>(p.x);
    position[1] = static_cast<float>(p.y);
    position[2] = static_cast<float>(p.z);
    has_position = true;
}

void Move::set_velocity(const Vec3d& v) {
    // The same product the player forms for an event's velocity.
    constexpr double per_ms = 1.0 / 1000.0;
    velocity_per_ms[0] = static_cast<float>(v.x * per_ms);
    velocity_per_ms[1] = static_cast<float>(v.y * per_ms);
    velocity_per_ms[2] = static_cast<float>(v.z * per_ms);
    has_velocity = true;
}

Vec3d path_position(const std::vector<Keyframe>& path, double t, Vec3d* velocity, std::optional<Vec3d>* face) {
    if (velocity) *velocity = Vec3d{};
    if (path.empty()) {
        if (face) face->reset();
        return Vec3d{};
    }
    if (t <= path.front().time || path.size() == 1) {
        if (face) *face = path.front().face;
        return path.front().position;
    }
    if (t >= path.back().time) {
        if (face) *face = path.back().face;
        return path.back().position;
    }
    // The segment that holds t: the last keyframe at or before it.
    const auto after = std::upper_bound(path.begin(), path.end(), t, [](double v, const Keyframe& k) { return v < k.time; });
    const Keyframe& b = *after;
    const Keyframe& a = *(after - 1);
    const double span = b.time - a.time;
    const double u = (t - a.time) / span;
    auto lerp = [u](const Vec3d& p, const Vec3d& q) {
        return Vec3d{p.x + (q.x - p.x) * u, p.y + (q.y - p.y) * u, p.z + (q.z - p.z) * u};
    };
    if (velocity) {
        *velocity = Vec3d{(b.position.x - a.position.x) / span, (b.position.y - a.position.y) / span,
                          (b.position.z - a.position.z) / span};
    }
    if (face) {
        if (a.face && b.face) *face = lerp(*a.face, *b.face);
        else face->reset();
    }
    return lerp(a.position, b.position);
}

} // namespace render
