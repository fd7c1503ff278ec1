/*
 * Hands every caller the same mutex.
 */
#include "fftw_planner.h"

namespace render {

std::mutex& fftw_planner() {
    // Built on first call, so static initialisers can lock it too.
    static std::mutex m;
    return m;
}

} // namespace render
