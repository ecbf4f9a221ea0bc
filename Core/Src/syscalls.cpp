// System-call layer of the C library on the chip: there are no files and no console, so every
// descriptor operation fails with the error a closed descriptor gives. Only formatting into
// buffers is used by the firmware; these exist so that the library links and fails cleanly.
#if !defined(SIM_HOST)

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

extern "C" {

int _close(int fd);
int _fstat(int fd, struct stat* st);
off_t _lseek(int fd, off_t offset, int whence);
int _read(int fd, void* buf, size_t count);
int _write(int fd, const void* buf, size_t count);

int _open(const char*, int, ...) {
    errno = ENOSYS;
    return -1;
}

int _close(int) {
    errno = EBADF;
    return -1;
}

int _read(int, void*, size_t) {
    errno = EBADF;
    return -1;
}

int _write(int, const void*, size_t) {
    errno = EBADF;
    return -1;
}

off_t _lseek(int, off_t, int) {
    errno = EBADF;
    return -1;
}

int _fstat(int, struct stat*) {
    errno = EBADF;
    return -1;
}

int _isatty(int) {
    errno = EBADF;
    return 0;
}

// The firmware is the only process.
pid_t _getpid(void) {
    return 1;
}

// No signals can be delivered; abort() then ends in _exit.
int _kill(pid_t, int) {
    errno = EINVAL;
    return -1;
}

// Nothing to return to: stop with interrupts masked.
void _exit(int) {
    __asm volatile("cpsid i" ::: "memory");
    for (;;) {
    }
}

// A failed library assertion has no console to report to: stop the same way. Defining it here
// also keeps the library's own version, which formats to stderr, and stdio with it, out of flash.
void __assert_func(const char*, int, const char*, const char*) {
    __asm volatile("cpsid i" ::: "memory");
    for (;;) {
    }
}

} // extern "C"

#endif // !SIM_HOST
