/* Public interface of the z3d_surround provider module.
 *
 * The records, constants and entries that cross the boundary between the
 * module and the host that loads it. Widths are fixed; fields that carry an
 * address are pointer-sized. docs/abi.md describes the whole binary
 * interface.
 *
 * A host does not link against the module, so it does not call the entries
 * below by name: `Z3D_activate(1)` would not link. The module registers two
 * interfaces from inside dlopen, and each entry is the routine of a
 * function row of one of them:
 *   Z3D_AUDIO_INTERFACE_NAME   every entry below except the two of the
 *                              sample reverb attributes and DllMain (which
 *                              the module's own constructor calls);
 *   Z3D_SAMPLE_INTERFACE_NAME  Z3D_3D_sample_query_attribute and
 *                              Z3D_3D_set_sample_preference, with the rows of
 *                              the reverb attributes (tokens 2..4).
 * The declarations give each routine's type for decltype, e.g. with the
 * software host:
 *   auto activate = audio.function<decltype(Z3D_activate)>("Z3D_activate");
 *   activate(1);
 * Provider attributes and preferences are rows too: "Maximum supported
 * samples" is set before activation with
 *   audio.set_preference("Maximum supported samples", 16)
 * which answers -1 (this preference has no previous value to give back).
 * docs/host-guide.md has the table of rows. */
#ifndef Z3D_SURROUND_H
#define Z3D_SURROUND_H

#include <stdint.h>

#if defined(__GNUC__)
#define Z3D_EXPORT __attribute__((visibility("default")))
#else
#define Z3D_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status values, shared by 3D samples and the host's 2D samples. */
enum {
    SAMPLE_FREE = 1,
    SAMPLE_DONE = 2,
    SAMPLE_PLAYING = 4,
    SAMPLE_STOPPED = 8
};

/* First 32-bit word of every object handle. */
enum {
    OBJECT_SAMPLE = 0,
    OBJECT_LISTENER = 1
};

/* Interface rows. */
enum {
    ENTRY_FUNCTION = 0,
    ENTRY_ATTRIBUTE = 1,
    ENTRY_PREFERENCE = 2
};

enum {
    VALUE_NONE = 0,
    VALUE_INTEGER = 2,
    VALUE_VERSION = 3,
    VALUE_FLOAT = 4,
    VALUE_STRING = 7
};

/* Provider tokens (audio interface) and sample tokens (sample interface). */
enum {
    TOKEN_VERSION = -101,
    TOKEN_NAME = -100,
    TOKEN_MAX_SAMPLES = 0,
    TOKEN_REAR_ADVANCE = 1,
    TOKEN_REFLECT_TIME = 2,
    TOKEN_EFFECT_VOLUME = 3,
    TOKEN_DECAY_TIME = 4
};

/* Provider-level result codes. */
enum {
    Z3D_OK = 0,
    Z3D_ALREADY = 2,
    Z3D_NO_BUFFERS = 5,
    Z3D_NOT_READY = 8
};

#define Z3D_AUDIO_INTERFACE_NAME "Quarn 3D audio services"
#define Z3D_SAMPLE_INTERFACE_NAME "Quarn 3D sample services"
#define Z3D_AUDIO_INTERFACE_ROWS 46
#define Z3D_SAMPLE_INTERFACE_ROWS 8
#define Z3D_PROVIDER_NAME "Dolby Surround"
#define Z3D_PROVIDER_VERSION 257
#define Z3D_MODULE_FILE "z3d_surround.so"
/* Bytes of each stream buffer the module fills for the host: interleaved
   stereo, so one fill reads half as many bytes of the mono sound. */
#define Z3D_STREAM_BUFFER_BYTES 32768

typedef struct InterfaceEntry {
    int32_t kind;         /* ENTRY_* */
    const char* name;     /* lives as long as the module */
    intptr_t token;       /* the token, sign-extended; in a function row the routine's address */
    int32_t value_format; /* VALUE_* */
} InterfaceEntry;

/* SampleDataInfo.format: the one format the module reads. */
enum {
    SAMPLE_FORMAT_LINEAR_PCM = 1
};

typedef struct SampleDataInfo {
    int32_t format; /* SAMPLE_FORMAT_LINEAR_PCM */
    const void* data;
    uint32_t size;    /* bytes */
    int32_t rate;     /* Hz */
    int32_t bits;     /* 8 or 16 */
    int32_t channels; /* 1 */
} SampleDataInfo;

typedef void (*VexTimerCallback)(uint32_t user);

