// Host-locked memory: the blocks of VEX_mem_alloc_lock, bounded by the
// configured limit, and their release.
#include <cstring>
#include <new>

#include "host_impl.h"

namespace softhost {

namespace {

// Blocks are obtained with the aligned form of operator new, so each matching delete must pass
// this same alignment.
constexpr uint32_t kBlockAlignment = 64;

} // namespace

void* Host::Impl::mem_alloc(uint32_t bytes) noexcept {
    if (bytes == 0) {
        reject("VEX_mem_alloc_lock: 0 bytes asked");
        return nullptr;
    }
    std::lock_guard lock(state_mutex);
    // The limit counts bytes as asked, not as rounded below; a request that lands exactly on the
    // limit still passes.
    if (block_bytes + bytes > config.memory_limit) {
        reject("VEX_mem_alloc_lock: %u bytes would pass the memory limit", bytes);
        return nullptr;
    }
    // Rounds up to whole alignment units: 1 byte takes 64, 100 bytes take (100 + 63) / 64 = 2
    // units, so 128. Widening first keeps the sum out of 32-bit arithmetic.
    const size_t rounded = (static_cast<size_t>(bytes) + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
    void* p = ::operator new(rounded, std::align_val_t{kBlockAlignment}, std::nothrow);
    if (!p) {
        reject("VEX_mem_alloc_lock: out of memory for %u bytes", bytes);
        return nullptr;
    }
    try {
        // Keyed by start address with the size as asked, which mem_free later subtracts from
        // block_bytes. If the insert throws, the block is released before the total has changed.
        blocks.emplace(reinterpret_cast<uintptr_t>(p), bytes);
    } catch (...) {
        ::operator delete(p, std::align_val_t{kBlockAlignment});
        reject("VEX_mem_alloc_lock: out of memory for the block table");
        return nullptr;
    }
    block_bytes += bytes;
    std::memset(p, 0, rounded);  // a provider reading before writing hears silence, the same every run
    return p;
}

void Host::Impl::mem_free(void* memory) noexcept {
    if (!memory) return;
    std::lock_guard lock(state_mutex);
    // Only the exact start address matches; a pointer into the middle of a block is rejected.
    const auto it = blocks.find(reinterpret_cast<uintptr_t>(memory));
    if (it == blocks.end()) {
        reject("VEX_mem_free_lock: %p was not given out by VEX_mem_alloc_lock (or was freed already)", memory);
        return;
    }
    // Must come before the erase, which invalidates the iterator that supplies the range and the
    // size.
    drop_halves_in(it->first, it->first + it->second);
    block_bytes -= it->second;
    blocks.erase(it);
    ::operator delete(memory, std::align_val_t{kBlockAlignment});
}

void Host::Impl::free_all_memory() noexcept {
    std::lock_guard lock(state_mutex);
    for (const auto& [address, bytes] : blocks) {
        (void)bytes;
        ::operator delete(reinterpret_cast<void*>(address), std::align_val_t{kBlockAlignment});
    }
    blocks.clear();
    block_bytes = 0;
}

} // namespace softhost

// ------------------------------------------------------------------ imports

using softhost::current_host;

extern "C" {

void* VEX_mem_alloc_lock(uint32_t bytes) {
    softhost::Host::Impl* h = current_host();
    return h ? h->mem_alloc(bytes) : nullptr;
}

void VEX_mem_free_lock(void* memory) {
    // With no current host the call does nothing.
    if (softhost::Host::Impl* h = current_host()) h->mem_free(memory);
}

} // extern "C"
