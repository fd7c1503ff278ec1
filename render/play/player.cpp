// The session that plays a scene through the module on the software host,
// offline or live.
#include "player.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <numbers>
#include <span>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <softhost/softhost.h>

#include "provider_info.h"
#include "sound.h"
#include "streamed_sound.h"
#include "z3d_surround.h"

namespace render {

namespace {

// The module's entries, found by name in its registered interfaces, as a
// host reaches them. Their types come from the public header, so the two
// cannot drift apart.
struct Module {
    decltype(&Z3D_startup) startup;
    decltype(&Z3D_shutdown) shutdown;
    decltype(&Z3D_activate) activate;
    decltype(&Z3D_allocate_3D_sample_handle) allocate;
    decltype(&Z3D_release_3D_sample_handle) release;
    decltype(&Z3D_start_3D_sample) start;
    decltype(&Z3D_stop_3D_sample) stop;
    decltype(&Z3D_resume_3D_sample) resume;
    decltype(&Z3D_end_3D_sample) end;
    decltype(&Z3D_set_3D_sample_data) set_data;
    decltype(&Z3D_set_3D_sample_volume) set_volume;
    decltype(&Z3D_set_3D_sample_playback_rate) set_rate;
    decltype(&Z3D_set_3D_sample_offset) set_offset;
    decltype(&Z3D_set_3D_sample_loop_count) set_loop_count;
    decltype(&Z3D_set_3D_sample_loop_block) set_loop_block;
    decltype(&Z3D_3D_sample_status) status;
    decltype(&Z3D_3D_sample_volume) volume;
    decltype(&Z3D_3D_sample_playback_rate) rate;
    decltype(&Z3D_3D_sample_offset) offset;
    decltype(&Z3D_3D_sample_loop_count) loop_count;
    decltype(&Z3D_set_3D_sample_distances) set_distances;
    decltype(&Z3D_3D_sample_distances) distances;
    decltype(&Z3D_active_3D_sample_count) active_count;
    decltype(&Z3D_3D_open_listener) open_listener;
    decltype(&Z3D_3D_close_listener) close_listener;
    decltype(&Z3D_set_3D_position) set_position;
    decltype(&Z3D_set_3D_velocity) set_velocity;
    decltype(&Z3D_set_3D_velocity_vector) set_velocity_vector;
    decltype(&Z3D_set_3D_orientation) set_orientation;
    decltype(&Z3D_3D_position) position;
    decltype(&Z3D_3D_velocity) velocity;
    decltype(&Z3D_3D_orientation) orientation;
    decltype(&Z3D_3D_update_position) update_position;
    decltype(&Z3D_3D_auto_update_position) auto_update;

    explicit Module(const softhost::Interface& a) {
        find(a, startup, "Z3D_startup");
        find(a, shutdown, "Z3D_shutdown");
        find(a, activate, "Z3D_activate");
        find(a, allocate, "Z3D_allocate_3D_sample_handle");
        find(a, release, "Z3D_release_3D_sample_handle");
        find(a, start, "Z3D_start_3D_sample");
        find(a, stop, "Z3D_stop_3D_sample");
        find(a, resume, "Z3D_resume_3D_sample");
        find(a, end, "Z3D_end_3D_sample");
        find(a, set_data, "Z3D_set_3D_sample_data");
        find(a, set_volume, "Z3D_set_3D_sample_volume");
        find(a, set_rate, "Z3D_set_3D_sample_playback_rate");
        find(a, set_offset, "Z3D_set_3D_sample_offset");
        find(a, set_loop_count, "Z3D_set_3D_sample_loop_count");
        find(a, set_loop_block, "Z3D_set_3D_sample_loop_block");
        find(a, status, "Z3D_3D_sample_status");
        find(a, volume, "Z3D_3D_sample_volume");
        find(a, rate, "Z3D_3D_sample_playback_rate");
        find(a, offset, "Z3D_3D_sample_offset");
        find(a, loop_count, "Z3D_3D_sample_loop_count");
        find(a, set_distances, "Z3D_set_3D_sample_distances");
        find(a, distances, "Z3D_3D_sample_distances");
        find(a, active_count, "Z3D_active_3D_sample_count");
        find(a, open_listener, "Z3D_3D_open_listener");
        find(a, close_listener, "Z3D_3D_close_listener");
        find(a, set_position, "Z3D_set_3D_position");
        find(a, set_velocity, "Z3D_set_3D_velocity");
        find(a, set_velocity_vector, "Z3D_set_3D_velocity_vector");
        find(a, set_orientation, "Z3D_set_3D_orientation");
        find(a, position, "Z3D_3D_position");
        find(a, velocity, "Z3D_3D_velocity");
        find(a, orientation, "Z3D_3D_orientation");
        find(a, update_position, "Z3D_3D_update_position");
        find(a, auto_update, "Z3D_3D_auto_update_position");
    }

private:
    template <class Entry>
    static void find(const softhost::Interface& a, Entry*& slot, std::string_view row) {
        slot = a.function<Entry>(row);
    }
};

// The per-sample float attributes a probe reads, found in the interface
// once instead of by name for every source at every probe; the checks, and
// so their errors, are the interface's own, in its order.
class SampleFloats {
public:
    SampleFloats(const softhost::Interface& iface, std::initializer_list<std::string_view> names) {
        for (std::string_view name : names) {
            const softhost::Row& row = iface.row(name, ENTRY_ATTRIBUTE);
            if (row.token < std::numeric_limits<int32_t>::min() || row.token > std::numeric_limits<int32_t>::max()) {
                throw softhost::Error("softhost: interface '" + iface.name() + "': the token of row '" + row.name +
                                      "' is not a 32-bit value");
            }
            tokens_.push_back(static_cast<int32_t>(row.token));
            if (!query_) query_ = iface.function<int32_t(void*, int32_t)>("Z3D_3D_sample_query_attribute");
        }
    }

