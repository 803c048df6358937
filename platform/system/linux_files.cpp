#include "system/linux_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <random>

namespace tallowmarch::platform {
namespace {

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kFile;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISLNK(mode)) return FileKind::kSymlink;
  return FileKind::kOther;
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Flushes a folder's entries; failures are not reported (the rename itself has happened).
void SyncFolder(const std::string& folder) {
  Fd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) fsync(fd.get());
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Copies the rest of `in` to `out`: copy_file_range where the kernel can, else read/write.
bool CopyContents(int in, int out) {
  bool kernelCopy = true;
  std::vector<char> buffer;
  for (;;) {
    if (kernelCopy) {
      const ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return true;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        return false;
      }
      kernelCopy = false;
      buffer.resize(1 << 20);
    }
    const ssize_t got = read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    if (!WriteAll(out, buffer.data(), static_cast<size_t>(got))) return false;
  }
}

// A name beside `destination` (a name below a folder, or a path) that no other file has yet.
// Its length does not depend on the destination's: a name as long as a folder allows can still be
// copied to.
std::string TemporaryNameFor(const std::string& destination) {
  static std::mt19937_64 random{std::random_device{}()};
  static const char kDigits[] = "0123456789abcdef";
  const size_t slash = destination.find_last_of('/');
  std::string name =
      (slash == std::string::npos ? std::string() : destination.substr(0, slash + 1)) +
      kCopyTemporaryPrefix;
  std::uint64_t value = random();
  for (size_t i = 0; i < kCopyTemporaryDigits; ++i, value >>= 4) name += kDigits[value & 15];
  return name;
}

// Opens `name` below `dir` (or the path `name` with AT_FDCWD) without ever blocking (a FIFO with
// no writer or reader would block a plain open) and keeps it only when it is a regular file;
// anything else is access denied.
int OpenRegularAt(int dir, const std::string& name, int flags, mode_t mode, std::uint32_t& error) {
  Fd fd(openat(dir, name.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) {
    error = errno == ENXIO ? kErrorAccessDenied : Win32ErrorFromErrno(errno);
    return -1;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = kErrorAccessDenied;
    return -1;
  }
  // Regular files ignore the flag, but reads and writes are plain blocking ones from here on.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd.Release();
}

int OpenRegular(const std::string& path, int flags, mode_t mode, std::uint32_t& error) {
  return OpenRegularAt(AT_FDCWD, path, flags, mode, error);
}

// The entries of the folder open on `fd` (which stays open), links not followed.
bool ListFolder(int fd, std::vector<DirectoryEntry>& out, std::uint32_t& error) {
  DIR* dir = fdopendir(dup(fd));
  if (dir == nullptr) {
    error = Win32ErrorFromErrno(errno);
    return false;
  }
  rewinddir(dir);  // the duplicate shares its position with `fd`
  out.clear();
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirectoryEntry item;
    item.name = name;
    switch (entry->d_type) {
      case DT_REG:
        item.kind = FileKind::kFile;
        break;
      case DT_DIR:
        item.kind = FileKind::kDirectory;
        break;
      case DT_LNK:
        item.kind = FileKind::kSymlink;
        break;
      default: {
        struct stat st {};
        item.kind = fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                        ? KindOf(st.st_mode)
                        : FileKind::kOther;
      }
    }
    out.push_back(std::move(item));
  }
  closedir(dir);
  return true;
}

