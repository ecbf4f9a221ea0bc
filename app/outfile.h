// Output files that readers never see half-written.
//
// An OutputFile is written under a temporary name beside its place (".NAME.tmp-PID-N" in the same
// directory, so the rename stays on one file system) and renamed to its name by commit(): a reader,
// or a second run writing the same name, finds the old whole file or the new whole file, never a mix.
// Writes are buffered and go to the temporary file as the buffer fills, so a long capture streams
// to disk; every write is checked when it is made. A file that is not committed (an error, an
// exception, a discard()) is removed.
//
//   OutputFile f(dir / "wave.vcd");   // throws RunError: "cannot create DIR/.wave.vcd.tmp-...: ..."
//   f.buffer() += "text";             // or f.write("text")
//   f.flush_if_full();                // throws RunError naming wave.vcd and strerror, file removed
//   f.commit();                       // flush, close, rename; throws RunError likewise
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sim::app {

// A file could not be written. The message names the file and the cause ("cannot write
// out/x.vcd: No space left on device").
struct RunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class OutputFile {
  public:
    static constexpr std::size_t kBufferSize = std::size_t{1} << 20;

    // Creates the temporary file beside `path` (the directory must exist).
    explicit OutputFile(std::filesystem::path path);
    ~OutputFile(); // removes the temporary file unless committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Text waiting to be written; append to it, then call flush_if_full().
    std::string& buffer() { return buffer_; }
    void write(std::string_view s) {
        buffer_.append(s);
        flush_if_full();
    }
    void flush_if_full() {
        if (buffer_.size() >= kBufferSize) flush();
    }
    // Writes the buffer to the temporary file. Throws RunError (and removes the file) on failure.
    void flush();
    // Writes the buffer, then `s` straight to the file, without copying it (large pieces of text).
    // Throws RunError (and removes the file) on failure.
    void write_through(std::string_view s);
    // Flushes, closes and renames the file to its name. Throws RunError (the file removed) on failure.
    void commit();
    // Removes the temporary file; nothing is left. Never throws.
    void discard() noexcept;

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& temp_path() const { return temp_; }
    bool committed() const { return committed_; }
    // Bytes written to the file so far (not counting the buffer).
    std::size_t written() const { return written_; }

  private:
    [[noreturn]] void fail(const char* what, int err);
    void write_all(const char* p, std::size_t n);
    void reserve(std::size_t end);

    std::filesystem::path path_, temp_;
    int fd_ = -1;
    std::string buffer_;
    std::size_t written_ = 0;
    std::size_t reserved_ = 0; // disk blocks reserved up to here (commit() gives back the rest)
    bool reserving_ = true, trim_ = false;
    bool committed_ = false;
    int temp_slot_ = -1; // in the table a second signal removes (app/stop_signal.h)
};

// Writes a whole file through `write_to(temp_path, error)`, a writer that takes a file name (a PNG
// encoder), under a temporary name beside `path`, and renames it into place when the writer
// succeeds. On failure the temporary file is removed and RunError is thrown with the writer's
// error (or the rename's).
void write_file_atomically(
    const std::filesystem::path& path,
    const std::function<bool(const std::string& temp_path, std::string* error)>& write_to);

// A whole text file, written atomically.
void write_text_atomically(const std::filesystem::path& path, std::string_view text);

} // namespace sim::app
