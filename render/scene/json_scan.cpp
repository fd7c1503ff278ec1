/*
 * Checks UTF-8 through simdjson, sparing the scanner's header that include.
 */
#include "json_scan.h"

#include <simdjson.h>

namespace render::json_scan_detail {

// Scan skips this call for pure ASCII strings.
bool valid_utf8(const char* bytes, size_t size) { return simdjson::validate_utf8(bytes, size); }

} // namespace render::json_scan_detail
