#include "port/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace korvane {

namespace {

std::unexpected<Error> ioError(FailureInfo* why, const char* what, int err = 0) noexcept {
  if (why != nullptr) why->set(what, err);
  return std::unexpected(Error::Io);
}

// A path that is not a regular file. A directory is described by EISDIR,
// anything else (a FIFO, a device, a socket) by no errno.
std::unexpected<Error> notRegular(FailureInfo* why, const char* what, mode_t mode) noexcept {
  if (why != nullptr) why->setKind(what, S_ISDIR(mode) ? EISDIR : 0);
  return std::unexpected(Error::Io);
}

long systemWrite(int fd, const void* data, std::size_t len) noexcept {
  return ::write(fd, data, len);
}
int systemFsync(int fd) noexcept { return ::fsync(fd); }

constexpr FileOps c_system_ops{systemWrite, systemFsync};

int openRetrying(const char* path, int flags, mode_t mode = 0) noexcept {
  for (;;) {
    const int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Replacements in one process never pick the same temporary name; another
// process differs by its pid, and O_EXCL (or linkat) settles any clash.
std::atomic<std::uint64_t> g_temp_counter{0};

constexpr std::size_t c_temp_name_room = 96;
// More links than this in a row are a loop.
constexpr int c_max_link_hops = 40;

// Which pids a temporary name's pid can be checked against: a hash of the
// host name and the identity of the process's pid namespace, so that a
// name written by a process on another machine sharing the directory, or
// in another container, is never mistaken for one of ours. `known` is
// false when the namespace cannot be told (no /proc): stale files are then
// left alone.
struct PidScope {
  std::uint64_t tag = 0;
  bool known = false;
};

PidScope pidScope() noexcept {
  static const PidScope scope = [] {
    // FNV-1a over the host name, then the namespace's device and inode.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    auto mix = [&h](const void* data, std::size_t len) {
      const auto* p = static_cast<const unsigned char*>(data);
      for (std::size_t i = 0; i < len; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
    };
    struct utsname host;
    if (::uname(&host) == 0) mix(host.nodename, std::strlen(host.nodename));
    struct stat ns;
    const bool known = ::stat("/proc/self/ns/pid", &ns) == 0;
    if (known) {
      const std::uint64_t id[2] = {static_cast<std::uint64_t>(ns.st_dev),
                                   static_cast<std::uint64_t>(ns.st_ino)};
      mix(id, sizeof id);
    }
    return PidScope{h, known};
  }();
  return scope;
}

// ".korvane-<scope>-<pid>-<n>.tmp" into `out` (NUL-terminated, at most
// c_temp_name_room bytes).
void tempFileName(std::uint64_t pid, std::uint64_t n, char* out) noexcept {
  std::snprintf(out, c_temp_name_room, ".korvane-%016llx-%llu-%llu.tmp",
                static_cast<unsigned long long>(pidScope().tag),
                static_cast<unsigned long long>(pid), static_cast<unsigned long long>(n));
}

// "<directory of path>" + tempFileName(this process, n) into `out`.
void tempName(const char* path, std::size_t dir_len, std::uint64_t n, char* out) noexcept {
  std::memcpy(out, path, dir_len);
  tempFileName(static_cast<std::uint64_t>(::getpid()), n, out + dir_len);
}

// The pid in `name` when it is a temporary name of our scope, else 0.
std::uint64_t tempFilePid(const char* name) noexcept {
  char prefix[40];
  std::snprintf(prefix, sizeof prefix, ".korvane-%016llx-",
                static_cast<unsigned long long>(pidScope().tag));
  const std::size_t prefix_len = std::strlen(prefix);
  if (std::strncmp(name, prefix, prefix_len) != 0) return 0;
  // <pid>-<n>.tmp, both plain decimal numbers.
  const char* p = name + prefix_len;
  std::uint64_t pid = 0;
  const char* digits = p;
  while (*p >= '0' && *p <= '9' && p - digits < 10) pid = pid * 10 + std::uint64_t(*p++ - '0');
  if (p == digits || *p++ != '-') return 0;
  digits = p;
  while (*p >= '0' && *p <= '9' && p - digits < 20) ++p;
  if (p == digits || std::strcmp(p, ".tmp") != 0) return 0;
  return pid;
}

// Removes from the directory `dir` the temporary files that saves of
// processes of our scope left behind when they were killed: those whose
// process has ended. A save that is running keeps its file (its process is
// alive, or it is this one); a pid since reused by a live process keeps a
// stale file until that process ends too. Best effort: nothing here fails
// a save.
void removeStaleTemporaries(const char* dir) noexcept {
  if (!pidScope().known) return;
  const int dir_fd = openRetrying(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* listing = ::fdopendir(dir_fd);
  if (listing == nullptr) {
    ::close(dir_fd);
    return;
  }
  const auto self = static_cast<std::uint64_t>(::getpid());
  while (const dirent* entry = ::readdir(listing)) {
    const std::uint64_t pid = tempFilePid(entry->d_name);
    if (pid == 0 || pid == self || pid > std::uint64_t{INT32_MAX}) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // alive, or unknown
    (void)::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(listing);  // closes dir_fd too
}

std::size_t directoryLength(const std::string& path) noexcept {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

void syncDirectory(const char* path, std::size_t dir_len, char* scratch) noexcept {
  if (dir_len == 0) {
    scratch[0] = '.';
    scratch[1] = '\0';
  } else {
    std::memcpy(scratch, path, dir_len);
    scratch[dir_len] = '\0';
  }
  const int fd = openRetrying(scratch, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The new file is complete and in place once rename returns; a directory
  // that cannot be flushed (some file systems refuse) does not undo that.
  (void)::fsync(fd);
  ::close(fd);
}

// Where a save to `path` writes: `path` itself, or the file its chain of
// symbolic links ends at (which need not exist). `mode` gets the permission
// bits of an existing target.
struct Target {
  std::string path;
  bool exists = false;
  mode_t mode = 0;
};

std::expected<Target, Error> resolveTarget(const char* path, FailureInfo* why) {
  Target t;
  t.path = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(t.path.c_str(), &st) != 0) {
      if (errno == ENOENT) return t;  // a new file, possibly through a dangling link
      return ioError(why, "cannot examine", errno);
    }
    if (S_ISLNK(st.st_mode)) {
      if (hops == c_max_link_hops) return ioError(why, "cannot follow the links of", ELOOP);
      std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      for (;;) {
        const ssize_t n = ::readlink(t.path.c_str(), link.data(), link.size());
        if (n < 0) return ioError(why, "cannot follow the links of", errno);
        if (static_cast<std::size_t>(n) < link.size()) {
          link.resize(static_cast<std::size_t>(n));
          break;
        }
        link.resize(link.size() * 2);
      }
      // A relative link is relative to the directory that holds it.
      t.path = link.front() == '/' ? link : t.path.substr(0, directoryLength(t.path)) + link;
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      return notRegular(why, "exists and is not a regular file", st.st_mode);
    }
    t.exists = true;
    t.mode = st.st_mode & 07777;
    return t;
  }
}

// Whether an unnamed file can be given a name later: linkat reaches it
// through /proc/self/fd.
bool canNameUnnamedFiles() noexcept { return ::access("/proc/self/fd", X_OK) == 0; }

}  // namespace

const FileOps& systemFileOps() noexcept { return c_system_ops; }

std::size_t temporaryFileName(std::uint64_t pid, std::uint64_t n, char* out,
                              std::size_t room) noexcept {
  char name[c_temp_name_room];
  tempFileName(pid, n, name);
  const std::size_t len = std::strlen(name);
  if (room > len) std::memcpy(out, name, len + 1);
  return len;
}

// ---------------------------------------------------------------------------
// ReplacementFile

std::expected<ReplacementFile, Error> ReplacementFile::create(const char* path, const FileOps& ops,
                                                              FailureInfo* why) noexcept {
  std::expected<Target, Error> target = std::unexpected(Error::OutOfMemory);
  // Following the links builds strings, which throw; nothing else may
  // leave this noexcept function as an exception either.
  try {
    target = resolveTarget(path, why);
  } catch (const std::bad_alloc&) {
    if (why != nullptr) why->set("out of memory");
    return std::unexpected(Error::OutOfMemory);
  } catch (...) {  // std::length_error from a link longer than a string holds
    if (why != nullptr) why->set("has links that cannot be followed");
    return std::unexpected(Error::Unexpected);
  }
  if (!target) return std::unexpected(target.error());
  const std::string& p = target->path;
  const std::size_t dir_len = directoryLength(p);
  auto target_name = Buffer<char>::make(p.size() + 1);
  auto temp = Buffer<char>::make(dir_len + c_temp_name_room);
  if (!target_name || !temp) {
    if (why != nullptr) why->set("out of memory");
    return std::unexpected(Error::OutOfMemory);
  }
  std::memcpy(target_name->data(), p.c_str(), p.size() + 1);

  ReplacementFile file;
  file.target_ = std::move(*target_name);
  file.temp_ = std::move(*temp);
  file.dir_len_ = dir_len;
  file.ops_ = &ops;
  file.why_ = why;

  char* dir = file.temp_.data();
  if (dir_len == 0) {
    std::strcpy(dir, ".");
  } else {
    std::memcpy(dir, p.data(), dir_len);
    dir[dir_len] = '\0';
  }
  // A save killed after naming its file and before renaming it (or, without
  // unnamed files, at any point) leaves that file behind; the next save into
  // the directory removes it once its process has ended.
  removeStaleTemporaries(dir);

  // An unnamed file in the target's directory: nothing of it is visible
  // before commit, and nothing is left if the process dies before it is
  // named.
  if (canNameUnnamedFiles()) {
    file.fd_ = openRetrying(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (file.fd_ >= 0) {
      file.unnamed_ = true;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return ioError(why, "cannot create a file in the directory of", errno);
    }
  }
  // Elsewhere a named temporary file, removed again on failure.
  for (int attempt = 0; attempt < 100 && file.fd_ < 0; ++attempt) {
    tempName(p.c_str(), dir_len, g_temp_counter.fetch_add(1, std::memory_order_relaxed),
             file.temp_.data());
    file.fd_ = openRetrying(file.temp_.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file.fd_ >= 0) file.named_ = true;
    if (file.fd_ < 0 && errno != EEXIST) {
      return ioError(why, "cannot create a file in the directory of", errno);
    }
  }
  if (file.fd_ < 0) return ioError(why, "cannot create a file in the directory of", EEXIST);
  if (target->exists && ::fchmod(file.fd_, target->mode) != 0) {
    return file.fail("cannot set the permissions of the new file for");
  }
  return file;
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      dir_len_(other.dir_len_),
      fd_(std::exchange(other.fd_, -1)),
      unnamed_(other.unnamed_),
      named_(std::exchange(other.named_, false)),
      ops_(other.ops_),
      why_(other.why_) {}

ReplacementFile::~ReplacementFile() { abandon(); }

void ReplacementFile::abandon() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (named_) ::unlink(temp_.data());
  named_ = false;
}

std::unexpected<Error> ReplacementFile::fail(const char* what) noexcept {
  const int err = errno;
  abandon();
  return ioError(why_, what, err);
}

Status ReplacementFile::write(std::span<const std::uint8_t> bytes) noexcept {
  if (fd_ < 0) return ioError(why_, "cannot write");
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const long n = ops_->write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ioError(why_, "cannot write", errno);
    }
    if (n == 0) return ioError(why_, "cannot write", ENOSPC);  // no progress: a full device
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return ok();
}

Status ReplacementFile::commit() noexcept {
  if (fd_ < 0) return ioError(why_, "cannot write");
  while (ops_->fsync(fd_) != 0) {
    if (errno != EINTR) return fail("cannot flush");
  }
  if (unnamed_) {
    // Named only now, just before it takes the target's place.
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
    for (int attempt = 0; attempt < 100 && !named_; ++attempt) {
      tempName(target_.data(), dir_len_, g_temp_counter.fetch_add(1, std::memory_order_relaxed),
               temp_.data());
      if (::linkat(AT_FDCWD, proc, AT_FDCWD, temp_.data(), AT_SYMLINK_FOLLOW) == 0) {
        named_ = true;
      } else if (errno != EEXIST) {
        return fail("cannot give the new file a name beside");
      }
    }
    if (!named_) return fail("cannot give the new file a name beside");
  }
  // Every byte is on stable storage; an error from closing changes nothing.
  ::close(fd_);
  fd_ = -1;
  if (::rename(temp_.data(), target_.data()) != 0) return fail("cannot rename the new file over");
  named_ = false;
  syncDirectory(target_.data(), dir_len_, temp_.data());
  return ok();
}

// ---------------------------------------------------------------------------
// InputFile

std::expected<InputFile, Error> InputFile::open(const char* path, FailureInfo* why) noexcept {
  InputFile file;
  file.why_ = why;
  // Non-blocking: opening a FIFO without a writer returns at once instead
  // of waiting for one; it is then refused below without a read.
  file.fd_ = openRetrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file.fd_ < 0) return ioError(why, "cannot open", errno);
  struct stat st;
  if (::fstat(file.fd_, &st) != 0) return ioError(why, "cannot examine", errno);
  if (!S_ISREG(st.st_mode)) return notRegular(why, "is not a regular file", st.st_mode);
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), pos_(other.pos_), why_(other.why_) {}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status InputFile::readExactly(std::uint8_t* dest, std::size_t len) noexcept {
  if (auto s = readAt(pos_, dest, len); !s) return s;
  pos_ += len;
  return ok();
}

Status InputFile::readAt(std::uint64_t offset, std::uint8_t* dest, std::size_t len) noexcept {
  if (offset > size_ || len > size_ - offset) return std::unexpected(Error::CorruptIndex);
  while (len > 0) {
    const ssize_t n = ::pread(fd_, dest, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ioError(why_, "cannot read", errno);
    }
    if (n == 0) return std::unexpected(Error::CorruptIndex);  // the file shrank
    dest += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return ok();
}

}  // namespace korvane
