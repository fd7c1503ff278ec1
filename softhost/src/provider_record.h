// A loaded provider as the broker keeps it (under broker_mutex; the lock
// order: host_impl.h): its library and the interfaces it registered.
#ifndef SOFTHOST_PROVIDER_RECORD_H
#define SOFTHOST_PROVIDER_RECORD_H

#include <cstdint>
#include <string>
#include <vector>

#include "softhost/softhost.h"

namespace softhost::detail {

struct ProviderRecord {
    uint32_t handle = 0;
    std::string path;
    void* library = nullptr;
    std::vector<Interface> interfaces;
};

} // namespace softhost::detail

#endif // SOFTHOST_PROVIDER_RECORD_H
