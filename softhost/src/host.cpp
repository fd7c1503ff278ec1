// The Host object: creation of the one instance, rendering, the real-time
// output thread, diagnostics and the global lock.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "clock.h"
#include "host_impl.h"
#include "output_schedule.h"
#include "thread_setup.h"

namespace softhost {

namespace {

// Builds and tears down the one host of the process, drives its mixer and runs the lock that
// providers share. Host methods forward to Impl, and the C imports reach the same Impl through
// the_host, acting only while it is set. Frames come out by one of two paths: render() on the
// program's thread, which in virtual time also fires the timers at their frames, or output_loop()
// on a real-time thread of its own, which hands blocks to a sink. Both mix in segments of at most
// kMaxSegment and then advance frames. Only one may mix at a time, so render() refuses while
// output_active is set.
std::mutex creation_mutex;
std::atomic<Host::Impl*> the_host{nullptr};
thread_local int render_depth = 0;  // this thread is inside render()

// Runs before an Impl exists, so a refused configuration leaves nothing to undo. The first bad
// value found is the one reported.
void validate(const Config& c) {
    if (c.clock != Clock::virtual_time && c.clock != Clock::real_time) throw Error("softhost: unknown clock mode");
    if (c.output_rate < 8000 || c.output_rate > 192000)
        throw Error("softhost: output rate " + std::to_string(c.output_rate) + " Hz lies outside 8000..192000");
    if (c.default_volume < 0 || c.default_volume > 127)
        throw Error("softhost: default volume " + std::to_string(c.default_volume) + " lies outside 0..127");
    if (c.resampling != Resampling::linear && c.resampling != Resampling::sinc) throw Error("softhost: unknown resampling law");
    if (c.dither != Dither::none && c.dither != Dither::tpdf) throw Error("softhost: unknown dither");
    // The pool size multiplies the per-voice arrays built in Impl: at 4096 samples copies_done
    // alone holds 4096 x 16 = 65536 words.
    if (c.sample_pool < 1 || c.sample_pool > 4096)
        throw Error("softhost: a pool of " + std::to_string(c.sample_pool) + " 2D samples lies outside 1..4096");
    if (std::string problem = detail::priority_problem(c.timer_priority); !problem.empty())
        throw Error("softhost: timer priority: " + problem);
}

// Frames of the clock `elapsed` after the output started; split so that
// hours of nanoseconds times the rate do not overflow.
uint64_t frames_elapsed(std::chrono::steady_clock::duration elapsed, uint32_t rate) {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    if (ns <= 0) return 0;
    const uint64_t n = static_cast<uint64_t>(ns);
    // Whole seconds and the remainder are scaled apart, rounding down. 1.5 s at 44100 Hz gives 1 x
    // 44100 + 500000000 x 44100 / 1000000000 = 66150. The remainder's product stays below 1e9 x
    // 192000, far inside 64 bits.
    return n / 1'000'000'000ull * rate + n % 1'000'000'000ull * rate / 1'000'000'000ull;
}

} // namespace

Host::Impl* current_host() noexcept { return the_host.load(); }

Host::Impl::Impl(Host* owner_, const Config& config_)
    : owner(owner_), config(config_), created(std::chrono::steady_clock::now()) {
    voices.resize(config.sample_pool);
    controls.resize(config.sample_pool);
    copies_done = std::make_unique<std::atomic<uint32_t>[]>(config.sample_pool * detail::kHalfCopies);
    // Each voice gets its own run of kHalfCopies words in the shared array, the same layout
    // copy_done() indexes: slot 3 owns words 48 to 63. The voices keep raw pointers into it, so
    // the array must not be reallocated while they live.
    for (size_t slot = 0; slot < voices.size(); ++slot) voices[slot].done = &copies_done[slot * detail::kHalfCopies];
    staged_at.assign(config.sample_pool, 0);
    staged.reserve(1024);
    gaps = std::make_unique<std::atomic<uint64_t>[]>(config.sample_pool);
    gap_sent.assign(config.sample_pool, 0);
    gap_count.assign(config.sample_pool, 0);
    gap_open.assign(config.sample_pool, 0);
    timers.resize(detail::kMaxTimers);
    mix_bus.resize(2 * detail::kMaxSegment);
    send_bus.resize(2 * detail::kMaxSegment);
    wet_bus.resize(2 * detail::kMaxSegment);
    voice_bus.resize(2 * detail::kVoiceChunk);
    // The band-limited kernel at the output rate, built before any mixing.
    if (!Resampler::prepare(config.resampling, Resampler::kOne, Resampler::kOne)) throw std::bad_alloc();
    reverb.init(config.output_rate);
    // Dither adds less than one step: one step under full scale leaves it room.
    limiter.init(config.output_rate, config.dither == Dither::tpdf ? Limiter::kFullScale - 1.0f : Limiter::kFullScale);
    // The first output values with the limiter are its delay's silence.
    if (config.limiter) dither_index = 0u - static_cast<uint32_t>(2 * limiter.lookahead());
    simd = detail::choose_simd_path();
    // Only the exact text "off" turns pairing off; any other value turns it on, and an unset
    // variable keeps the default.
    if (const char* pairs = std::getenv("SOFTHOST_PAIRS")) pair_voices = std::strcmp(pairs, "off") != 0;
    // At least one frame, so that ramps and the tail buffers sized from it never have length zero.
    ramp_frames = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(kRampSeconds * config.output_rate)));
    tails.resize(config.sample_pool);
    for (detail::Tail& t : tails) t.frames.assign(2 * static_cast<size_t>(ramp_frames), 0.0f);
    tail_bus.assign(2 * static_cast<size_t>(ramp_frames), 0.0f);
    if (config.open_driver) open_driver();
}

