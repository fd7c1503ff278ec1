// Uses what needs C++17 in softhost.h (std::string_view, std::optional).
#include <softhost/softhost.h>

int main() {
    softhost::Host host;
    return host.find_interface("none") ? 1 : 0;
}
