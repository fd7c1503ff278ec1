// Compile-time checks of the records that cross the boundary. On a 32-bit
// build they have exactly the described layout; on x86-64 the fields that
// carry an address are pointer-sized and the records take their natural
// layout.
#include <cstddef>

#include "samples/sample3d.h"
#include "z3d_surround.h"

static_assert(offsetof(Sample3D, kind) == 0);
static_assert(sizeof(Sample3D::kind) == 4);

#if defined(__i386__)
static_assert(sizeof(InterfaceEntry) == 16);
static_assert(offsetof(InterfaceEntry, kind) == 0);
static_assert(offsetof(InterfaceEntry, name) == 4);
static_assert(offsetof(InterfaceEntry, token) == 8);
static_assert(offsetof(InterfaceEntry, value_format) == 12);

static_assert(sizeof(SampleDataInfo) == 24);
static_assert(offsetof(SampleDataInfo, format) == 0);
static_assert(offsetof(SampleDataInfo, data) == 4);
static_assert(offsetof(SampleDataInfo, size) == 8);
static_assert(offsetof(SampleDataInfo, rate) == 12);
static_assert(offsetof(SampleDataInfo, bits) == 16);
static_assert(offsetof(SampleDataInfo, channels) == 20);
#elif defined(__x86_64__)
static_assert(sizeof(InterfaceEntry) == 32);
static_assert(offsetof(InterfaceEntry, name) == 8);
static_assert(offsetof(InterfaceEntry, token) == 16);
static_assert(offsetof(InterfaceEntry, value_format) == 24);

static_assert(sizeof(SampleDataInfo) == 32);
static_assert(offsetof(SampleDataInfo, data) == 8);
static_assert(offsetof(SampleDataInfo, size) == 16);
static_assert(offsetof(SampleDataInfo, rate) == 20);
static_assert(offsetof(SampleDataInfo, bits) == 24);
static_assert(offsetof(SampleDataInfo, channels) == 28);
#endif