Host::Impl::~Impl() = default;

// ------------------------------------------------------------------ diagnostics

void Host::Impl::reject(const char* format, ...) noexcept {
    // A longer message is cut to 511 characters by vsnprintf, still terminated.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Counted before the text is stored, so the refusal shows in the statistics even if the string
    // cannot be allocated. The catch keeps that failure from ending the process, since reject() is
    // noexcept.
    rejected.fetch_add(1);
    try {
        std::lock_guard lock(diag_mutex);
        last_rejection = text;
    } catch (...) {
    }
}

void Host::Impl::set_error(const char* text) noexcept {
    try {
        std::lock_guard lock(diag_mutex);
        // Null clears the stored error. At most 1024 characters are read, so longer text is cut
        // there.
        last_error = text ? std::string(text, ::strnlen(text, 1024)) : std::string();
    } catch (...) {
    }
}

// ------------------------------------------------------------------ global lock

void Host::Impl::lock_global() noexcept {
    // The test needs no lock: only this thread ever stores its own id as owner, so the answer
    // cannot change under it.
    if (holds_global()) {
        reject("VEX_lock: this thread holds the lock already; the nested hold ends at its own VEX_unlock, the lock at the outermost");
        // The nested hold is reported but still counted, so pairs stay balanced: lock, lock,
        // unlock, unlock takes the depth through 1, 2, 1, 0, and only the last step releases.
        ++global_depth;
        return;
    }
    global.lock();
    global_owner.store(std::this_thread::get_id());
    // Written only by the thread that owns global, which is why a plain integer is enough.
    global_depth = 1;
    global_holds.fetch_add(1);
}

void Host::Impl::unlock_global() noexcept {
    if (!holds_global()) {
        reject("VEX_unlock: this thread does not hold the lock; ignored");
        return;
    }
    if (--global_depth > 0) return;
    // Cleared while global is still held. After the unlock another thread may store its own id at
    // once, and a late clear would wipe that out.
    global_owner.store(std::thread::id{});
    global.unlock();
    // Reached only at the outermost unlock and after the owner is cleared, so the changes staged
    // during the hold go out together and no longer count as held.
    publish_after_hold();
}

void Host::Impl::release_global_left_by(const char* what) noexcept {
    if (!holds_global()) return;
    reject("%s returned holding VEX_lock; the host released it", what);
    // Drops every nested level at once, however many times the callback locked.
    global_depth = 0;
    global_owner.store(std::thread::id{});
    global.unlock();
    publish_after_hold();
}

// ------------------------------------------------------------------ rendering

