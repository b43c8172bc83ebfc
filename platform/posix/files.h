// The file object behind a line handle of the POSIX backend.
#ifndef QEL_UART_POSIX_FILES_H
#define QEL_UART_POSIX_FILES_H

#include "handles.h"

namespace qel_posix {

struct File : Object {
    File() : Object(Kind::File) {}
    ~File() override;

    int fd = -1;
    COMMTIMEOUTS timeouts{};
};

}  // namespace qel_posix

#endif  // QEL_UART_POSIX_FILES_H