    // The `which`th of the names, for this sample.
    float get(void* sample, size_t which) const {
        const int32_t bits = query_(sample, tokens_.at(which));
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

private:
    std::vector<int32_t> tokens_;
    int32_t (*query_)(void*, int32_t) = nullptr;
};

// Scene values are range-checked when read, so they fit a float.
float f32(double v) { return static_cast<float>(v); }

// The scene's units per second become the module's units per millisecond.
constexpr double PER_MS = 1.0 / 1000.0;

struct Tracked {
    void* handle = nullptr;        // the sample, or the listener
    const Source* source = nullptr; // null for the listener
    const std::vector<Keyframe>* path = nullptr;
    bool path_velocity = true;
    bool have_last = false;
    StreamedSound* streamed = nullptr; // a sound made as it plays
    int64_t ahead = 0;                 // bytes of it kept made ahead of where the module reads
    uint32_t loop_start = 0;           // bytes, as last given to the module
    float last_position[3] = {};
    float last_velocity[3] = {};
    float last_face[3] = {};
};

class Session {
public:
    Session(const Scene& scene, const PlayOptions& options) : scene_(scene), options_(options) {}

    ~Session() { teardown(); }

    Rendered run();

private:
    void setup();
    void teardown() noexcept;
    void apply(Tracked& t, const Settings& s, bool at_setup);
    void act(Tracked& t, Action a);
    void move(Tracked& t, const Move& m);
    void follow_path(Tracked& t, double time);
    void orient(void* handle, const std::optional<Vec3d>& face, const std::optional<Vec3d>& up);
    void set_velocity(void* handle, const Velocity& v);
    void probe(double time, uint64_t frame);
    void advance_to(uint64_t frame);
    void render_block(size_t frames);
    void choose_priority();
    void check_stop() const;
    void report_progress(uint64_t frames_done);
    void plan_windows();
    void keep_near(Tracked& t, int64_t at);
    void update_windows();

