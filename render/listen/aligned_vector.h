// Vectors whose storage starts on a 64-byte line: the active decoder's
// sixteen-lane loads and stores then never straddle two lines.
#ifndef Z3D_RENDER_ALIGNED_VECTOR_H
#define Z3D_RENDER_ALIGNED_VECTOR_H

#include <cstddef>
#include <new>
#include <vector>

namespace render {

template <typename T>
struct LineAligned {
    using value_type = T;
    static constexpr std::align_val_t LINE{64};
    LineAligned() = default;
    template <typename U>
    LineAligned(const LineAligned<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), LINE)); }
    void deallocate(T* p, size_t) { ::operator delete(p, LINE); }
    template <typename U>
    bool operator==(const LineAligned<U>&) const {
        return true;
    }
};

template <typename T>
using AlignedVector = std::vector<T, LineAligned<T>>;

} // namespace render

#endif // Z3D_RENDER_ALIGNED_VECTOR_H
