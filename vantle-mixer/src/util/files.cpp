/*
 * Reads and writes whole files through POSIX calls, wrapping each descriptor in Fd so that a throw
 * or early return still closes it. Reading checks the file with stat, then read_text loops on read
 * until end of file and requires the bytes to be UTF-8. Replacing writes a temporary sibling and
 * renames it over the target. replace throws with one context per step and can sync both the file
 * and its directory, while replace_reporting returns a Status instead. Both first claim the
 * temporary path in a process-wide set, so two writers in this process never write the same
 * temporary file at once.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "util/error.hpp"

namespace vantle::files {

namespace {

[[noreturn]] void throw_errno(int err) { throw Error::from_os(err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close is reported.
  int close() {
    int rc = ::close(fd_);
    // The descriptor is marked closed even when close fails, so the destructor never closes that
    // number again, after which it may belong to another open file.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp.replace_extension("json.tmp");
  return tmp;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    // The lead byte fixes how many continuation bytes follow and which of its own bits begin the
    // code point; a stray continuation byte or a byte of 0xF8 or above falls to the final else.
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Example: with size 5, a 3-byte lead at i = 3 needs bytes 4 and 5; since 3 + 2 >= 5, the
    // truncated sequence is refused.
    if (i + extra >= bytes.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // Example: C0 80 decodes to 0, which is below the 2-byte minimum of 0x80, so the overlong NUL
    // is refused; ED A0 80 decodes to 0xD800, a surrogate.
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string read_text(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno);
  Fd file(fd);
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported as a failure.
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  // The check runs once, over the whole content, so a character split across two reads is still
  // judged whole.
  if (!is_valid_utf8(content)) throw Error("stream did not contain valid UTF-8");
  return content;
}

std::optional<std::string> read_state_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    // Other failures come again from the read below, in its wording.
  } else {
    // A directory, FIFO or device is refused before any open, so read_text never blocks on it.
    if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
      throw Error("too large: " + std::to_string(st.st_size) + " bytes (at most " + std::to_string(max_bytes) + ")");
    }
  }
  return read_text(path);
}

void write_whole(const std::filesystem::path& path, std::string_view bytes, Durability durability) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno(errno);
  Fd file(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Without kSyncToDisk the data may still sit in the page cache when this returns.
  if (durability == Durability::kSyncToDisk && ::fsync(file.get()) != 0) throw_errno(errno);
  if (file.close() != 0) throw_errno(errno);
}

void rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(errno);
}

void sync_parent_directory(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent path, which means the current directory.
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno);
  Fd handle(fd);
  if (::fsync(handle.get()) != 0) throw_errno(errno);
}

namespace {

constexpr const char* kTemporaryInUse = "in use by another writer";

// The temporary files being written in this process. Two writers of one target (a
// dropped `Mixer`'s thread stuck on a slow disk and its successor's) must never
// share a temporary file, or the renamed file could hold parts of both: the later
// one gives up that write instead.
class TemporaryClaim {
 public:
  explicit TemporaryClaim(std::filesystem::path tmp) : tmp_(std::move(tmp)) {
    // insert returns false as its second value when another claim already holds the path, so only
    // the first of two concurrent writers gets it.
    std::lock_guard lock(mutex());
    claimed_ = in_use().insert(tmp_).second;
  }
  ~TemporaryClaim() {
    // An object that did not claim the path must not erase it, because the path belongs to the
    // writer that did claim it.
    if (!claimed_) return;
    std::lock_guard lock(mutex());
    in_use().erase(tmp_);
  }
  TemporaryClaim(const TemporaryClaim&) = delete;
  TemporaryClaim& operator=(const TemporaryClaim&) = delete;

  bool claimed() const { return claimed_; }

 private:
  // Never destroyed: a writer thread that is not waited for may still save during exit.
  static std::mutex& mutex() {
    static auto* instance = new std::mutex;
    return *instance;
  }
  static std::set<std::filesystem::path>& in_use() {
    static auto* instance = new std::set<std::filesystem::path>;
    return *instance;
  }

  std::filesystem::path tmp_;
  bool claimed_ = false;
};

}  // namespace

Status replace_reporting(const std::filesystem::path& target, std::string_view bytes, const StepTexts& steps,
                         Durability durability) {
  const auto tmp = temporary_sibling(target);
  // The claim lives until the function returns, covering the rename as well, so no other writer in
  // the process can truncate the temporary file between the write and the rename.
  const TemporaryClaim claim(tmp);
  // The refusal comes before the open, so the other writer's temporary file is never truncated
  // under it.
  if (!claim.claimed()) return Error(kTemporaryInUse).context(steps.create);
  auto failed = [](const char* step, int err) { return Error::from_os(err).context(step); };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failed(steps.create, errno);
  Fd file(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    // A short write is not an error; the loop continues from `done` until every byte is written.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(steps.write, errno);
    done += static_cast<std::size_t>(n);
  }
  if (durability == Durability::kSyncToDisk) (void)::fsync(file.get());
  file.close();
  // A failure here leaves the target unchanged and the complete temporary file in place.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return failed(steps.rename, errno);
  return std::nullopt;
}

void replace(const std::filesystem::path& target, std::string_view bytes, Durability durability) {
  const auto tmp = temporary_sibling(target);
  // The claim is held across both the write and the rename, for the same reason as in
  // replace_reporting.
  const TemporaryClaim claim(tmp);
  with_context("writing " + tmp.string(), [&] {
    if (!claim.claimed()) throw Error(kTemporaryInUse);
    write_whole(tmp, bytes, durability);
  });
  with_context("renaming " + tmp.string() + " to " + target.string(), [&] { rename_over(tmp, target); });
  if (durability == Durability::kSyncToDisk) {
    // This runs only after the rename, since syncing the directory is what makes the new name
    // last.
    with_context("syncing directory of " + target.string(), [&] { sync_parent_directory(target); });
  }
}

}  // namespace vantle::files