/* Entries. A host reaches them through the rows the module registers
 * (Z3D_AUDIO_INTERFACE_NAME, Z3D_SAMPLE_INTERFACE_NAME). Units: distances in
 * the caller's units, velocities in units per millisecond, times in
 * milliseconds unless stated, volume 0..127. Threads: every entry may be
 * called from the caller's own threads; the module serialises them with the
 * host's lock (VEX_lock) and its own. Callbacks the module registers run on
 * the host's timer thread. docs/host-guide.md walks through a session. */

/* Provider entries. */
/* Provider attribute by TOKEN_*: "Maximum supported samples" (0), "Rear advance samples" (1, frames),
 * "Name" (-100, address of a constant string), "Version" (-101, 257); 0 for any other token. Any thread. */
Z3D_EXPORT intptr_t PROVIDER_query_attribute(int32_t token);
/* Marks the provider started: 0, or Z3D_ALREADY ("Already started" in Z3D_error). Not needed for
 * activation. Caller's thread. */
Z3D_EXPORT int32_t Z3D_startup(void);
/* The provider's last start-up/shut-down message, or null when there is none. Clears nothing. */
Z3D_EXPORT const char* Z3D_error(void);
/* Undoes a start-up: 0, or Z3D_NOT_READY ("Not initialized") when not started. Caller's thread. */
Z3D_EXPORT int32_t Z3D_shutdown(void);
/* From *value (an int32_t): TOKEN_MAX_SAMPLES (samples the next activation asks for, at most 64;
 * answers -1) or TOKEN_REAR_ADVANCE (frames; answers the previous value; activation sets 32). -1 for
 * another token or a null value. Caller's thread. */
Z3D_EXPORT int32_t Z3D_set_provider_preference(int32_t token, const void* value);
/* enable 1: takes host samples, stream memory and the 30 Hz and 100 ms timers; enable 0 gives them
 * back. Z3D_OK, Z3D_ALREADY, Z3D_NO_BUFFERS or Z3D_NOT_READY (no digital driver; reason via VEX_set_error).
 * Caller's thread, never from a timer callback. */
Z3D_EXPORT int32_t Z3D_activate(int32_t enable);

/* 3D samples. */
/* A free 3D sample (status SAMPLE_DONE, defaults set), or null when inactive or all are in use. */
Z3D_EXPORT void* Z3D_allocate_3D_sample_handle(void);
/* Ends the sample and frees its slot; the handle is stale afterwards. */
Z3D_EXPORT void Z3D_release_3D_sample_handle(void* sample);
/* Plays from the beginning; needs data (no effect without). Sample entries: any thread; a null,
 * foreign or stale (released) handle is ignored, and its getters answer 0. */
Z3D_EXPORT void Z3D_start_3D_sample(void* sample);
/* Pauses a playing sample (SAMPLE_STOPPED), keeping its place. */
Z3D_EXPORT void Z3D_stop_3D_sample(void* sample);
/* Continues a stopped or ended sample from its offset. */
Z3D_EXPORT void Z3D_resume_3D_sample(void* sample);
/* Stops and rewinds (SAMPLE_DONE); the data stays attached. */
Z3D_EXPORT void Z3D_end_3D_sample(void* sample);
/* Attaches the caller's mono PCM (referenced, not copied: keep it alive while it plays) and
 * resets volume, rate, offset, loops and distances to defaults. 1 accepted, 0 refused (reason via VEX_set_error). */
Z3D_EXPORT int32_t Z3D_set_3D_sample_data(void* sample, const SampleDataInfo* info);
/* Volume 0..127 (127 full), before distance attenuation. */
Z3D_EXPORT void Z3D_set_3D_sample_volume(void* sample, int32_t volume);
/* Nominal rate in Hz; Doppler is applied on top of it. */
Z3D_EXPORT void Z3D_set_3D_sample_playback_rate(void* sample, int32_t hertz);
/* Read position in bytes into the data. */
Z3D_EXPORT void Z3D_set_3D_sample_offset(void* sample, uint32_t offset);
/* Passes to play: 1 once (default), n > 1 n times, 0 without end. */
Z3D_EXPORT void Z3D_set_3D_sample_loop_count(void* sample, int32_t count);
/* Loop region in bytes; loop_end -1 means the end of the data. */
Z3D_EXPORT void Z3D_set_3D_sample_loop_block(void* sample, int32_t loop_start, int32_t loop_end);
/* SAMPLE_FREE, SAMPLE_DONE, SAMPLE_PLAYING or SAMPLE_STOPPED (SAMPLE_FREE for a bad handle). */
Z3D_EXPORT int32_t Z3D_3D_sample_status(void* sample);
/* Volume 0..127 as set. */
Z3D_EXPORT int32_t Z3D_3D_sample_volume(void* sample);
/* The nominal rate in Hz, not the Doppler-shifted one. */
Z3D_EXPORT int32_t Z3D_3D_sample_playback_rate(void* sample);
/* Current read position in bytes. */
Z3D_EXPORT uint32_t Z3D_3D_sample_offset(void* sample);
/* Length of the attached data in bytes. */
Z3D_EXPORT uint32_t Z3D_3D_sample_length(void* sample);
/* Passes still to play (counts down as passes complete; 0 without end). */
Z3D_EXPORT int32_t Z3D_3D_sample_loop_count(void* sample);
/* Distances in the caller's units: silent beyond max_distance, no attenuation within
 * min_distance. The third and fourth are kept for Z3D_3D_sample_distances to give back and
 * change nothing that is heard (any value is accepted). */