    const Scene& scene_;
    const PlayOptions& options_;
    std::unique_ptr<softhost::Host> host_;
    std::optional<softhost::Interface> audio_;
    std::optional<softhost::Interface> sample_iface_;
    std::optional<Module> m_;
    std::optional<SampleFloats> effects_; // "Effect volume", "Reflect time", "Decay time"
    bool started_up_ = false;
    bool active_ = false;
    Tracked listener_;
    std::vector<Tracked> sources_;
    Rendered out_;
    uint64_t total_frames_ = 0;
    uint64_t frame_ = 0; // frames rendered so far
    // Offline, the host's first output frames are its limiter's look-ahead,
    // not the scene: they are dropped and as many rendered past the end, so
    // frame n of the audio is the scene's frame n with the limiter or without.
    uint64_t skip_ = 0;
    std::vector<int16_t> block_;
    std::vector<float> mix_; // the float mix, when a receiver wants it
    softhost::ThreadPriority card_priority_{}; // for the card's thread, when it may have it
    std::chrono::steady_clock::time_point last_progress_{};
    // Sounds made as they play: what the module may read beyond its offset
    // (the rear's lead) and behind it.
    std::vector<StreamedSound*> claimed_;
    int64_t lead_ = 0;
    int64_t back_ = 0;
    int64_t window_base_ = 0; // bytes every window holds ahead
};

// A real-time priority that the process may not have is given to no
// thread: the playback goes on at normal priority, and says so once.
void Session::choose_priority() {
    if (options_.priority.scheduling == softhost::Scheduling::normal || !options_.live) return;
    std::string why;
    try {
        std::thread([&] { why = softhost::set_thread_priority(options_.priority); }).join();
    } catch (const softhost::Error& e) {
        throw RenderError(std::string("the real-time priority cannot be asked for: ") + host_reason(e.what()));
    } catch (const std::system_error& e) {
        why = e.what();
    }
    if (why.empty()) {
        card_priority_ = options_.priority;
    } else {
        out_.warnings.push_back("the real-time priority was refused (" + why + "); playing at normal priority");
    }
}

void Session::setup() {
    softhost::Config config;
    // Live too the host keeps the frames' time: the card pulls each block on
    // its thread, and the module's timers run inside the render at their
    // frames, as offline. A clock of its own would wake a timer thread some
    // forty times a second, which costs more than mixing a small scene, and
    // would drift from the card's.
    config.clock = softhost::Clock::virtual_time;
    config.output_rate = static_cast<uint32_t>(scene_.rate);
    config.resampling = options_.resampling;
    config.limiter = options_.limiter;
    config.dither = options_.dither;
    choose_priority();
    try {
        host_ = std::make_unique<softhost::Host>(config);
    } catch (const softhost::Error& e) {
        throw RenderError("the software host cannot start: " + host_reason(e.what()));
    }
    skip_ = options_.live != nullptr ? 0 : host_->latency();
    try {
        host_->load_provider(options_.provider);
    } catch (const softhost::Error& e) {
        throw RenderError("cannot load the provider " + options_.provider + ": " + load_failure(options_.provider, e.what()));
    }
    try {
        audio_ = host_->interface(Z3D_AUDIO_INTERFACE_NAME);
        sample_iface_ = host_->interface(Z3D_SAMPLE_INTERFACE_NAME);
        m_.emplace(*audio_);
        out_.provider_name = audio_->attribute_text("Name");
        out_.provider_version = static_cast<int32_t>(audio_->attribute("Version"));
    } catch (const softhost::Error& e) {
        throw RenderError(options_.provider + " is not a usable provider: " + host_reason(e.what()));
    }

    m_->startup();
    started_up_ = true;
    const int32_t wanted = scene_.max_samples.value_or(std::max<int32_t>(16, static_cast<int32_t>(scene_.sources.size())));
    audio_->set_preference("Maximum supported samples", wanted);
    const int32_t code = m_->activate(1);
    if (code != Z3D_OK) {
        const std::string why = host_->last_error();
        throw RenderError("the provider did not activate (code " + std::to_string(code) + ")" +
                          (why.empty() ? std::string() : ": " + why));
    }
    active_ = true;
    // Activation sets its own rear advance; the scene's replaces it.
    if (scene_.rear_advance) {
        audio_->set_preference("Rear advance samples", *scene_.rear_advance);
    }
    plan_windows();

    listener_.handle = m_->open_listener();
    listener_.path = &scene_.listener.path;
    listener_.path_velocity = scene_.listener.path_velocity;
    // Activation resets the listener but keeps its auto-update flag, which a
    // render before this one in the same process may have set.
    m_->auto_update(listener_.handle, 0);
    apply(listener_, scene_.listener.initial, true);

    for (const Source& s : scene_.sources) {
        Tracked t;
        t.source = &s;
        t.path = &s.path;
        t.path_velocity = s.path_velocity;
        t.handle = m_->allocate();
        if (!t.handle) {
            throw RenderError("the provider has no 3D sample left for source \"" + s.name + "\" (it offers " +
                              std::to_string(audio_->attribute("Maximum supported samples")) + ")");
        }
        if (s.pcm.streamed) {
            if (!s.pcm.streamed->claim()) {
                throw RenderError("the sound of source \"" + s.name + "\" is being played by another render");
            }
            claimed_.push_back(s.pcm.streamed.get());
            t.streamed = s.pcm.streamed.get();
            // Two seconds of the sound besides what a block can consume at most.
            t.ahead = window_base_ + 2 * static_cast<int64_t>(s.pcm.rate) * s.pcm.bytes_per_sample();
        }
        sources_.push_back(t);
        if (t.streamed) keep_near(sources_.back(), 0);
        SampleDataInfo info{};
        info.format = SAMPLE_FORMAT_LINEAR_PCM;
        info.data = s.pcm.streamed ? s.pcm.streamed->data() : s.pcm.bytes().data();
        info.size = static_cast<uint32_t>(s.pcm.size());
        info.rate = s.pcm.rate;
        info.bits = s.pcm.width;
        info.channels = 1;
        if (m_->set_data(t.handle, &info) != 1) {
            throw RenderError("the provider refused the sound of source \"" + s.name + "\": " + host_->last_error());
        }
        apply(sources_.back(), s.initial, true);
        out_.source_names.push_back(s.name);
    }
}

void Session::teardown() noexcept {
    if (!m_) {
        return;
    }
    try {
        if (host_ && host_->output_running()) {
            host_->stop_output();
        }
        for (Tracked& t : sources_) {
            m_->release(t.handle);
        }
        sources_.clear();
        if (listener_.handle) {
            m_->close_listener(listener_.handle);
            listener_.handle = nullptr;
        }
        if (active_) {
            m_->activate(0);
            active_ = false;
        }
        if (started_up_) {
            m_->shutdown();
            started_up_ = false;
        }
    } catch (...) {
        // The host's destructor still unloads the provider.
    }
    m_.reset();
    host_.reset();
    // The module is gone: nothing reads the sounds any more.
    for (StreamedSound* sound : claimed_) sound->release();
    claimed_.clear();
}

void Session::orient(void* handle, const std::optional<Vec3d>& face, const std::optional<Vec3d>& up) {
    float f[3];
    float u[3];
    m_->orientation(handle, &f[0], &f[1], &f[2], &u[0], &u[1], &u[2]);
    if (face) {
        f[0] = f32(face->x);
        f[1] = f32(face->y);
        f[2] = f32(face->z);
    }
    if (up) {
        u[0] = f32(up->x);
        u[1] = f32(up->y);
        u[2] = f32(up->z);
    }
    m_->set_orientation(handle, f[0], f[1], f[2], u[0], u[1], u[2]);
}

void Session::set_velocity(void* handle, const Velocity& v) {
    if (v.by_direction) {
        m_->set_velocity(handle, f32(v.direction.x), f32(v.direction.y), f32(v.direction.z), f32(v.speed * PER_MS));
    } else {
        m_->set_velocity_vector(handle, f32(v.vector.x * PER_MS), f32(v.vector.y * PER_MS), f32(v.vector.z * PER_MS));
    }
}

void Session::apply(Tracked& t, const Settings& s, bool at_setup) {
    void* h = t.handle;
    if (t.source) {
        const Pcm& pcm = t.source->pcm;
        if (s.volume) m_->set_volume(h, *s.volume);
        if (s.playback_rate) m_->set_rate(h, *s.playback_rate);
        if (s.distances) m_->set_distances(h, f32(s.distances->max), f32(s.distances->min), f32(s.distances->third),
                                           f32(s.distances->fourth));
        // A sound made as it plays is made where the module is about to
        // read before it is told to: on a live clock it reads at once.
        if (s.loop_block) {
            t.loop_start = byte_offset(pcm, s.loop_block->start);
            if (t.streamed) keep_near(t, t.loop_start);
        }
        if (s.loop_count && *s.loop_count != 1 && t.streamed) keep_near(t, t.loop_start);
        if (s.loop_count) m_->set_loop_count(h, *s.loop_count);
        if (s.loop_block) {
            const int32_t start = static_cast<int32_t>(t.loop_start);
            const int32_t end = s.loop_block->end ? static_cast<int32_t>(byte_offset(pcm, *s.loop_block->end)) : -1;
            m_->set_loop_block(h, start, end);
        }
        // A start rewinds and re-initialises the host samples, so the
        // initial offset and reverb are given at each start instead.
        if (!at_setup) {
            if (s.offset) {
                if (t.streamed) keep_near(t, byte_offset(pcm, *s.offset));
                m_->set_offset(h, byte_offset(pcm, *s.offset));
            }
            if (s.reverb.reflect_time) sample_iface_->set_sample_preference(h, "Reflect time", f32(*s.reverb.reflect_time));
            if (s.reverb.decay_time) sample_iface_->set_sample_preference(h, "Decay time", f32(*s.reverb.decay_time));
            if (s.reverb.effect_volume) sample_iface_->set_sample_preference(h, "Effect volume", f32(*s.reverb.effect_volume));
        }
    }
    if (s.face || s.up) orient(h, s.face, s.up);
    if (s.velocity) set_velocity(h, *s.velocity);
    if (s.position) m_->set_position(h, f32(s.position->x), f32(s.position->y), f32(s.position->z));
    if (s.auto_update) m_->auto_update(h, *s.auto_update ? 1 : 0);
    if (s.update_position) m_->update_position(h, f32(*s.update_position * 1000.0));
}

// The calls an event of the same settings would make, in the same order.
void Session::move(Tracked& t, const Move& m) {
    const float* v = m.velocity_per_ms;
    const float* p = m.position;
    if (m.has_velocity) m_->set_velocity_vector(t.handle, v[0], v[1], v[2]);
    if (m.has_position) m_->set_position(t.handle, p[0], p[1], p[2]);
}

void Session::act(Tracked& t, Action a) {
    switch (a) {
    case Action::start: {
        if (t.streamed) keep_near(t, 0); // a start rewinds
        m_->start(t.handle);
        Settings after;
        after.offset = t.source->initial.offset;
        after.reverb = t.source->initial.reverb;
        apply(t, after, false);
        break;
    }
    case Action::stop: m_->stop(t.handle); break;
    case Action::resume: m_->resume(t.handle); break;
    case Action::end: m_->end(t.handle); break;
    }
}

void Session::follow_path(Tracked& t, double time) {
    if (t.path->empty()) {
        return;
    }
    Vec3d velocity;
    std::optional<Vec3d> face;
    const Vec3d p = path_position(*t.path, time, &velocity, t.source ? nullptr : &face);
    const float pos[3] = {f32(p.x), f32(p.y), f32(p.z)};
    float vel[3] = {0.0f, 0.0f, 0.0f};
    if (t.path_velocity) {
        vel[0] = f32(velocity.x * PER_MS);
        vel[1] = f32(velocity.y * PER_MS);
        vel[2] = f32(velocity.z * PER_MS);
    }
    const bool first = !t.have_last;
    if (face) {
        const float f[3] = {f32(face->x), f32(face->y), f32(face->z)};
        if (first || !std::equal(f, f + 3, t.last_face)) {
            orient(t.handle, face, std::nullopt);
            std::copy(f, f + 3, t.last_face);
        }
    }
    if (first || !std::equal(vel, vel + 3, t.last_velocity)) {
        m_->set_velocity_vector(t.handle, vel[0], vel[1], vel[2]);
        std::copy(vel, vel + 3, t.last_velocity);
    }
    if (first || !std::equal(pos, pos + 3, t.last_position)) {
        m_->set_position(t.handle, pos[0], pos[1], pos[2]);
        std::copy(pos, pos + 3, t.last_position);
    }
    t.have_last = true;
}

void Session::probe(double time, uint64_t frame) {
    Probe p;
    p.time = time;
    p.frame = frame;
    const softhost::Statistics st = host_->statistics();
    p.clipped_samples = st.clipped_samples;
    p.underruns = st.underruns;
    p.active_samples = m_->active_count();
    float l[3];
    float face[3];
    float up[3];
    m_->position(listener_.handle, &l[0], &l[1], &l[2]);
    m_->orientation(listener_.handle, &face[0], &face[1], &face[2], &up[0], &up[1], &up[2]);
    p.listener_position = Vec3d{l[0], l[1], l[2]};
    p.listener_face = Vec3d{face[0], face[1], face[2]};
    // The same right-hand vector as the mixer's: up x face.
    const double right[3] = {double(up[1]) * face[2] - double(up[2]) * face[1],
                             double(up[2]) * face[0] - double(up[0]) * face[2],
                             double(up[0]) * face[1] - double(up[1]) * face[0]};
    p.sources.reserve(sources_.size());
    for (Tracked& t : sources_) {
        float s[3];
        m_->position(t.handle, &s[0], &s[1], &s[2]);
        const double d[3] = {double(s[0]) - l[0], double(s[1]) - l[1], double(s[2]) - l[2]};
        SourceProbe sp;
        sp.distance = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        const double ahead = d[0] * face[0] + d[1] * face[1] + d[2] * face[2];
        const double aside = d[0] * right[0] + d[1] * right[1] + d[2] * right[2];
        sp.azimuth = (ahead == 0.0 && aside == 0.0) ? 0.0 : std::atan2(aside, ahead) * 180.0 / std::numbers::pi;
        float max_distance = 0.0f;
        m_->distances(t.handle, &max_distance, nullptr, nullptr, nullptr);
        sp.max_distance = max_distance;
        sp.status = m_->status(t.handle);
        if (!options_.probe_details) {
            p.sources.push_back(sp);
            continue;
        }
        sp.volume = m_->volume(t.handle);
        sp.playback_rate = m_->rate(t.handle);
        const Pcm& pcm = t.source->pcm;
        sp.offset = static_cast<double>(m_->offset(t.handle)) / pcm.bytes_per_sample() / pcm.rate;
        sp.loop_count = m_->loop_count(t.handle);
        float v[3];
        m_->velocity(t.handle, &v[0], &v[1], &v[2]);
        sp.velocity = Vec3d{v[0] * 1000.0, v[1] * 1000.0, v[2] * 1000.0};
        if (!effects_) {
            effects_.emplace(*sample_iface_, std::initializer_list<std::string_view>{"Effect volume", "Reflect time", "Decay time"});
        }
        sp.effect_volume = effects_->get(t.handle, 0);
        sp.reflect_time = effects_->get(t.handle, 1);
        sp.decay_time = effects_->get(t.handle, 2);
        p.sources.push_back(sp);
    }
    for (const ProbeReceiver& r : options_.probes) r(p);
}

// Blocks small enough that the receivers' buffers stay small, large enough
// to cost nothing per block.
constexpr size_t BLOCK_FRAMES = 4096;

void Session::check_stop() const {
    if (options_.stop) {
        if (const int why = options_.stop->load(std::memory_order_relaxed); why != 0) {
            throw RenderInterrupted(why);
        }
    }
}

void Session::report_progress(uint64_t frames_done) {
    if (!options_.progress) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_progress_ > std::chrono::milliseconds(100)) {
        last_progress_ = now;
        options_.progress(static_cast<double>(frames_done) / scene_.rate);
    }
}

namespace {

// What one fill of the module takes from a sound: a stream buffer of
// stereo, two output bytes per source byte, as the module's public header
// gives it.
constexpr int64_t FILL_BYTES = Z3D_STREAM_BUFFER_BYTES / 2;

} // namespace

void Session::plan_windows() {
    // The rear stream reads 2 x "Rear advance samples" bytes ahead.
    lead_ = 2 * std::max<int64_t>(0, audio_->attribute("Rear advance samples"));
    back_ = 2 * FILL_BYTES;
    // Between two updates the module reads at most what the host consumes
    // in one block at the highest rate it plays, plus the fills it keeps
    // queued: twice that, and two seconds of the sound itself, make the window.
    const double per_block = std::ceil(static_cast<double>(BLOCK_FRAMES) * softhost::kMaxPlaybackRate / scene_.rate);
    const int64_t most = static_cast<int64_t>(per_block) * 2 + 3 * FILL_BYTES + lead_;
    window_base_ = 2 * most;
}

void Session::keep_near(Tracked& t, int64_t at) { t.streamed->need(at - back_, at + t.ahead, frame_); }

void Session::update_windows() {
    if (claimed_.empty()) return;
    for (Tracked& t : sources_) {
        if (!t.streamed) continue;
        const int64_t at = m_->offset(t.handle);
        // What the last fill read lies just behind the offset, and the rear
        // read ahead of it; a stretch not made then held silence instead of
        // the sound, which must never pass quietly.
        if (!t.streamed->resident(at - FILL_BYTES, at + lead_)) {
            std::ostringstream why;
            why << "the sound of source \"" << t.source->name << "\" was read at "
                << static_cast<double>(at) / t.source->pcm.bytes_per_sample() / t.source->pcm.rate
                << " s before it was made (a fault of the renderer: please report it)";
            throw RenderError(why.str());
        }
        keep_near(t, at);
        if (m_->loop_count(t.handle) != 1) keep_near(t, t.loop_start);
    }
    // Nothing reads while the window moves (the module's timers run inside
    // the render, live as offline): what is no longer needed goes at once.
    for (StreamedSound* sound : claimed_) sound->forget(frame_, 0);
}

void Session::render_block(size_t frames) {
    update_windows();
    if (options_.mix.empty()) {
        host_->render(block_.data(), frames);
    } else {
        host_->render(block_.data(), mix_.data(), frames);
    }
    frame_ += frames;
    const size_t late = static_cast<size_t>(std::min<uint64_t>(skip_, frames));
    skip_ -= late;
    const int16_t* audio = block_.data() + 2 * late;
    const float* mix = mix_.empty() ? nullptr : mix_.data() + 2 * late;
    frames -= late;
    if (frames == 0) return;
    if (options_.live) {
        try {
            options_.live->queue(audio, frames);
        } catch (const std::exception& e) {
            throw RenderError(std::string("the live output stopped: ") + e.what());
        }
    }
    for (const AudioReceiver& r : options_.audio) r(audio, frames);
    for (const MixReceiver& r : options_.mix) r(mix, frames);
}

void Session::advance_to(uint64_t frame) {
    frame = std::min(frame, total_frames_);
    while (frame_ < frame) {
        check_stop();
        render_block(static_cast<size_t>(std::min<uint64_t>(BLOCK_FRAMES, frame - frame_)));
        report_progress(frame_);
    }
}

Rendered Session::run() {
    const auto wall_start = std::chrono::steady_clock::now();
    total_frames_ = check_playable(scene_);
    out_.rate = scene_.rate;
    out_.frame_count = total_frames_;
    auto frame_of = [&](double t) { return frames_at(t, scene_.rate); };

    setup();

    // Everything that happens, by frame: path updates first, then the
    // scene's events (listener, then sources in order), then a probe. Path
    // updates and probes come at fixed periods and are counted as they
    // come; each object's events and moves are in time order already and
    // are taken from where they lie, so nothing is listed or copied.
    // Each holds where its lists lie, not the lists' owners: the cursors
    // stay together in a little memory, which every event consults.
    struct Cursor {
        Tracked* target;
        std::span<const Event> events;
        std::span<const Move> moves;
        size_t event = 0;
        size_t move = 0;
        // A move comes before the event it precedes in the scene's order.
        bool move_next() const {
            return move < moves.size() && (event >= events.size() || moves[move].after <= event);
        }
        double next_time() const {
            if (move_next()) return moves[move].time;
            return event < events.size() ? events[event].time : -1.0;
        }
    };
    std::vector<Cursor> cursors;
    cursors.push_back({&listener_, scene_.listener.events, scene_.listener.moves});
    for (size_t i = 0; i < sources_.size(); ++i) {
        cursors.push_back({&sources_[i], scene_.sources[i].events, scene_.sources[i].moves});
    }
    // The cursors with an event left within the render, by the frame of
    // their next one and then by the scene's order: a heap, so that a scene
    // of many objects does not look at every one of them for each event.
    using Due = std::pair<uint64_t, size_t>; // frame, cursor
    std::vector<Due> due;
    auto schedule = [&](size_t c) {
        const double t = cursors[c].next_time();
        if (t < 0.0) return;
        const uint64_t f = frame_of(t);
        if (f > total_frames_) return;
        due.emplace_back(f, c);
        std::push_heap(due.begin(), due.end(), std::greater<>());
    };
    for (size_t c = 0; c < cursors.size(); ++c) schedule(c);
    // The object whose next event comes first, the earliest in the scene's
    // order among equals; NONE when no event is left within the render.
    auto next_cursor = [&](uint64_t& frame) -> Cursor* {
        if (due.empty()) {
            frame = UINT64_MAX;
            return nullptr;
        }
        frame = due.front().first;
        return &cursors[due.front().second];
    };
    // Takes the first object's next event out of the heap and puts the
    // object back by the one after it.
    auto took_next = [&]() {
        const size_t c = due.front().second;
        std::pop_heap(due.begin(), due.end(), std::greater<>());
        due.pop_back();
        schedule(c);
    };
    const bool any_path = !scene_.listener.path.empty() ||
                          std::any_of(scene_.sources.begin(), scene_.sources.end(),
                                      [](const Source& s) { return !s.path.empty(); });

    // Live, the card asks for blocks of its own size, and the scene's
    // events are made before the block they fall in: early by less than a
    // block, where splitting the block would cost a render call per event.
    const size_t live_block = options_.live ? std::clamp<size_t>(options_.live->block_frames(), 1, BLOCK_FRAMES) : 0;
    block_.assign(2 * BLOCK_FRAMES, 0);
    if (!options_.mix.empty()) mix_.assign(2 * BLOCK_FRAMES, 0.0f);

    constexpr uint64_t NONE = UINT64_MAX;
    uint64_t path_k = 0;
    uint64_t probe_k = 0;
    // Nobody receiving probes (no report, no plot), none are made.
    const bool probing = !options_.probes.empty();
    // The frame of what comes next (a path update, an event, a probe), or
    // NONE; `take` makes it.
    auto next_frame = [&]() -> uint64_t {
        const uint64_t path_at = any_path ? frame_of(static_cast<double>(path_k) * CONTROL_PERIOD) : NONE;
        const uint64_t path_frame = path_at < total_frames_ ? path_at : NONE;
        uint64_t event_frame = NONE;
        next_cursor(event_frame);
        const uint64_t probe_at = frame_of(static_cast<double>(probe_k) * PROBE_PERIOD);
        const uint64_t probe_frame = probing && probe_at <= total_frames_ ? probe_at : NONE;
        return std::min({path_frame, event_frame, probe_frame});
    };
    auto take = [&]() {
        const double path_time = static_cast<double>(path_k) * CONTROL_PERIOD;
        const double probe_time = static_cast<double>(probe_k) * PROBE_PERIOD;
        const uint64_t path_at = any_path ? frame_of(path_time) : NONE;
        const uint64_t path_frame = path_at < total_frames_ ? path_at : NONE;
        uint64_t event_frame = NONE;
        Cursor* const cursor = next_cursor(event_frame);
        const uint64_t probe_at = frame_of(probe_time);
        const uint64_t probe_frame = probing && probe_at <= total_frames_ ? probe_at : NONE;
        if (path_frame <= event_frame && path_frame <= probe_frame) {
            follow_path(listener_, path_time);
            for (Tracked& t : sources_) follow_path(t, path_time);
            ++path_k;
        } else if (event_frame <= probe_frame) {
            if (cursor->move_next()) {
                const Move& m = cursor->moves[cursor->move++];
                took_next();
                move(*cursor->target, m);
            } else {
                const Event& e = cursor->events[cursor->event++];
                took_next();
                if (e.action) act(*cursor->target, *e.action);
                apply(*cursor->target, e.settings, false);
            }
        } else {
            probe(probe_time, probe_frame);
            ++probe_k;
        }
    };

    if (!options_.live) {
        for (uint64_t at = next_frame(); at != NONE; at = next_frame()) {
            advance_to(at);
            take();
        }
        advance_to(total_frames_);
    } else {
        // On the card's thread: one block, with what falls in it made first;
        // false once the whole scene is rendered.
        bool first = true;
        auto produce = [&]() -> bool {
            if (first) {
                first = false;
                if (card_priority_.scheduling != softhost::Scheduling::normal) {
                    if (std::string why = softhost::set_thread_priority(card_priority_); !why.empty())
                        out_.warnings.push_back("the card's thread was refused the real-time priority (" + why + ")");
                }
            }
            check_stop();
            const uint64_t end = frame_ >= total_frames_ ? NONE : std::min<uint64_t>(frame_ + live_block, total_frames_);
            for (uint64_t at = next_frame(); at != NONE && at < end; at = next_frame()) take();
            if (end == NONE) return false;
            render_block(static_cast<size_t>(end - frame_));
            return true;
        };
        // A stop is seen on the card's thread: the waiting thread wakes only
        // for a progress display.
        LiveDevice::Idle idle;
        if (options_.progress) {
            idle = [&](uint64_t played) {
                check_stop();
                report_progress(played);
            };
        }
        try {
            options_.live->play(produce, idle);
        } catch (const RenderError&) {
            throw;
        } catch (const softhost::Error&) {
            throw;
        } catch (const std::exception& e) {
            throw RenderError(std::string("the live output stopped: ") + e.what());
        }
    }
    // The scene's last frames, still in the limiter's look-ahead.
    for (uint64_t late = options_.live != nullptr ? 0 : host_->latency(); late > 0;) {
        check_stop();
        const size_t frames = static_cast<size_t>(std::min<uint64_t>(BLOCK_FRAMES, late));
        render_block(frames);
        late -= frames;
    }

    const softhost::Statistics st = host_->statistics();
    out_.clipped_samples = st.clipped_samples;
    out_.limited_frames = st.limited_frames;
    out_.underruns = st.underruns;
    out_.rejected_calls = st.rejected_calls;
    teardown();
    out_.render_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    if (options_.progress) options_.progress(scene_.duration);
    return std::move(out_);
}

} // namespace

uint64_t check_playable(const Scene& scene) {
    // A scene read from a file is checked already; a program's own, or a
    // duration given on the command line, may not be.
    if (scene.rate < MIN_OUTPUT_RATE || scene.rate > MAX_OUTPUT_RATE) {
        throw RenderError("the output rate " + std::to_string(scene.rate) + " Hz lies outside " +
                          std::to_string(MIN_OUTPUT_RATE) + " to " + std::to_string(MAX_OUTPUT_RATE) + " Hz");
    }
    if (!(scene.duration > 0.0 && scene.duration <= MAX_DURATION)) {
        std::ostringstream why;
        why << "the duration of " << scene.duration << " s lies outside 0 to " << MAX_DURATION << " s";
        throw RenderError(why.str());
    }
    const uint64_t frames = frames_at(scene.duration, scene.rate);
    if (frames == 0) {
        throw RenderError("the scene is shorter than one frame at " + std::to_string(scene.rate) + " Hz");
    }
    return frames;
}

uint64_t frames_at(double seconds, int32_t rate) {
    const double frames = std::round(seconds * rate);
    if (!(frames > 0.0)) return 0;
    if (frames >= 9.0e18) return UINT64_MAX;
    return static_cast<uint64_t>(frames);
}

Rendered play_scene(const Scene& scene, const PlayOptions& options) {
    Session session(scene, options);
    try {
        return session.run();
    } catch (const softhost::Error& e) {
        throw RenderError("the software host failed: " + host_reason(e.what()));
    }
}

} // namespace render
