#include "standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

namespace tool {

bool keep_standard_descriptors_open() {
    const int modes[3] = {O_RDONLY, O_RDONLY, O_WRONLY};
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        // The lowest free number is taken, and every number below fd is open.
        int opened = open("/dev/null", modes[fd]);
        if (opened != fd) {
            if (opened >= 0) close(opened);
            return false;
        }
    }
    return true;
}

}  // namespace tool
