// The host's own threads: their names and their scheduling.
#ifndef SOFTHOST_THREAD_SETUP_H
#define SOFTHOST_THREAD_SETUP_H

#include <cstddef>

#include "softhost/softhost.h"

namespace softhost::detail {

// Empty when `priority` can be asked for, else what is wrong with it.
std::string priority_problem(const ThreadPriority& priority);

// Gives the calling thread `priority`, which priority_problem accepted.
// True when it took; else `why` (of `size` bytes) says why not and the
// thread keeps its scheduling.
bool apply_priority(const ThreadPriority& priority, char* why, size_t size) noexcept;

// Names the calling thread (at most 15 characters are kept), as tools such
// as top -H and gdb show it.
void name_thread(const char* name) noexcept;

} // namespace softhost::detail

#endif // SOFTHOST_THREAD_SETUP_H
