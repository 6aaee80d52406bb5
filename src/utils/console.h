#pragma once
// Standard output for the few lines the console gets (banner, dev-mode SQL,
// diagnostics). Each line is written whole and flushed at once, so it shows
// immediately even when standard output is a file or a journal.
#include <string_view>

namespace utils {

void Println(std::string_view line);

}  // namespace utils