void Host::Impl::render(int16_t* out, float* mix_out, size_t count) {
    // Checked before render_mutex is taken: that mutex is not recursive, so a nested call on this
    // thread would block on itself.
    if (render_depth > 0) throw Error("softhost: render called from inside render (a timer callback or the output sink)");
    if (config.clock == Clock::real_time && output_active.load())
        throw Error("softhost: render: the real-time output thread is running; stop_output first");
    if (count > 0 && !out) throw Error("softhost: render: no buffer given");
    // What this thread changes under its hold would not be heard before
    // its VEX_unlock: rendering now would play the old state for it.
    if (holds_global())
        throw Error("softhost: render: this thread holds VEX_lock (taken by the program, or left held by a provider "
                    "entry); unlock it first");
    std::lock_guard serial(render_mutex);
    // No guard object is needed for the count: everything called up to the decrement is noexcept.
    ++render_depth;
    size_t done = 0;
    while (done < count) {
        size_t segment = std::min(count - done, detail::kMaxSegment);
        if (config.clock == Clock::virtual_time) {
            // Timers run before the segment is mixed, so what a callback changes is heard from the
            // very frame at which it was due.
            fire_due();
            const uint64_t next = frames_to_next_due();
            // The segment ends where the next timer falls due; 0 means none lies ahead. With a
            // timer 100 frames away, a longer segment is cut to 100, and the next pass fires the
            // timer before mixing on.
            if (next != 0 && next < segment) segment = static_cast<size_t>(next);
        }
        mix(out + 2 * done, mix_out ? mix_out + 2 * done : nullptr, segment);
        // This advances the virtual clock, so it must follow the mix and precede the next look at
        // due timers.
        frames.fetch_add(segment);
        done += segment;
    }
    // Timers due at the very end have run when render returns.
    if (config.clock == Clock::virtual_time) fire_due();
    --render_depth;
}

void Host::Impl::output_loop(Sink sink, OutputConfig output) noexcept {
    detail::name_thread("z3d-output");
    if (output.priority.scheduling != Scheduling::normal) {
        char why[320];
        if (!detail::apply_priority(output.priority, why, sizeof why))
            reject("start_output: the output thread cannot have %s; it runs at normal priority", why);
    }
    // Stays raised for the life of the thread, so a sink that calls render() gets an error.
    ++render_depth;
    std::vector<int16_t> block;
    try {
        // Allocated once, ahead of the loop, so that no block has to wait for memory.
        block.resize(2 * output.block_frames);
    } catch (...) {
        reject("start_output: out of memory for the output block");
        // Lets render() work again and lets start_output() join this finished thread and try anew.
        output_active.store(false);
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    detail::OutputSchedule schedule;
    schedule.block = output.block_frames;
    schedule.lead = static_cast<uint64_t>(output.lead_blocks) * output.block_frames;
    std::unique_lock lock(output_mutex);
    while (!output_quit) {
        const auto due = start + detail::frames_duration(schedule.render_at(), config.output_rate);
        auto now = std::chrono::steady_clock::now();
        if (now < due) {
            // Gives up output_mutex while asleep, so stop_output() can set output_quit and wake
            // it. After any wake-up the loop tests both the flag and the time again, which also
            // covers spurious wakes.
            output_wake.wait_until(lock, due);
            continue;
        }
        // Mixing and the sink run without the mutex; otherwise stop_output() would wait through
        // them just to ask for the end.
        lock.unlock();
        // Blocks whose time went by while the thread was held up would only
        // make the sink later still: they are left out.
        if (const uint64_t passed = schedule.skip_passed(frames_elapsed(now - start, config.output_rate)); passed > 0)
            skipped_blocks.fetch_add(passed);
        // No timers are fired here, unlike in render(): a real-time host has a timer thread for
        // that.
        for (size_t done = 0; done < output.block_frames;) {
            const size_t segment = std::min(output.block_frames - done, detail::kMaxSegment);
            mix(block.data() + 2 * done, nullptr, segment);
            frames.fetch_add(segment);
            done += segment;
        }
        bool failed = false;
        try {
            // The same buffer is filled again for the next block, so a sink that needs the samples
            // later must copy them.
            sink(block.data(), output.block_frames);
        } catch (const std::exception& e) {
            // An exception leaving this noexcept function would end the process, so it stops the
            // output instead. The text is limited to 400 characters to leave room for the rest of
            // the message.
            reject("output sink threw: %.400s; the output stopped", e.what());
            failed = true;
        } catch (...) {
            reject("output sink threw; the output stopped");
            failed = true;
        }
        schedule.rendered();
        // Taken again before leaving on failure too, so output_active is cleared under the mutex
        // and start_output() cannot see it false while this thread still needs the mutex.
        lock.lock();
        if (failed) break;
    }
    output_active.store(false);
    --render_depth;
}

// ------------------------------------------------------------------ Host

Host::Host(const Config& config) {
    validate(config);
    // Held until the constructor ends, making the test for an existing host and the final store
    // one step; two threads cannot both succeed.
    std::lock_guard lock(creation_mutex);
    if (the_host.load())
        throw Error("softhost: a Host already exists in this process (the host imports are global); destroy it first");
    impl_ = std::make_unique<Impl>(this, config);
    if (config.clock == Clock::real_time) {
        // The thread gets the Impl directly because the_host is not set yet. The destructor must
        // stop it before impl_ goes.
        impl_->timer_thread = std::thread([impl = impl_.get()] {
            detail::name_thread("z3d-timer");
            if (impl->config.timer_priority.scheduling != Scheduling::normal) {
                char why[320];
                if (!detail::apply_priority(impl->config.timer_priority, why, sizeof why))
                    impl->reject("Host: the timer thread cannot have %s; it runs at normal priority", why);
            }
            impl->timer_loop();
        });
    }
    // Set last, so the imports never find a host that is half built.
    the_host.store(impl_.get());
}

Host::~Host() {
    try {
        stop_output();
    } catch (...) {
    }
    // A copy of the handles, taken because unloading changes the table and needs broker_mutex
    // free.
    const std::vector<uint32_t> loaded = providers();
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) {
        try {
            // Goes backwards through the table, and a failure with one provider does not keep the
            // others from being unloaded.
            impl_->unload_provider(*it);
        } catch (...) {
        }
    }
    impl_->stop_timer_thread();
    {
        std::lock_guard lock(creation_mutex);
        // Cleared only after the unloading, so that providers can still use the imports from their
        // unload notification.
        the_host.store(nullptr);
    }
    // Comes after the providers are gone, since they may use or free their blocks until then.
    impl_->free_all_memory();
}