Z3D_EXPORT void Z3D_set_3D_sample_distances(void* sample, float max_distance, float min_distance, float third, float fourth);
/* The four distances; each null pointer is skipped. */
Z3D_EXPORT void Z3D_3D_sample_distances(void* sample, float* max_distance, float* min_distance, float* third, float* fourth);
/* How many 3D samples are playing (0 before the first activation). Any thread. */
Z3D_EXPORT int32_t Z3D_active_3D_sample_count(void);

/* Listener and objects. */
/* The one listener (same handle every call; it is never closed). */
Z3D_EXPORT void* Z3D_3D_open_listener(void);
/* Does nothing, for any handle (the listener lives as long as the module). */
Z3D_EXPORT void Z3D_3D_close_listener(void* object); /* also the row "Z3D_3D_close_object" */
/* Null: there are no 3D objects besides samples and the listener. */
Z3D_EXPORT void* Z3D_3D_open_object(void);
/* Position in the caller's units. Object entries take a 3D sample or the listener, any thread: a null
 * handle is ignored; another handle must point to 4 readable bytes and is ignored unless it is a pool sample
 * or its first word is OBJECT_LISTENER; a stale sample handle changes only the freed record. */
Z3D_EXPORT void Z3D_set_3D_position(void* object, float x, float y, float z);
/* Velocity as a direction times magnitude, in units per millisecond. */
Z3D_EXPORT void Z3D_set_3D_velocity(void* object, float dx, float dy, float dz, float magnitude);
/* Velocity in units per millisecond (drives Doppler and the 100 ms auto-update). */
Z3D_EXPORT void Z3D_set_3D_velocity_vector(void* object, float x, float y, float z);
/* Facing and up vectors (normalised here); for the listener they set front and right. */
Z3D_EXPORT void Z3D_set_3D_orientation(void* object, float face_x, float face_y, float face_z, float up_x, float up_y, float up_z);
/* Position; each null pointer is skipped. */
Z3D_EXPORT void Z3D_3D_position(void* object, float* x, float* y, float* z);
/* Velocity in units per millisecond; each null pointer is skipped. */
Z3D_EXPORT void Z3D_3D_velocity(void* object, float* x, float* y, float* z);
/* Facing and up vectors; each null pointer is skipped. */
Z3D_EXPORT void Z3D_3D_orientation(void* object, float* face_x, float* face_y, float* face_z, float* up_x, float* up_y, float* up_z);
/* Moves the object by velocity x milliseconds. */
Z3D_EXPORT void Z3D_3D_update_position(void* object, float milliseconds);
/* enable 1: the module's 100 ms timer moves the object along its velocity (timer thread). */
Z3D_EXPORT void Z3D_3D_auto_update_position(void* object, int32_t enable);

/* Sample reverb attributes (sample interface). */
/* "Reflect time" (2, s), "Effect volume" (3, 0..1), "Decay time" (4, s) as the float's bit pattern;
 * 0 for another token or a bad handle. */
Z3D_EXPORT int32_t Z3D_3D_sample_query_attribute(void* sample, int32_t token);
/* Sets a reverb attribute (tokens as above) from *value (a float) and answers the previous value's
 * bit pattern; -1 for another token, a null value or a bad handle. */
Z3D_EXPORT int32_t Z3D_3D_set_sample_preference(void* sample, int32_t token, const void* value);

/* Load notification (reason 1 load, 0 unload), called by the module's own ELF constructor and
 * destructor inside dlopen/dlclose; a host never calls it. */
Z3D_EXPORT int32_t DllMain(void* instance, uint32_t reason, void* reserved);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* Z3D_SURROUND_H */