// Renames `from` below `fromDir` to `to` below `toDir` (either a path with AT_FDCWD) with
// Windows' refusals. The caller flushes the folders.
bool MoveAt(int fromDir, const std::string& from, int toDir, const std::string& to,
            std::uint32_t& error) {
  // rename() would quietly replace an empty folder with a folder, and reports a folder moved
  // onto a file as ENOTDIR; Windows refuses both as access denied.
  struct stat target {};
  struct stat moved {};
  const bool targetThere = fstatat(toDir, to.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
  if (targetThere && (S_ISDIR(target.st_mode) ||
                      (fstatat(fromDir, from.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISDIR(moved.st_mode)))) {
    error = kErrorAccessDenied;
    return false;
  }
  // A read-only file (no write permission bit at all) is not replaced, as Windows refuses to
  // replace one; the caller clears the bits first where it means to.
  if (targetThere && S_ISREG(target.st_mode) && (target.st_mode & 0222) == 0) {
    error = kErrorAccessDenied;
    return false;
  }
  if (renameat(fromDir, from.c_str(), toDir, to.c_str()) != 0) {
    error = Win32ErrorFromErrno(errno);
    return false;
  }
  return true;
}

// Copies `from` below `fromDir` over `to` below `toDir` (either a path with AT_FDCWD): see
// FileLayer::CopyFile. Neither name is followed if it is a link.
bool CopyAt(int fromDir, const std::string& from, int toDir, const std::string& to,
            std::uint32_t& error) {
  struct stat st {};
  if (fstatat(fromDir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    error = Win32ErrorFromErrno(errno);
    return false;
  }
  const std::string temporary = TemporaryNameFor(to);
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t n = readlinkat(fromDir, from.c_str(), target.data(), target.size() - 1);
    if (n < 0) {
      error = Win32ErrorFromErrno(errno);
      return false;
    }
    target[static_cast<size_t>(n)] = '\0';
    if (symlinkat(target.data(), toDir, temporary.c_str()) != 0) {
      error = Win32ErrorFromErrno(errno);
      return false;
    }
  } else {
    // Only a regular file is copied: a folder is access denied as on Windows, and a FIFO or
    // a device would block the open or the read for ever.
    if (!S_ISREG(st.st_mode)) {
      error = kErrorAccessDenied;
      return false;
    }
    Fd in(OpenRegularAt(fromDir, from, O_RDONLY | O_NOFOLLOW, 0, error));
    if (!in.valid()) return false;
    Fd out(openat(toDir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600));
    if (!out.valid()) {
      error = Win32ErrorFromErrno(errno);
      return false;
    }
    // The contents are flushed before the copy takes its name: a crash never leaves a named
    // copy without its data (a later restore from it would destroy the original).
    const bool copied = CopyContents(in.get(), out.get()) &&
                        fchmod(out.get(), st.st_mode & 07777) == 0 && fsync(out.get()) == 0;
    const int copyErrno = errno;
    out.Reset();
    if (!copied) {
      unlinkat(toDir, temporary.c_str(), 0);
      error = Win32ErrorFromErrno(copyErrno);
      return false;
    }
  }
  if (renameat(toDir, temporary.c_str(), toDir, to.c_str()) != 0) {
    const int renameErrno = errno;
    unlinkat(toDir, temporary.c_str(), 0);
    error = Win32ErrorFromErrno(renameErrno);
    return false;
  }
  return true;
}

bool GetAttributesAt(int dir, const std::string& name, FileAttributes& out, std::uint32_t& error) {
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    error = Win32ErrorFromErrno(errno);
    return false;
  }
  out.kind = KindOf(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mode = st.st_mode & 07777;
  out.readOnly = (st.st_mode & 0222) == 0;
  return true;
}

bool SetReadOnlyAt(int dir, const std::string& name, bool readOnly, std::uint32_t& error) {
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    error = Win32ErrorFromErrno(errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) return true;
  const mode_t mode = readOnly ? (st.st_mode & 07555) : ((st.st_mode & 07777) | S_IWUSR);
  // Not through a link swapped in since (EOPNOTSUPP): it is left alone like any link.
  if (fchmodat(dir, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0 && errno != EOPNOTSUPP) {
    error = Win32ErrorFromErrno(errno);
    return false;
  }
  return true;
}

// Opens the folder `name` below `dir` (or the path `name` with AT_FDCWD) without following a
// link in its place.
int OpenFolderAt(int dir, const std::string& name, std::uint32_t& error) {
  const int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A link is ELOOP, a file ENOTDIR: neither is a folder to work in.
  if (fd < 0) error = errno == ELOOP ? kErrorAccessDenied : Win32ErrorFromErrno(errno);
  return fd;
}

// Creates the folder `name` below `dir` (or the path with AT_FDCWD), which must not exist yet,
// and opens it with exactly 0755: the umask would trim the bits (0700 under umask 077), and the
// host, running as a user, could not read what the folder holds.
int CreateFolderAt(int dir, const std::string& name, std::uint32_t& error) {
  if (mkdirat(dir, name.c_str(), 0755) != 0) {
    error = Win32ErrorFromErrno(errno);
    return -1;
  }
  // Someone may have put a link in its place since: it is not followed.
  Fd fd(OpenFolderAt(dir, name, error));
  if (!fd.valid()) return -1;
  if (fchmod(fd.get(), 0755) != 0) {
    error = Win32ErrorFromErrno(errno);
    return -1;
  }
  return fd.Release();
}

// Set once openat2 answered ENOSYS (a kernel before 5.6), or by a test.
std::atomic<bool> withoutOpenat2{false};

// Opens the folder `relative` below `dir` without following a link in any component and without
// leaving `dir`.
int OpenBeneathAt(int dir, const std::string& relative, std::uint32_t& error) {
  if (relative.empty()) return OpenFolderAt(dir, ".", error);
  std::vector<std::string> components;
  for (size_t start = 0;;) {
    const size_t slash = relative.find('/', start);
    components.push_back(relative.substr(start, slash - start));
    const std::string& last = components.back();
    if (last.empty() || last == "." || last == "..") {
      error = kErrorInvalidName;
      return -1;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!withoutOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = -1;
    int attempts = 0;
    do {
      fd = syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
      // EAGAIN: a rename elsewhere in the file system meanwhile; the kernel asks for a retry.
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN) && ++attempts < 16);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS) {
      error = Win32ErrorFromErrno(errno);
      return -1;
    }
    withoutOpenat2.store(true, std::memory_order_relaxed);
  }
  // One component at a time: the folders on the way only as paths to walk (O_PATH needs no read
  // permission), the last one opened for use.
  Fd current(-1);
  for (size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    const int from = current.valid() ? current.get() : dir;
    const int flags = (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd next(openat(from, components[i].c_str(), flags));
    if (!next.valid()) {
      int err = errno;
      struct stat st {};
      // With O_DIRECTORY a link is refused as ENOTDIR: it is reported as a link, as openat2
      // reports it, never as a missing folder.
      if (err == ENOTDIR && fstatat(from, components[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      error = Win32ErrorFromErrno(err);
      return -1;
    }
    current.Reset(next.Release());
  }
  return current.Release();
}

class LinuxFileReader : public FileReader {
 public:
  explicit LinuxFileReader(int fd) : fd_(fd) {}
  bool Size(std::uint64_t& size, std::uint32_t& error) override {
    struct stat st {};
    if (fstat(fd_.get(), &st) != 0) {
      error = Win32ErrorFromErrno(errno);
      return false;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
  }
  bool Read(void* buffer, size_t length, size_t& got, std::uint32_t& error) override {
    for (;;) {
      const ssize_t n = read(fd_.get(), buffer, length);
      if (n >= 0) {
        got = static_cast<size_t>(n);
        return true;
      }
      if (errno == EINTR) continue;
      error = Win32ErrorFromErrno(errno);
      return false;
    }
  }

 private:
  Fd fd_;
};

class LinuxFileWriter : public FileWriter {
 public:
  explicit LinuxFileWriter(int fd) : fd_(fd) {}
  bool Write(const void* data, size_t length, size_t& written, std::uint32_t& error) override {
    for (;;) {
      const ssize_t n = write(fd_.get(), data, length);
      if (n >= 0) {
        written = static_cast<size_t>(n);
        return true;
      }
      if (errno == EINTR) continue;
      error = Win32ErrorFromErrno(errno);
      return false;
    }
  }
  bool Flush(std::uint32_t& error) override {
    if (fsync(fd_.get()) == 0) return true;
    error = Win32ErrorFromErrno(errno);
    return false;
  }

 private:
  Fd fd_;
};

// Creates the file `name` below `dir` (or the path `name` with AT_FDCWD), which must not exist
// yet, never through a link, with exactly the permission bits `mode`.
std::unique_ptr<FileWriter> CreateExclusiveAt(int dir, const std::string& name, std::uint32_t mode,
                                              std::uint32_t& error) {
  const auto bits = static_cast<mode_t>(mode & 07777);
  Fd fd(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits));
  if (!fd.valid()) {
    error = Win32ErrorFromErrno(errno);
    return nullptr;
  }
  fchmod(fd.get(), bits);  // the umask trimmed them
  return std::make_unique<LinuxFileWriter>(fd.Release());
}

class LinuxFileLock : public FileLock {
 public:
  explicit LinuxFileLock(int fd) : fd_(fd) {}

 private:
  Fd fd_;  // closing it drops the lock
};

// flock needs no more than a read-only descriptor: whoever can open a lock file can hold it.
constexpr mode_t kLockFileMode = 0600;
// Each lost round means another updater replaced or locked the file meanwhile.
constexpr int kLockRounds = 4;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in the folder `dir` is the file `st` describes.
bool NamedThere(int dir, const std::string& name, const struct stat& st) {
  struct stat now {};
  return fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, st);
}

bool LockNow(int fd, std::uint32_t& error) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  error = errno == EWOULDBLOCK ? kErrorLockViolation : Win32ErrorFromErrno(errno);
  return false;
}

// Opens or creates the lock file `name` of the folder `dir`. Root gives it to the folder's
// owner, who may change the folder and so must be able to lock it too.
int OpenLockFile(int dir, const std::string& name, struct stat& st, std::uint32_t& error) {
  Fd fd(openat(dir, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
               kLockFileMode));
  struct stat folder {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || fstat(dir, &folder) != 0) {
    error = errno == ENXIO ? kErrorAccessDenied : Win32ErrorFromErrno(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    error = kErrorAccessDenied;
    return -1;
  }
  if (geteuid() == 0 && st.st_uid != folder.st_uid && fchown(fd.get(), folder.st_uid, -1) == 0) {
    st.st_uid = folder.st_uid;
  }
  return fd.Release();
}

// Puts a fresh lock file, locked by this process, in the place of `stale`, one that others could
// open: they may hold it open from before, and a chmod would not take their descriptors away.
// Replacers take turns through the lock of the fresh file's own name, and a name is replaced
// only while it still holds `stale`, never once an updater may have locked what is there. -1
// with error 0: another updater got there first.
int ReplaceLockFile(int dir, const std::string& name, const struct stat& stale,
                    std::uint32_t& error) {
  const std::string freshName = name + ".new";
  struct stat st {};
  Fd fd(OpenLockFile(dir, freshName, st, error));
  if (!fd.valid()) return -1;
  if ((st.st_mode & 077) != 0) {
    error = kErrorAccessDenied;
    return -1;
  }
  if (!LockNow(fd.get(), error)) return -1;
  error = kErrorSuccess;
  if (!NamedThere(dir, freshName, st)) return -1;
  if (!NamedThere(dir, name, stale)) {
    unlinkat(dir, freshName.c_str(), 0);
    return -1;
  }
  if (renameat(dir, freshName.c_str(), dir, name.c_str()) != 0) {
    error = Win32ErrorFromErrno(errno);
    return -1;
  }
  fsync(dir);
  return fd.Release();
}

class LinuxFolderHandle : public FolderHandle {
 public:
  explicit LinuxFolderHandle(int fd) : fd_(fd) {}

  std::unique_ptr<FolderHandle> OpenSubfolder(const std::string& name,
                                              std::uint32_t& error) override {
    std::unique_ptr<FolderHandle> created = CreateFolder(name, error);
    if (created || error != kErrorAlreadyExists) return created;
    return OpenExisting(name, error);
  }

  std::unique_ptr<FolderHandle> CreateFolder(const std::string& name,
                                             std::uint32_t& error) override {
    return Wrap(CreateFolderAt(fd_.get(), name, error));
  }

  std::unique_ptr<FileWriter> CreateFile(const std::string& name, std::uint32_t mode,
                                         std::uint32_t& error) override {
    if (unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      error = Win32ErrorFromErrno(errno);
      return nullptr;
    }
    return CreateExclusiveAt(fd_.get(), name, mode, error);
  }

  std::unique_ptr<FolderHandle> OpenExisting(const std::string& name,
                                             std::uint32_t& error) override {
    return Wrap(OpenFolderAt(fd_.get(), name, error));
  }

  std::unique_ptr<FolderHandle> OpenBeneath(const std::string& relative,
                                            std::uint32_t& error) override {
    return Wrap(OpenBeneathAt(fd_.get(), relative, error));
  }

  bool List(std::vector<DirectoryEntry>& out, std::uint32_t& error) override {
    return ListFolder(fd_.get(), out, error);
  }

  bool Remove(const std::string& name, bool folder, std::uint32_t& error) override {
    if (unlinkat(fd_.get(), name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
      error = Win32ErrorFromErrno(errno);
      return false;
    }
    return true;
  }

  bool GetAttributes(const std::string& name, FileAttributes& out, std::uint32_t& error) override {
    return GetAttributesAt(fd_.get(), name, out, error);
  }

  bool SetReadOnly(const std::string& name, bool readOnly, std::uint32_t& error) override {
    return SetReadOnlyAt(fd_.get(), name, readOnly, error);
  }

  std::unique_ptr<FileReader> OpenRead(const std::string& name, std::uint32_t& error) override {
    const int fd = OpenRegularAt(fd_.get(), name, O_RDONLY | O_NOFOLLOW, 0, error);
    if (fd < 0) return nullptr;
    return std::make_unique<LinuxFileReader>(fd);
  }

  bool Copy(const std::string& name, FolderHandle& to, const std::string& toName,
            std::uint32_t& error) override {
    const int toFd = DescriptorOf(to, error);
    return toFd >= 0 && CopyAt(fd_.get(), name, toFd, toName, error);
  }

  bool Move(const std::string& name, FolderHandle& to, const std::string& toName,
            std::uint32_t& error) override {
    const int toFd = DescriptorOf(to, error);
    if (toFd < 0 || !MoveAt(fd_.get(), name, toFd, toName, error)) return false;
    // Write-through: both folders' entries are on the disk before it returns.
    fsync(toFd);
    if (toFd != fd_.get()) fsync(fd_.get());
    return true;
  }

 private:
  static std::unique_ptr<FolderHandle> Wrap(int fd) {
    if (fd < 0) return nullptr;
    return std::make_unique<LinuxFolderHandle>(fd);
  }
  static int DescriptorOf(FolderHandle& folder, std::uint32_t& error) {
    auto* handle = dynamic_cast<LinuxFolderHandle*>(&folder);
    if (handle == nullptr) error = kErrorInvalidParameter;
    return handle == nullptr ? -1 : handle->fd_.get();
  }

  Fd fd_;
};

}  // namespace

std::uint32_t Win32ErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return kErrorAccessDenied;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EXDEV:
      return kErrorNotSameDevice;
    case EIO:
      return kErrorGenFailure;
    case ETXTBSY:
      return kErrorSharingViolation;
    case EEXIST:
      return kErrorAlreadyExists;
    case EINVAL:
      return kErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case EBUSY:
      return kErrorBusy;
    case ENAMETOOLONG:
      return kErrorFilenameTooLong;
    case ENOEXEC:
      return kErrorBadExeFormat;
    case ELOOP:
      return kErrorCantResolveFilename;
    default:
      return kErrorFromErrnoBit | static_cast<std::uint32_t>(err);
  }
}

bool LinuxFileLayer::GetAttributes(const std::string& path, FileAttributes& out,
                                   std::uint32_t& error) {
  return GetAttributesAt(AT_FDCWD, path, out, error);
}

bool LinuxFileLayer::SetReadOnly(const std::string& path, bool readOnly, std::uint32_t& error) {
  return SetReadOnlyAt(AT_FDCWD, path, readOnly, error);
}

bool LinuxFileLayer::DeleteFile(const std::string& path, std::uint32_t& error) {
  if (unlink(path.c_str()) != 0) {
    error = Win32ErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool LinuxFileLayer::RemoveDirectory(const std::string& path, std::uint32_t& error) {
  if (rmdir(path.c_str()) != 0) {
    error = Win32ErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool LinuxFileLayer::CreateDirectory(const std::string& path, std::uint32_t& error) {
  Fd fd(CreateFolderAt(AT_FDCWD, path, error));
  return fd.valid();
}

bool LinuxFileLayer::ListDirectory(const std::string& path, std::vector<DirectoryEntry>& out,
                                   std::uint32_t& error) {
  // O_NOFOLLOW: a link in place of the folder is not listed through.
  Fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    error = Win32ErrorFromErrno(errno);
    return false;
  }
  return ListFolder(fd.get(), out, error);
}

bool LinuxFileLayer::CopyFile(const std::string& source, const std::string& destination,
                              std::uint32_t& error) {
  return CopyAt(AT_FDCWD, source, AT_FDCWD, destination, error);
}

bool LinuxFileLayer::SyncVolume(const std::string& path, std::uint32_t& error) {
  Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid() || syncfs(fd.get()) != 0) {
    error = Win32ErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool LinuxFileLayer::MoveFile(const std::string& source, const std::string& destination,
                              std::uint32_t& error) {
  if (!MoveAt(AT_FDCWD, source, AT_FDCWD, destination, error)) return false;
  SyncFolder(ParentOf(destination));
  if (ParentOf(source) != ParentOf(destination)) SyncFolder(ParentOf(source));
  return true;
}

bool LinuxFileLayer::FreeSpace(const std::string& path, std::uint64_t& bytes,
                               std::uint32_t& error) {
  struct statvfs vfs {};
  if (statvfs(path.c_str(), &vfs) != 0) {
    error = Win32ErrorFromErrno(errno);
    return false;
  }
  bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return true;
}

std::unique_ptr<FileReader> LinuxFileLayer::OpenRead(const std::string& path,
                                                     std::uint32_t& error) {
  Fd fd(OpenRegular(path, O_RDONLY, 0, error));
  if (!fd.valid()) return nullptr;
  return std::make_unique<LinuxFileReader>(fd.Release());
}

std::unique_ptr<FileWriter> LinuxFileLayer::CreateTruncate(const std::string& path,
                                                           std::uint32_t mode,
                                                           std::uint32_t& error) {
  Fd fd(OpenRegular(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW,
                    static_cast<mode_t>(mode & 07777), error));
  if (!fd.valid()) return nullptr;
  // An existing file keeps its old bits through O_TRUNC, and the umask trims new ones.
  fchmod(fd.get(), static_cast<mode_t>(mode & 07777));
  return std::make_unique<LinuxFileWriter>(fd.Release());
}

std::unique_ptr<FileWriter> LinuxFileLayer::CreateExclusive(const std::string& path,
                                                            std::uint32_t mode,
                                                            std::uint32_t& error) {
  return CreateExclusiveAt(AT_FDCWD, path, mode, error);
}

std::unique_ptr<FolderHandle> LinuxFileLayer::CreateFreshFolder(const std::string& path,
                                                                std::uint32_t& error) {
  const int fd = CreateFolderAt(AT_FDCWD, path, error);
  if (fd < 0) return nullptr;
  return std::make_unique<LinuxFolderHandle>(fd);
}

std::unique_ptr<FolderHandle> LinuxFileLayer::OpenFolder(const std::string& path,
                                                         std::uint32_t& error) {
  const int fd = OpenFolderAt(AT_FDCWD, path, error);
  if (fd < 0) return nullptr;
  return std::make_unique<LinuxFolderHandle>(fd);
}

std::unique_ptr<FolderHandle> LinuxFileLayer::OpenRoot(const std::string& path,
                                                       std::uint32_t& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = Win32ErrorFromErrno(errno);
    return nullptr;
  }
  return std::make_unique<LinuxFolderHandle>(fd);
}

std::unique_ptr<FileLock> LinuxFileLayer::TryLockFile(const std::string& path,
                                                      std::uint32_t& error) {
  Fd dir(open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    error = Win32ErrorFromErrno(errno);
    return nullptr;
  }
  const std::string name = path.substr(path.find_last_of('/') + 1);
  // Read-only is enough for flock, and nothing is ever written to it; O_CLOEXEC keeps a started
  // program from holding it on.
  for (int round = 0; round < kLockRounds; ++round) {
    struct stat st {};
    Fd fd(OpenLockFile(dir.get(), name, st, error));
    if (!fd.valid()) return nullptr;
    if ((st.st_mode & 077) != 0) {
      Fd fresh(ReplaceLockFile(dir.get(), name, st, error));
      if (fresh.valid()) return std::make_unique<LinuxFileLock>(fresh.Release());
      if (error != kErrorSuccess) return nullptr;
      continue;
    }
    if (!LockNow(fd.get(), error)) return nullptr;
    // A file replaced after this open is no lock: the one under the name is.
    if (NamedThere(dir.get(), name, st)) return std::make_unique<LinuxFileLock>(fd.Release());
  }
  error = kErrorLockViolation;
  return nullptr;
}

std::unique_ptr<FileWriter> LinuxFileLayer::OpenAppend(const std::string& path,
                                                       std::uint32_t& error) {
  Fd fd(OpenRegular(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644, error));
  if (!fd.valid()) return nullptr;
  return std::make_unique<LinuxFileWriter>(fd.Release());
}

void ResolveWithoutOpenat2(bool walk) {
  withoutOpenat2.store(walk, std::memory_order_relaxed);
}

std::string LinuxFileLayer::CurrentDirectory() {
  std::vector<char> buffer(PATH_MAX + 1);
  if (getcwd(buffer.data(), buffer.size()) == nullptr) return "/";
  return buffer.data();
}

}  // namespace tallowmarch::platform
