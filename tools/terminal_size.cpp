/*
 * Finds the size of the terminal on stdout, asking the kernel first, then COLUMNS and LINES, then
 * settling for 80 columns.
 */
#include "terminal_size.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tool {

namespace {

// A positive decimal from the environment, or 0.
unsigned from_environment(const char *name) {
    const char *text = std::getenv(name);
    // The first-digit test keeps out the blanks and signs that strtoul would accept, and five
    // digits at most cannot overflow.
    if (text == nullptr || *text < '1' || *text > '9' || std::strlen(text) > 5) return 0;
    char *end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    // Text after the digits, as in "80x", makes the whole value count as unset.
    return *end == '\0' ? static_cast<unsigned>(value) : 0;
}

}  // namespace

terminal_size stdout_terminal_size() {
    terminal_size size;
    if (!isatty(STDOUT_FILENO)) return size;
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
        size.columns = ws.ws_col;
        size.rows = ws.ws_row;
    }
    if (size.columns == 0) {
        size.columns = from_environment("COLUMNS");
        size.rows = from_environment("LINES");
    }
    if (size.columns == 0) size.columns = 80;
    return size;
}

}  // namespace tool