Host* Host::current() {
    Impl* h = the_host.load();
    return h ? h->owner : nullptr;
}

const Config& Host::config() const { return impl_->config; }

void Host::open_driver() { impl_->open_driver(); }
void Host::close_driver() { impl_->close_driver(); }
bool Host::driver_open() const { return driver() != 0; }
uint32_t Host::driver() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->driver;
}

uint32_t Host::load_provider(const std::string& path) { return impl_->load_provider(find_provider(path)); }
void Host::unload_provider(uint32_t provider) { impl_->unload_provider(provider); }

std::vector<uint32_t> Host::providers() const {
    std::lock_guard lock(impl_->broker_mutex);
    std::vector<uint32_t> handles;
    for (const detail::ProviderRecord& p : impl_->providers) {
        // A record without a library is left out of the list.
        if (p.library) handles.push_back(p.handle);
    }
    return handles;
}

std::optional<Interface> Host::find_interface(std::string_view name) const {
    std::lock_guard lock(impl_->broker_mutex);
    for (const detail::ProviderRecord& p : impl_->providers) {
        for (const Interface& i : p.interfaces) {
            // The first match in table order wins, and the caller gets a copy that outlives the
            // lock.
            if (i.name() == name) return i;
        }
    }
    return std::nullopt;
}

Interface Host::interface(std::string_view name) const {
    if (std::optional<Interface> found = find_interface(name)) return *found;
    throw Error("softhost: no provider has registered an interface named '" + std::string(name) + "'");
}

std::vector<Interface> Host::interfaces(uint32_t provider) const {
    std::lock_guard lock(impl_->broker_mutex);
    for (const detail::ProviderRecord& p : impl_->providers) {
        if (p.handle == provider) return p.interfaces;
    }
    throw Error("softhost: interfaces: no provider with handle " + std::to_string(provider));
}

void Host::render(int16_t* interleaved, size_t frames) { impl_->render(interleaved, nullptr, frames); }

void Host::render(int16_t* interleaved, float* mix, size_t frames) {
    // Impl::render takes a null mix to mean that none is wanted, so a missing buffer has to be
    // caught here.
    if (frames > 0 && !mix) throw Error("softhost: render: no buffer given for the float mix");
    impl_->render(interleaved, mix, frames);
}

std::vector<int16_t> Host::render(size_t frames) {
    // 2 x frames would wrap round to a buffer too small for the mix.
    if (frames > std::vector<int16_t>().max_size() / 2)
        throw Error("softhost: render: " + std::to_string(frames) + " frames do not fit in one buffer");
    std::vector<int16_t> out(2 * frames);
    impl_->render(out.data(), nullptr, frames);
    return out;
}

uint64_t Host::frames_rendered() const { return impl_->frames.load(); }

