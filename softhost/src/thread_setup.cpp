// Naming and scheduling the calling thread.
#include "thread_setup.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace softhost::detail {

namespace {

int policy_of(Scheduling s) {
    switch (s) {
    case Scheduling::fifo: return SCHED_FIFO;
    case Scheduling::round_robin: return SCHED_RR;
    case Scheduling::normal: break;
    }
    return SCHED_OTHER;
}

const char* name_of(Scheduling s) {
    switch (s) {
    case Scheduling::fifo: return "fifo";
    case Scheduling::round_robin: return "round_robin";
    case Scheduling::normal: break;
    }
    return "normal";
}

} // namespace

// Returns an empty string for a usable priority. Unknown enum values are refused first, because
// policy_of and name_of would quietly treat them as normal.
std::string priority_problem(const ThreadPriority& p) {
    if (p.scheduling != Scheduling::normal && p.scheduling != Scheduling::fifo && p.scheduling != Scheduling::round_robin)
        return "unknown scheduling";
    if (p.scheduling == Scheduling::normal) {
        if (p.level != 0) return "a level of " + std::to_string(p.level) + " goes with fifo or round_robin only, not normal";
        return {};
    }
    // The system supplies the range: on Linux it is 1..99 for both policies, so fifo with level 0
    // is refused.
    const int low = sched_get_priority_min(policy_of(p.scheduling));
    const int high = sched_get_priority_max(policy_of(p.scheduling));
    if (p.level < low || p.level > high)
        return std::string(name_of(p.scheduling)) + " level " + std::to_string(p.level) + " lies outside " +
               std::to_string(low) + ".." + std::to_string(high);
    return {};
}

bool apply_priority(const ThreadPriority& p, char* why, size_t size) noexcept {
    sched_param param{};
    // SCHED_OTHER accepts only priority 0 on Linux, so the level is ignored for normal.
    param.sched_priority = p.scheduling == Scheduling::normal ? 0 : p.level;
    // The pthread call returns its error code instead of setting errno, so that code is what gets
    // tested and turned into text below.
    const int code = pthread_setschedparam(pthread_self(), policy_of(p.scheduling), &param);
    if (code == 0) return true;
    if (why && size > 0) {
        char reason[128];
        // This is the GNU strerror_r: the text it returns may lie outside reason, so only the
        // returned pointer is used.
        const char* text = strerror_r(code, reason, sizeof reason);
        const char* hint = code == EPERM ? " (the process needs CAP_SYS_NICE or an RLIMIT_RTPRIO of at least the level)" : "";
        std::snprintf(why, size, "%s level %d: %s%s", name_of(p.scheduling), p.level, text, hint);
    }
    return false;
}

void name_thread(const char* name) noexcept {
    // Linux allows 15 characters plus the terminator and refuses longer names outright, so the
    // name is cut to fit first.
    char kept[16];
    std::snprintf(kept, sizeof kept, "%s", name);
    pthread_setname_np(pthread_self(), kept);
}

} // namespace softhost::detail

namespace softhost {

// An invalid request throws; a valid one the system refuses returns the reason, and success
// returns an empty string.
std::string set_thread_priority(const ThreadPriority& priority) {
    if (std::string problem = detail::priority_problem(priority); !problem.empty())
        throw Error("softhost: set_thread_priority: " + problem);
    char why[320];
    if (detail::apply_priority(priority, why, sizeof why)) return {};
    return why;
}

} // namespace softhost
