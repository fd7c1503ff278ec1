// The known name nearest to a mistyped one, for "did you mean".
#include "suggest.h"

#include <algorithm>

namespace render {

size_t edit_distance(std::string_view a, std::string_view b) {
    // Three rows of the table: two back for a swap, one back, this one.
    std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                row[j] = std::min(row[j], before[j - 2] + 1);
            }
        }
        std::swap(before, previous);
        std::swap(previous, row);
    }
    return previous[b.size()];
}

std::optional<std::string> nearest_name(std::string_view typed, const std::vector<std::string>& known) {
    const size_t dashes = std::min(typed.find_first_not_of('-'), typed.size());
    const size_t allowed = (typed.size() - dashes) / 3;
    std::optional<std::string> best;
    size_t best_distance = allowed + 1;
    for (const std::string& name : known) {
        const size_t d = edit_distance(typed, name);
        if (d < best_distance && d > 0) {
            best = name;
            best_distance = d;
        }
    }
    return best;
}

} // namespace render
