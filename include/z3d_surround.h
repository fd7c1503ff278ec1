/* Public interface of the z3d_surround provider module.
 *
 * The records, constants and entries that cross the boundary between the
 * module and the host that loads it. Widths are fixed; fields that carry an
 * address are pointer-sized. docs/abi.md describes the whole binary
 * interface. */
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

typedef struct InterfaceEntry {
    int32_t kind;         /* ENTRY_* */
    const char* name;     /* lives as long as the module */
    intptr_t token;       /* the token, sign-extended; in a function row the routine's address */
    int32_t value_format; /* VALUE_* */
} InterfaceEntry;

typedef struct SampleDataInfo {
    int32_t format; /* 1 = linear PCM */
    const void* data;
    uint32_t size;    /* bytes */
    int32_t rate;     /* Hz */
    int32_t bits;     /* 8 or 16 */
    int32_t channels; /* 1 */
} SampleDataInfo;

typedef void (*VexTimerCallback)(uint32_t user);

/* Provider entries. */
Z3D_EXPORT intptr_t PROVIDER_query_attribute(int32_t token);
Z3D_EXPORT int32_t Z3D_startup(void);
Z3D_EXPORT const char* Z3D_error(void);
Z3D_EXPORT int32_t Z3D_shutdown(void);
Z3D_EXPORT int32_t Z3D_set_provider_preference(int32_t token, const void* value);
Z3D_EXPORT int32_t Z3D_activate(int32_t enable);

/* 3D samples. */
Z3D_EXPORT void* Z3D_allocate_3D_sample_handle(void);
Z3D_EXPORT void Z3D_release_3D_sample_handle(void* sample);
Z3D_EXPORT void Z3D_start_3D_sample(void* sample);
Z3D_EXPORT void Z3D_stop_3D_sample(void* sample);
Z3D_EXPORT void Z3D_resume_3D_sample(void* sample);
Z3D_EXPORT void Z3D_end_3D_sample(void* sample);
Z3D_EXPORT int32_t Z3D_set_3D_sample_data(void* sample, const SampleDataInfo* info);
Z3D_EXPORT void Z3D_set_3D_sample_volume(void* sample, int32_t volume);
Z3D_EXPORT void Z3D_set_3D_sample_playback_rate(void* sample, int32_t hertz);
Z3D_EXPORT void Z3D_set_3D_sample_offset(void* sample, uint32_t offset);
Z3D_EXPORT void Z3D_set_3D_sample_loop_count(void* sample, int32_t count);
Z3D_EXPORT void Z3D_set_3D_sample_loop_block(void* sample, int32_t loop_start, int32_t loop_end);
Z3D_EXPORT int32_t Z3D_3D_sample_status(void* sample);
Z3D_EXPORT int32_t Z3D_3D_sample_volume(void* sample);
Z3D_EXPORT int32_t Z3D_3D_sample_playback_rate(void* sample);
Z3D_EXPORT uint32_t Z3D_3D_sample_offset(void* sample);
Z3D_EXPORT uint32_t Z3D_3D_sample_length(void* sample);
Z3D_EXPORT int32_t Z3D_3D_sample_loop_count(void* sample);
Z3D_EXPORT void Z3D_set_3D_sample_distances(void* sample, float max_distance, float min_distance, float third, float fourth);
Z3D_EXPORT void Z3D_3D_sample_distances(void* sample, float* max_distance, float* min_distance, float* third, float* fourth);
Z3D_EXPORT int32_t Z3D_active_3D_sample_count(void);

/* Listener and objects. */
Z3D_EXPORT void* Z3D_3D_open_listener(void);
Z3D_EXPORT void Z3D_3D_close_listener(void* object); /* also the row "Z3D_3D_close_object" */
Z3D_EXPORT void* Z3D_3D_open_object(void);
Z3D_EXPORT void Z3D_set_3D_position(void* object, float x, float y, float z);
Z3D_EXPORT void Z3D_set_3D_velocity(void* object, float dx, float dy, float dz, float magnitude);
Z3D_EXPORT void Z3D_set_3D_velocity_vector(void* object, float x, float y, float z);
Z3D_EXPORT void Z3D_set_3D_orientation(void* object, float face_x, float face_y, float face_z, float up_x, float up_y, float up_z);
Z3D_EXPORT void Z3D_3D_position(void* object, float* x, float* y, float* z);
Z3D_EXPORT void Z3D_3D_velocity(void* object, float* x, float* y, float* z);
Z3D_EXPORT void Z3D_3D_orientation(void* object, float* face_x, float* face_y, float* face_z, float* up_x, float* up_y, float* up_z);
Z3D_EXPORT void Z3D_3D_update_position(void* object, float milliseconds);
Z3D_EXPORT void Z3D_3D_auto_update_position(void* object, int32_t enable);

/* Sample reverb attributes (sample interface). */
Z3D_EXPORT int32_t Z3D_3D_sample_query_attribute(void* sample, int32_t token);
Z3D_EXPORT int32_t Z3D_3D_set_sample_preference(void* sample, int32_t token, const void* value);

/* Load notification; on Linux the module's ELF constructor and destructor call it. */
Z3D_EXPORT int32_t DllMain(void* instance, uint32_t reason, void* reserved);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* Z3D_SURROUND_H */
