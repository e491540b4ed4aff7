// Files that must be regular ones (a settings file, a catalog file), opened
// so that nothing blocks on them: without blocking, and looked at as opened,
// not by their name before, which may name another file by the time it is
// opened. A FIFO put in a file's place would wait for a writer for ever, a
// device never end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kit {

class TRegularFile {
public:
    enum TOutcome { Opened, Missing, NotRegular, Unreadable };

    // path in UTF-8; see Outcome.
    explicit TRegularFile(const std::string& path);
    ~TRegularFile();
    TRegularFile(const TRegularFile&) = delete;
    TRegularFile& operator=(const TRegularFile&) = delete;

    TOutcome Outcome() const { return outcome_; }
    // What it is when NotRegular ("a folder", "a FIFO", "a device", "a
    // socket", "not a file"); the system's reason when Unreadable.
    const std::string& Why() const { return why_; }

    // The size and the time of the last write (nanoseconds, on the system's
    // own scale) as they are now; false when they cannot be had.
    bool Times(std::uint64_t& size, std::int64_t& modified) const;
    // Up to n bytes from offset on; how many were read, -1 on a failure.
    long long ReadAt(void* into, std::size_t n, std::uint64_t offset) const;
    // Whether path names this very file now.
    bool IsAt(const std::string& path) const;
    // The descriptor (POSIX) or handle (Windows) it was opened as.
    std::intptr_t Native() const { return native_; }

private:
    TOutcome outcome_ = Unreadable;
    std::string why_;
    std::intptr_t native_ = -1;
};

// The contents of the regular file at path, read from what was opened: at
// most maxSize + 1 bytes, so that a larger file shows as one. Outcome and
// Why as TRegularFile's.
struct TFileContents {
    TRegularFile::TOutcome Outcome = TRegularFile::Unreadable;
    std::string Why;
    std::string Bytes;
};
TFileContents ReadRegularFile(const std::string& path, std::size_t maxSize);
// The same of a file already opened, for what is asked of it first.
TFileContents ReadRegularFile(const TRegularFile& file, std::size_t maxSize);

} // namespace kit
