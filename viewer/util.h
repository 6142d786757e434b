// Byte counts as the short texts with binary units that the viewer shows.
#pragma once

#include <string>

namespace util {

// "1023 B", "1.5 kiB", ... in the process-wide locale in force at the call.
std::string format_filesize(unsigned long long bytes);

} // namespace util