uint32_t Host::latency() const { return impl_->config.limiter ? static_cast<uint32_t>(impl_->limiter.lookahead()) : 0; }
uint32_t Host::now_ms() const { return impl_->time_ms(); }

void Host::start_output(Sink sink, const OutputConfig& output) {
    if (impl_->config.clock != Clock::real_time) throw Error("softhost: start_output needs a real-time host");
    if (!sink) throw Error("softhost: start_output: no sink given");
    if (output.block_frames < 16 || output.block_frames > 65536)
        throw Error("softhost: start_output: a block of " + std::to_string(output.block_frames) + " frames lies outside 16..65536");
    if (output.lead_blocks > 1024)
        throw Error("softhost: start_output: a lead of " + std::to_string(output.lead_blocks) + " blocks lies outside 0..1024");
    if (std::string problem = detail::priority_problem(output.priority); !problem.empty())
        throw Error("softhost: start_output: priority: " + problem);
    std::lock_guard lock(impl_->output_mutex);
    if (impl_->output_thread.joinable()) {
        if (impl_->output_active.load()) throw Error("softhost: start_output: the output is already running");
        // Cannot deadlock although output_mutex is held: once output_active is false the thread no
        // longer needs the mutex.
        impl_->output_thread.join();  // a sink failure ended it
    }
    // An earlier stop_output() leaves this set, and the new loop would end at once.
    impl_->output_quit = false;
    // Set before the thread starts, so render() refuses from here on and the thread's own clearing
    // always comes later.
    impl_->output_active.store(true);
    impl_->output_thread = std::thread([impl = impl_.get(), sink = std::move(sink), output] { impl->output_loop(sink, output); });
}

void Host::stop_output() {
    std::unique_lock lock(impl_->output_mutex);
    // Nothing was started, or it has been joined already; stopping again is harmless. A thread
    // ended by a sink failure is still joinable and goes on to the join below.
    if (!impl_->output_thread.joinable()) return;
    if (impl_->output_thread.get_id() == std::this_thread::get_id())
        throw Error("softhost: stop_output called from the output sink");
    // Changed under the mutex, so the loop cannot miss it between testing the flag and going to
    // sleep.
    impl_->output_quit = true;
    impl_->output_wake.notify_all();
    // The loop locks the mutex again after each block, so joining with it held would wait forever.
    // A block in progress is finished and delivered first.
    lock.unlock();
    impl_->output_thread.join();
}

bool Host::output_running() const { return impl_->output_active.load(); }

Statistics Host::statistics() const {
    Statistics s;
    const Impl::MixStats& m = impl_->stats;
    // Each counter is read on its own, without a lock, so while the mixer runs the values may come
    // from slightly different moments.
    s.underruns = m.underruns.load(std::memory_order_relaxed);
    s.underrun_frames = m.underrun_frames.load(std::memory_order_relaxed);
    s.limited_frames = m.limited_frames.load(std::memory_order_relaxed);
    s.clipped_samples = m.clipped_samples.load(std::memory_order_relaxed);
    s.peak_level = m.peak_level.load(std::memory_order_relaxed);
    s.frames_rendered = impl_->frames.load();
    s.timer_calls = impl_->timer_calls.load();
    s.rejected_calls = impl_->rejected.load();
    s.skipped_blocks = impl_->skipped_blocks.load();
    return s;
}

std::string Host::last_error() const {
    std::lock_guard lock(impl_->diag_mutex);
    return impl_->last_error;
}

std::string Host::last_rejection() const {
    std::lock_guard lock(impl_->diag_mutex);
    return impl_->last_rejection;
}

} // namespace softhost

// ------------------------------------------------------------------ imports

using softhost::current_host;

extern "C" {

int32_t VEX_get_preference(uint32_t number) {
    softhost::Host::Impl* h = current_host();
    // Without a host the answer is 0, the same as for an unknown preference, but nothing can be
    // recorded.
    if (!h) return 0;
    if (number == HOST_PREFERENCE_DEFAULT_VOLUME) return h->config.default_volume;
    h->reject("VEX_get_preference: unknown preference %u", number);
    return 0;
}

void VEX_set_error(const char* text) {
    if (softhost::Host::Impl* h = current_host()) h->set_error(text);
}

void VEX_lock(void) {
    if (softhost::Host::Impl* h = current_host()) h->lock_global();
}

void VEX_unlock(void) {
    if (softhost::Host::Impl* h = current_host()) h->unlock_global();
}

} // extern "C"
