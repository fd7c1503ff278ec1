// libFuzzer target: the module, linked in, driven through its registered
// tables by a host of the fuzzer's making (fuzz_host.cpp). Each input is
// decoded into a sequence of entry calls with arbitrary arguments, host
// answers and timer ticks; the host's rules are checked after every call.
//
// Input: a stream of operations, each one byte naming it followed by the
// bytes of its arguments; an input that runs out of bytes reads zeros.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_host.h"
#include "module_state.h"
#include "z3d_surround.h"

namespace {

// Hands out the input bytes front to back through one cursor, so the order of reads decides what
// each byte means. The data is borrowed from the caller and must outlive the reader.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    // Past the end this yields 0 and leaves the cursor alone, so an operation cut short by the end
    // of input still completes, with zero arguments.
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // The first byte read becomes the highest: 01 02 03 04 gives 0x01020304. Fewer than four bytes
    // left are filled up with low zero bytes.
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    // Mostly ordinary values, sometimes any bit pattern (NaN, infinities,
    // subnormals).
    float real() {
        // A kind below 200 takes one more byte as a whole number from -128 to 127, scaled to
        // thousandths when the kind is a multiple of 8: kind 16 then byte 0xFF gives -0.001. The
        // other 56 kinds take four bytes as a raw float.
        const uint8_t kind = byte();
        if (kind < 200) return static_cast<float>(static_cast<int8_t>(byte())) * (kind % 8 == 0 ? 0.001f : 1.0f);
        return std::bit_cast<float>(u32());
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// The entries, found by name in the rows the module registered, as any
// host finds them.
struct Entries {
    // Each pointer takes its type from the header's declaration but its value from the registered
    // row, so calls go through the table and not straight to the linked symbol. It is null until
    // resolve_entries has run.
    decltype(&PROVIDER_query_attribute) PROVIDER_query_attribute = nullptr;
    decltype(&Z3D_3D_auto_update_position) Z3D_3D_auto_update_position = nullptr;
    decltype(&Z3D_3D_close_listener) Z3D_3D_close_listener = nullptr;
    decltype(&Z3D_3D_open_object) Z3D_3D_open_object = nullptr;
    decltype(&Z3D_3D_orientation) Z3D_3D_orientation = nullptr;
    decltype(&Z3D_3D_position) Z3D_3D_position = nullptr;
    decltype(&Z3D_3D_sample_distances) Z3D_3D_sample_distances = nullptr;
    decltype(&Z3D_3D_sample_length) Z3D_3D_sample_length = nullptr;
    decltype(&Z3D_3D_sample_loop_count) Z3D_3D_sample_loop_count = nullptr;
    decltype(&Z3D_3D_sample_offset) Z3D_3D_sample_offset = nullptr;
    decltype(&Z3D_3D_sample_playback_rate) Z3D_3D_sample_playback_rate = nullptr;
    decltype(&Z3D_3D_sample_query_attribute) Z3D_3D_sample_query_attribute = nullptr;
    decltype(&Z3D_3D_sample_status) Z3D_3D_sample_status = nullptr;
    decltype(&Z3D_3D_sample_volume) Z3D_3D_sample_volume = nullptr;
    decltype(&Z3D_3D_set_sample_preference) Z3D_3D_set_sample_preference = nullptr;
    decltype(&Z3D_3D_update_position) Z3D_3D_update_position = nullptr;
    decltype(&Z3D_3D_velocity) Z3D_3D_velocity = nullptr;
    decltype(&Z3D_activate) Z3D_activate = nullptr;
    decltype(&Z3D_active_3D_sample_count) Z3D_active_3D_sample_count = nullptr;
    decltype(&Z3D_allocate_3D_sample_handle) Z3D_allocate_3D_sample_handle = nullptr;
    decltype(&Z3D_end_3D_sample) Z3D_end_3D_sample = nullptr;
    decltype(&Z3D_error) Z3D_error = nullptr;
    decltype(&Z3D_release_3D_sample_handle) Z3D_release_3D_sample_handle = nullptr;
    decltype(&Z3D_resume_3D_sample) Z3D_resume_3D_sample = nullptr;
    decltype(&Z3D_set_3D_orientation) Z3D_set_3D_orientation = nullptr;
    decltype(&Z3D_set_3D_position) Z3D_set_3D_position = nullptr;
    decltype(&Z3D_set_3D_sample_data) Z3D_set_3D_sample_data = nullptr;
    decltype(&Z3D_set_3D_sample_distances) Z3D_set_3D_sample_distances = nullptr;
    decltype(&Z3D_set_3D_sample_loop_block) Z3D_set_3D_sample_loop_block = nullptr;
    decltype(&Z3D_set_3D_sample_loop_count) Z3D_set_3D_sample_loop_count = nullptr;
    decltype(&Z3D_set_3D_sample_offset) Z3D_set_3D_sample_offset = nullptr;
    decltype(&Z3D_set_3D_sample_playback_rate) Z3D_set_3D_sample_playback_rate = nullptr;
    decltype(&Z3D_set_3D_sample_volume) Z3D_set_3D_sample_volume = nullptr;
    decltype(&Z3D_set_3D_velocity) Z3D_set_3D_velocity = nullptr;
    decltype(&Z3D_set_3D_velocity_vector) Z3D_set_3D_velocity_vector = nullptr;
    decltype(&Z3D_set_provider_preference) Z3D_set_provider_preference = nullptr;
    decltype(&Z3D_shutdown) Z3D_shutdown = nullptr;
    decltype(&Z3D_start_3D_sample) Z3D_start_3D_sample = nullptr;
    decltype(&Z3D_startup) Z3D_startup = nullptr;
    decltype(&Z3D_stop_3D_sample) Z3D_stop_3D_sample = nullptr;
    decltype(&Z3D_3D_open_listener) Z3D_3D_open_listener = nullptr;
};

Entries entries;

// F is deduced from the member being filled, and the cast accepts whatever address the row holds.
// Nothing here checks the signature, so the name must belong to the member it is paired with.
template <class F>
void find(F& out, const char* name) {
    const auto& rows = fuzz_host::function_rows();
    const auto it = rows.find(name);
    // Has to end the run when a row is missing, because the next line dereferences the iterator.
    if (it == rows.end()) fuzz_host::broken("row missing", name);
    out = reinterpret_cast<F>(it->second);
}

// Needs the module loaded first, since the rows exist only once it has registered them. Runs after
// each load, at the start of an input and after a reload. A new entry needs a member in Entries
// and a line here with the same name.
void resolve_entries() {
    Entries& e = entries;
    find(e.PROVIDER_query_attribute, "PROVIDER_query_attribute");
    find(e.Z3D_3D_auto_update_position, "Z3D_3D_auto_update_position");
    find(e.Z3D_3D_close_listener, "Z3D_3D_close_listener");
    find(e.Z3D_3D_open_object, "Z3D_3D_open_object");
    find(e.Z3D_3D_orientation, "Z3D_3D_orientation");
    find(e.Z3D_3D_position, "Z3D_3D_position");
    find(e.Z3D_3D_sample_distances, "Z3D_3D_sample_distances");
    find(e.Z3D_3D_sample_length, "Z3D_3D_sample_length");
    find(e.Z3D_3D_sample_loop_count, "Z3D_3D_sample_loop_count");
    find(e.Z3D_3D_sample_offset, "Z3D_3D_sample_offset");
    find(e.Z3D_3D_sample_playback_rate, "Z3D_3D_sample_playback_rate");
    find(e.Z3D_3D_sample_query_attribute, "Z3D_3D_sample_query_attribute");
    find(e.Z3D_3D_sample_status, "Z3D_3D_sample_status");
    find(e.Z3D_3D_sample_volume, "Z3D_3D_sample_volume");
    find(e.Z3D_3D_set_sample_preference, "Z3D_3D_set_sample_preference");
    find(e.Z3D_3D_update_position, "Z3D_3D_update_position");
    find(e.Z3D_3D_velocity, "Z3D_3D_velocity");
    find(e.Z3D_activate, "Z3D_activate");
    find(e.Z3D_active_3D_sample_count, "Z3D_active_3D_sample_count");
    find(e.Z3D_allocate_3D_sample_handle, "Z3D_allocate_3D_sample_handle");
    find(e.Z3D_end_3D_sample, "Z3D_end_3D_sample");
    find(e.Z3D_error, "Z3D_error");
    find(e.Z3D_release_3D_sample_handle, "Z3D_release_3D_sample_handle");
    find(e.Z3D_resume_3D_sample, "Z3D_resume_3D_sample");
    find(e.Z3D_set_3D_orientation, "Z3D_set_3D_orientation");
    find(e.Z3D_set_3D_position, "Z3D_set_3D_position");
    find(e.Z3D_set_3D_sample_data, "Z3D_set_3D_sample_data");
    find(e.Z3D_set_3D_sample_distances, "Z3D_set_3D_sample_distances");
    find(e.Z3D_set_3D_sample_loop_block, "Z3D_set_3D_sample_loop_block");
    find(e.Z3D_set_3D_sample_loop_count, "Z3D_set_3D_sample_loop_count");
    find(e.Z3D_set_3D_sample_offset, "Z3D_set_3D_sample_offset");
    find(e.Z3D_set_3D_sample_playback_rate, "Z3D_set_3D_sample_playback_rate");
    find(e.Z3D_set_3D_sample_volume, "Z3D_set_3D_sample_volume");
    find(e.Z3D_set_3D_velocity, "Z3D_set_3D_velocity");
    find(e.Z3D_set_3D_velocity_vector, "Z3D_set_3D_velocity_vector");
    find(e.Z3D_set_provider_preference, "Z3D_set_provider_preference");
    find(e.Z3D_shutdown, "Z3D_shutdown");
    find(e.Z3D_start_3D_sample, "Z3D_start_3D_sample");
    find(e.Z3D_startup, "Z3D_startup");
    find(e.Z3D_stop_3D_sample, "Z3D_stop_3D_sample");
    find(e.Z3D_3D_open_listener, "Z3D_3D_open_listener");
}

// The caller's PCM: any bytes will do; only where they are read matters.
const auto* const pcm_bytes = [] {
    // Static storage keeps the array alive after the lambda returns, so the pointer stays valid
    // for the whole process.
    static uint8_t bytes[1 << 16];
    // Adding the high byte of the index keeps the pattern from repeating every 256 bytes: index 0
    // gives 0, while index 256 gives 1.
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + (i >> 8));
    return bytes;
}();
// Must match the size of the array above, because it bounds the sizes passed with pcm_bytes.
constexpr uint32_t PCM_BYTES = 1 << 16;
// This and int_value are globals, so the address given to a preference entry still points at live
// storage after the call. Later operations overwrite the value in place.
float float_value;
int32_t int_value;
int32_t foreign_word = 7;

// The handles an operation may act on: the ones handed out, and every other
// kind a careless application might pass.
struct Handles {
    // Releasing a sample, deactivating or reloading does not clear a slot, so later operations can
    // pass a handle that is no longer allocated.
    void* held[8] = {};
    // One byte picks both the kind of handle and the particular one. An exhausted input reads 0
    // and so gets null.
    void* pick(Reader& in) {
        const uint8_t k = in.byte();
        switch (k % 8) {
        case 0: return nullptr;
        case 1: return entries.Z3D_3D_open_listener();
        case 2: return &foreign_word;
        // The address of a genuine pool record, whether or not it is currently allocated: a
        // plausible handle that may never have been handed out.
        case 3: return &sample_pool.records[k % POOL_SIZE];
        // Points four bytes into a record, so it lies inside the pool's memory without being the
        // start of the record.
        case 4: return reinterpret_cast<uint8_t*>(&sample_pool.records[k % POOL_SIZE]) + 4;
        default: return held[k % 8];
        }
    }
};

void after_entry(const char* name) { fuzz_host::expect_unlocked(name); }

// Plays one input against a loaded module with resolved entries, and unloads it at the end. Each
// pass consumes at least the operation byte, so the loop ends after at most as many passes as
// there are bytes.
void run(Reader& in) {
    Handles h;
    // 1 from a successful activation until a successful deactivation or an unload. It decides
    // whether an unload must be followed by the check that everything was given back.
    int32_t expected_active = 0;
    while (!in.done()) {
        const uint8_t op = in.byte();
        // The remainder makes every byte a valid operation: 0, 40 and 80 all activate, and only
        // remainder 39 reaches the default. Changing the divisor or renumbering cases changes what
        // saved inputs do.
        switch (op % 40) {
        case 0: {
            const int32_t result = entries.Z3D_activate(1);
            // A refused activation leaves the flag as it was, so an earlier success still counts.
            if (result == Z3D_OK) expected_active = 1;
            break;
        }
        case 1: {
            if (entries.Z3D_activate(0) == Z3D_OK) {
                fuzz_host::expect_everything_given_back("entries.Z3D_activate(0)");
                expected_active = 0;
            }
            break;
        }
        case 2: int_value = static_cast<int8_t>(in.byte()); entries.Z3D_set_provider_preference(TOKEN_MAX_SAMPLES, &int_value); break;
        case 3: int_value = in.i32(); entries.Z3D_set_provider_preference(TOKEN_REAR_ADVANCE, &int_value); break;
        case 4: h.held[in.byte() % 8] = entries.Z3D_allocate_3D_sample_handle(); break;
        case 5: entries.Z3D_release_3D_sample_handle(h.pick(in)); break;
        case 6: entries.Z3D_start_3D_sample(h.pick(in)); break;
        case 7: entries.Z3D_stop_3D_sample(h.pick(in)); break;
        case 8: entries.Z3D_resume_3D_sample(h.pick(in)); break;
        case 9: entries.Z3D_end_3D_sample(h.pick(in)); break;
        case 10: {
            void* s = h.pick(in);
            SampleDataInfo info{};
            // Fields are mostly plausible, so that many calls get beyond argument checks: format
            // is 1 unless the deciding byte is a multiple of 4, and bits and channels are weighted
            // in the same way.
            info.format = in.byte() % 4 == 0 ? in.i32() : 1;
            info.bits = in.byte() % 4 == 0 ? static_cast<int8_t>(in.byte()) : (in.byte() % 2 ? 16 : 8);
            info.channels = in.byte() % 8 == 0 ? static_cast<int8_t>(in.byte()) : 1;
            const uint8_t rate_kind = in.byte();
            // Ordinary rates run from 4000 to 63700 in steps of 300. Kinds from 200 up take any
            // 32-bit value, zero and negatives included.
            info.rate = rate_kind < 200 ? 4000 + rate_kind * 300 : in.i32();
            // The size runs from 0 to 65536 inclusive, so it never claims more than pcm_bytes
            // holds.
            info.size = in.u32() % (PCM_BYTES + 1);
            info.data = in.byte() % 16 == 0 ? nullptr : pcm_bytes;
            // The host is told of each positive rate before the entry sees it, here and for
            // playback rates below.
            if (info.rate > 0) fuzz_host::note_rate(info.rate);
            entries.Z3D_set_3D_sample_data(s, in.byte() % 32 == 0 ? nullptr : &info);
            break;
        }
        // The remainder keeps the sign, so volumes run from -299 to 299 and cover both sides of
        // the usual range.
        case 11: entries.Z3D_set_3D_sample_volume(h.pick(in), in.i32() % 300); break;
        case 12: {
            void* s = h.pick(in);
            const int32_t hz = in.i32();
            if (hz > 0) fuzz_host::note_rate(hz);
            entries.Z3D_set_3D_sample_playback_rate(s, hz);
            break;
        }
        case 13: entries.Z3D_set_3D_sample_offset(h.pick(in), in.u32()); break;
        case 14: entries.Z3D_set_3D_sample_loop_count(h.pick(in), static_cast<int8_t>(in.byte())); break;
        case 15: {
            void* s = h.pick(in);
            // Each bound lies between -69999 and 69999, so a block can be negative, reversed or
            // beyond the 65536 bytes of PCM.
            const int32_t a = in.i32() % 70000;
            const int32_t b = in.i32() % 70000;
            entries.Z3D_set_3D_sample_loop_block(s, a, b);
            break;
        }
        case 16: {
            void* s = h.pick(in);
            // Initialisers in one declaration run left to right, so the bytes always go to a, b, c
            // and d in that order. Calls inside an argument list would have no fixed order.
            const float a = in.real(), b = in.real(), c = in.real(), d = in.real();
            entries.Z3D_set_3D_sample_distances(s, a, b, c, d);
            break;
        }
        case 17: {
            void* s = h.pick(in);
            const float x = in.real(), y = in.real(), z = in.real();
            entries.Z3D_set_3D_position(s, x, y, z);
            break;
        }
        case 18: {
            void* s = h.pick(in);
            const float x = in.real(), y = in.real(), z = in.real();
            entries.Z3D_set_3D_velocity_vector(s, x, y, z);
            break;
        }
        case 19: {
            void* s = h.pick(in);
            const float x = in.real(), y = in.real(), z = in.real(), m = in.real();
            entries.Z3D_set_3D_velocity(s, x, y, z, m);
            break;
        }
        case 20: {
            void* s = h.pick(in);
            float v[6];
            for (float& c : v) c = in.real();
            entries.Z3D_set_3D_orientation(s, v[0], v[1], v[2], v[3], v[4], v[5]);
            break;
        }
        case 21: entries.Z3D_3D_update_position(h.pick(in), in.real()); break;
        case 22: entries.Z3D_3D_auto_update_position(h.pick(in), in.byte() % 2); break;
        case 23: {
            void* s = h.pick(in);
            float v[6];
            uint32_t mask = in.byte();
            // Bit i of the mask decides whether output i is a real address or null, so the getters
            // meet mixed sets: mask 5 passes the first and third outputs of the position call and
            // null for the second.
            auto out = [&](int i) { return (mask >> i) & 1 ? &v[i] : nullptr; };
            entries.Z3D_3D_position(s, out(0), out(1), out(2));
            entries.Z3D_3D_velocity(s, out(3), out(4), out(5));
            entries.Z3D_3D_orientation(s, out(0), out(1), out(2), out(3), out(4), out(5));
            entries.Z3D_3D_sample_distances(s, out(0), out(1), out(2), out(3));
            (void)entries.Z3D_3D_sample_volume(s);
            (void)entries.Z3D_3D_sample_playback_rate(s);
            (void)entries.Z3D_3D_sample_offset(s);
            (void)entries.Z3D_3D_sample_length(s);
            (void)entries.Z3D_3D_sample_loop_count(s);
            (void)entries.Z3D_3D_sample_status(s);
            break;
        }
        case 24: {
            void* s = h.pick(in);
            // The remainder of a signed byte gives tokens from -7 to 7, negative ones included.
            const int32_t token = static_cast<int8_t>(in.byte()) % 8;
            float_value = in.real();
            entries.Z3D_3D_set_sample_preference(s, token, in.byte() % 16 == 0 ? nullptr : &float_value);
            break;
        }
        case 25: (void)entries.Z3D_3D_sample_query_attribute(h.pick(in), static_cast<int8_t>(in.byte()) % 8); break;
        case 26:
        case 27:
        case 28:
        case 38: {
            // Timer ticks are the commonest operation: they are what streams.
            const std::vector<HostTimer> timers = fuzz_host::timers();
            // The check also guards the remainder against division by zero. With no timers, no
            // byte is consumed and the next one is read as an operation.
            if (!timers.empty()) fuzz_host::fire(timers[in.byte() % timers.size()]);
            break;
        }
        case 29: {
            // Names a host sample from 1 to 16 without checking that the module holds it. Up to
            // seven answers follow, each from -2 to 2.
            const HostSample sample = 1 + in.byte() % 16;
            std::vector<int32_t> queued(in.byte() % 8);
            for (int32_t& a : queued) a = static_cast<int8_t>(in.byte()) % 3;
            fuzz_host::queue_buffer_ready(sample, queued);
            break;
        }
        case 30: fuzz_host::answers().buffer_ready = static_cast<int8_t>(in.byte()) % 3; break;
        case 31: fuzz_host::advance_clock(in.u32() % 100000); break;
        case 32: {
            // A reference to the host's live answers, so these settings hold for all later
            // operations until changed again or until the next input resets them.
            fuzz_host::Answers& a = fuzz_host::answers();
            a.free_2d_samples = in.byte() % 40;
            a.fail_alloc_at = in.byte() % 4 == 0 ? 1 + in.byte() % 16 : 0;
            a.driver_present = in.byte() % 8 != 0;
            a.default_volume = in.byte() % 8 == 0 ? in.i32() : in.byte() % 128;
            // One time in four a stopped sample is reported as still playing.
            a.stopped_status = in.byte() % 4 == 0 ? SAMPLE_PLAYING : SAMPLE_STOPPED;
            break;
        }
        case 33: {
            const uint8_t k = in.byte() % 3;
            // A value of 2 calls neither and only asks for the error. Neither call touches
            // expected_active.
            if (k == 0) entries.Z3D_startup();
            if (k == 1) entries.Z3D_shutdown();
            (void)entries.Z3D_error();
            break;
        }
        case 34: (void)entries.PROVIDER_query_attribute(static_cast<int8_t>(in.byte())); break;
        case 35: (void)entries.Z3D_active_3D_sample_count(); break;
        case 36: {
            // Unload and load again, as a host that reloads its provider.
            DllMain(nullptr, 0, nullptr);
            // Has to come after the unload and before the flag is cleared: what is checked is that
            // unloading alone returned everything.
            if (expected_active) fuzz_host::expect_everything_given_back("unload while active");
            fuzz_host::expect_no_interfaces("unload");
            expected_active = 0;
            DllMain(nullptr, 1, nullptr);
            // The reload registers the rows anew, so the pointers are looked up again before the
            // next operation uses them.
            resolve_entries();
            break;
        }
        // Passes 2 or 3, the Windows reasons for a thread starting and ending; expected_active
        // stays as it is.
        case 37: DllMain(nullptr, 2 + in.byte() % 2, nullptr); break; // thread notifications
        default: {
            // Any word as a handle of the positioning entries.
            void* s = h.pick(in);
            entries.Z3D_3D_close_listener(s);
            (void)entries.Z3D_3D_open_object();
            break;
        }
        }
        // Runs after every operation, including those that only change the host's answers or
        // clock, so a lock left held is caught at the operation that left it.
        after_entry("an entry");
    }
    // The host unloads at the end: everything must come back.
    DllMain(nullptr, 0, nullptr);
    // An input that ends inactive skips this check, but the interfaces must be gone either way.
    if (expected_active) fuzz_host::expect_everything_given_back("final unload");
    fuzz_host::expect_no_interfaces("final unload");
}

} // namespace

// libFuzzer runs many inputs in one process, so host and module state are both reset before the
// module loads; otherwise a failure could depend on earlier inputs. Loading must precede
// resolve_entries, and run does the final unload. An empty input just loads and unloads the
// module.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_host::Answers answers;
    fuzz_host::reset(answers);
    fuzz_host::note_rate(22050); // the rate every new sample gets
    z3d_test::reset_module_state();
    DllMain(nullptr, 1, nullptr);
    resolve_entries();
    Reader in(data, size);
    run(in);
    return 0;
}
