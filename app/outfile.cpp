#include "app/outfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "app/stop_signal.h"

namespace sim::app {

namespace {

std::atomic<unsigned> g_temp_count{0};

std::filesystem::path temp_beside(const std::filesystem::path& path) {
    std::string name = ".";
    name += path.filename().string();
    name += ".tmp-";
    name += std::to_string(getpid());
    name += '-';
    name += std::to_string(g_temp_count.fetch_add(1));
    return path.parent_path() / name;
}

std::string cause(int err) {
    return std::strerror(err);
}

} // namespace

OutputFile::OutputFile(std::filesystem::path path) : path_(std::move(path)), temp_(temp_beside(path_)) {
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        const int err = errno;
        throw RunError("cannot write " + path_.string() + ": " + cause(err));
    }
    temp_slot_ = register_temp_file(temp_.c_str());
    buffer_.reserve(kBufferSize + 4096);
}

OutputFile::~OutputFile() {
    if (!committed_) discard();
}

void OutputFile::fail(const char* what, int err) {
    discard();
    throw RunError(std::string(what) + " " + path_.string() + ": " + cause(err));
}

void OutputFile::flush() {
    write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
}

void OutputFile::write_through(std::string_view s) {
    if (!buffer_.empty()) flush();
    write_all(s.data(), s.size());
}

void OutputFile::write_all(const char* p, std::size_t left) {
    if (fd_ < 0) throw RunError("cannot write " + path_.string() + ": the file is closed");
    reserve(written_ + left);
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", errno);
        }
        if (n == 0) fail("cannot write", EIO);
        p += n;
        left -= static_cast<std::size_t>(n);
        written_ += static_cast<std::size_t>(n);
    }
}

// A long file goes to disk blocks reserved ahead of it (the size unchanged): the kernel takes a write
// into the page cache at about two thirds of the cost, having no block to reserve for each page.
// Without the call on this system, or the space, the writes go as they would.
void OutputFile::reserve(std::size_t end) {
#if defined(FALLOC_FL_KEEP_SIZE) && defined(__linux__)
    if (end <= reserved_ || end < kBufferSize || !reserving_) return;
    constexpr std::size_t kAhead = std::size_t{8} << 20;
    reserving_ = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reserved_),
                             static_cast<off_t>(end + kAhead - reserved_)) == 0;
    if (reserving_) reserved_ = end + kAhead;
    trim_ = true; // (a call that failed may have reserved some)
#else
    (void)end;
    reserving_ = false; // (nothing to reserve with: the fields stay as they are)
    (void)reserved_;
#endif
}

void OutputFile::commit() {
    if (committed_) return;
    flush();
    // The blocks reserved past the end go back.
    if (trim_ && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0) fail("cannot write", errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail("cannot write", errno);
    if (::rename(temp_.c_str(), path_.c_str()) != 0) fail("cannot rename the finished file to", errno);
    committed_ = true;
    unregister_temp_file(std::exchange(temp_slot_, -1));
}

void OutputFile::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!committed_) ::unlink(temp_.c_str());
    unregister_temp_file(std::exchange(temp_slot_, -1));
    buffer_.clear();
}

void write_file_atomically(
    const std::filesystem::path& path,
    const std::function<bool(const std::string& temp_path, std::string* error)>& write_to) {
    const std::filesystem::path temp = temp_beside(path);
    std::string error;
    struct Registered {
        int slot;
        ~Registered() { unregister_temp_file(slot); }
    } registered{register_temp_file(temp.c_str())};
    if (!write_to(temp.string(), &error)) {
        ::unlink(temp.c_str());
        // The writer names the file it was given; the user knows the file by its own name.
        for (std::size_t at; (at = error.find(temp.string())) != std::string::npos;)
            error.replace(at, temp.string().size(), path.string());
        throw RunError(error.empty() ? "cannot write " + path.string() : error);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw RunError("cannot rename the finished file to " + path.string() + ": " + cause(err));
    }
}

void write_text_atomically(const std::filesystem::path& path, std::string_view text) {
    OutputFile f(path);
    f.write(text);
    f.commit();
}

} // namespace sim::app
