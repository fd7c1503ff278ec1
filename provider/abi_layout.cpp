// Compile-time checks of the records that cross the boundary, by data
// model: on a 32-bit Linux target (ILP32: i386, armhf) they have exactly
// the described layout; on a 64-bit one (LP64: x86-64, arm64) the fields
// that carry an address are pointer-sized and the records take their
// natural layout. Another data model is refused until its layout is known.
#include <cstddef>

#include "samples/sample3d.h"
#include "z3d_surround.h"

static_assert(offsetof(Sample3D, kind) == 0);
static_assert(sizeof(Sample3D::kind) == 4);

#if __SIZEOF_POINTER__ == 4 && __SIZEOF_LONG__ == 4 && __SIZEOF_INT__ == 4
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
#elif __SIZEOF_POINTER__ == 8 && __SIZEOF_LONG__ == 8 && __SIZEOF_INT__ == 4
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
#else
#error "the records' layout is known for ILP32 and LP64 Linux targets only"
#endif
