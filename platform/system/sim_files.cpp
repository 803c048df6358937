/*
 * Wraps the Linux file layer so that most operations first ask Fails whether a scripted failure
 * applies (which also counts the call), and run the real operation only when none does. Readers
 * and writers are wrapped at open time by WithReadFaults and WithWriteFaults, which decide then
 * whether that stream will fail. Folder handles are wrapped in SimFolderHandle, so operations
 * relative to a handle are matched against the full path made of the handle's path and the name.
 * The scripted state lives in the layer under one mutex, and every wrapped handle keeps a
 * reference to the layer, so the layer must outlive them.
 */
#include "system/sim_files.h"

namespace tallowmarch::platform {
namespace {

// Passes the first Read through and answers every later Read with zero bytes and success, while
// Size still reports the real size. A caller that reads in a loop until it has Size bytes
// therefore sees the file end early.
class ShortReader : public FileReader {
 public:
  explicit ShortReader(std::unique_ptr<FileReader> inner) : inner_(std::move(inner)) {}
  bool Size(std::uint64_t& size, std::uint32_t& error) override {
    return inner_->Size(size, error);
  }
  bool Read(void* buffer, size_t length, size_t& got, std::uint32_t& error) override {
    // The post-increment counts the first call too, so only call number zero reaches the inner
    // reader.
    if (reads_++ > 0) {
      got = 0;  // as if the file had shrunk since its size was taken
      return true;
    }
    return inner_->Read(buffer, length, got, error);
  }

 private:
  std::unique_ptr<FileReader> inner_;
  int reads_ = 0;
};

// An error given at construction makes every call of that method fail with it, without touching
// the inner writer; a method without one passes through. The choice is fixed per writer, not per
// call.
class FailingWriter : public FileWriter {
 public:
  FailingWriter(std::unique_ptr<FileWriter> inner, std::optional<std::uint32_t> writeError,
                std::optional<std::uint32_t> flushError)
      : inner_(std::move(inner)), writeError_(writeError), flushError_(flushError) {}
  bool Write(const void* data, size_t length, size_t& written, std::uint32_t& error) override {
    if (writeError_) {
      error = *writeError_;
      return false;
    }
    return inner_->Write(data, length, written, error);
  }
  bool Flush(std::uint32_t& error) override {
    if (flushError_) {
      error = *flushError_;
      return false;
    }
    return inner_->Flush(error);
  }

 private:
  std::unique_ptr<FileWriter> inner_;
  std::optional<std::uint32_t> writeError_, flushError_;
};

// A folder handle whose operations meet the layer's scripted failures under their full paths.
class SimFolderHandle : public FolderHandle {
 public:
  // `path` is the full path of the folder this handle stands for; PathOf prefixes it to every
  // name.
  SimFolderHandle(std::unique_ptr<FolderHandle> inner, std::string path, SimFileLayer& layer)
      : inner_(std::move(inner)), path_(std::move(path)), layer_(layer) {}
  std::unique_ptr<FolderHandle> OpenSubfolder(const std::string& name,
                                              std::uint32_t& error) override {
    // Opening a subfolder is scripted under kCreateDirectory like creating one, so one injected
    // failure hits both.
    if (layer_.Fails(FileOp::kCreateDirectory, PathOf(name), {}, error)) return nullptr;
    // When the inner call fails, Wrap returns null and `error` keeps what the inner layer set.
    return Wrap(inner_->OpenSubfolder(name, error), PathOf(name));
  }
  std::unique_ptr<FolderHandle> CreateFolder(const std::string& name,
                                             std::uint32_t& error) override {
    if (layer_.Fails(FileOp::kCreateDirectory, PathOf(name), {}, error)) return nullptr;
    return Wrap(inner_->CreateFolder(name, error), PathOf(name));
  }
  std::unique_ptr<FileWriter> CreateFile(const std::string& name, std::uint32_t mode,
                                         std::uint32_t& error) override {
    if (layer_.Fails(FileOp::kCreate, PathOf(name), {}, error)) return nullptr;
    // The write and flush failures are decided now, so kWrite and kFlush are counted once per
    // created file, not once per write.
    return layer_.WithWriteFaults(PathOf(name), inner_->CreateFile(name, mode, error));
  }
  std::unique_ptr<FolderHandle> OpenExisting(const std::string& name,
                                             std::uint32_t& error) override {
    // OpenExisting is neither failed nor counted; only the returned handle is wrapped so
    // operations below it are scripted.
    return Wrap(inner_->OpenExisting(name, error), PathOf(name));
  }
  std::unique_ptr<FolderHandle> OpenBeneath(const std::string& relative,
                                            std::uint32_t& error) override {
    // An empty relative path opens the same folder, so the handle keeps path_ instead of gaining a
    // trailing slash; a relative path with several parts is appended as it is.
    return Wrap(inner_->OpenBeneath(relative, error), relative.empty() ? path_ : PathOf(relative));
  }
  // List and SetReadOnly pass straight through, unscripted and uncounted.
  bool List(std::vector<DirectoryEntry>& out, std::uint32_t& error) override {
    return inner_->List(out, error);
  }
  bool Remove(const std::string& name, bool folder, std::uint32_t& error) override {
    if (layer_.Fails(folder ? FileOp::kRemoveDirectory : FileOp::kDelete, PathOf(name), {},
                     error)) {
      return false;
    }
    return inner_->Remove(name, folder, error);
  }
  bool GetAttributes(const std::string& name, FileAttributes& out, std::uint32_t& error) override {
    if (layer_.Fails(FileOp::kGetAttributes, PathOf(name), {}, error)) return false;
    return inner_->GetAttributes(name, out, error);
  }
  bool SetReadOnly(const std::string& name, bool readOnly, std::uint32_t& error) override {
    return inner_->SetReadOnly(name, readOnly, error);
  }
  std::unique_ptr<FileReader> OpenRead(const std::string& name, std::uint32_t& error) override {
    if (layer_.Fails(FileOp::kOpenRead, PathOf(name), {}, error)) return nullptr;
    return layer_.WithReadFaults(PathOf(name), inner_->OpenRead(name, error));
  }
  bool Copy(const std::string& name, FolderHandle& to, const std::string& toName,
            std::uint32_t& error) override {
    if (layer_.Fails(FileOp::kCopy, PathOf(name), {}, error)) return false;
    // Copy is matched on the source only; the target handle is unwrapped so the inner handle
    // receives the inner handle of the target.
    return inner_->Copy(name, InnerOf(to), toName, error);
  }
  bool Move(const std::string& name, FolderHandle& to, const std::string& toName,
            std::uint32_t& error) override {
    auto* sim = dynamic_cast<SimFolderHandle*>(&to);
    // The destination gets a full path only when the target is a simulated handle; otherwise the
    // bare toName is matched, so a failure scripted on a full destination path misses a move into
    // an unwrapped handle.
    const std::string destination = sim != nullptr ? sim->PathOf(toName) : toName;
    if (layer_.Fails(FileOp::kMove, PathOf(name), destination, error)) return false;
    return inner_->Move(name, InnerOf(to), toName, error);
  }

 private:
  // Names are joined as they come, without normalising, so "a" and "./a" are different paths for
  // matching.
  std::string PathOf(const std::string& name) const { return path_ + "/" + name; }
  std::unique_ptr<FolderHandle> Wrap(std::unique_ptr<FolderHandle> folder, std::string path) {
    if (!folder) return nullptr;
    return std::make_unique<SimFolderHandle>(std::move(folder), std::move(path), layer_);
  }
  // The layer's own handle below a simulated one.
  static FolderHandle& InnerOf(FolderHandle& folder) {
    auto* sim = dynamic_cast<SimFolderHandle*>(&folder);
    return sim != nullptr ? *sim->inner_ : folder;
  }

  std::unique_ptr<FolderHandle> inner_;
  std::string path_;
  SimFileLayer& layer_;
};

}  // namespace

// Entries are appended, and Fails checks them in insertion order, so the earliest matching entry
// decides.
void SimFileLayer::InjectFailure(FileOp op, const std::string& path, std::uint32_t error, int times,
                                 int skip) {
  MutexLock lock(mutex_);
  failures_.push_back({op, path, error, times, skip});
}

void SimFileLayer::SetFreeSpace(std::optional<std::uint64_t> bytes) {
  MutexLock lock(mutex_);
  freeSpace_ = bytes;
}

int SimFileLayer::Calls(FileOp op) const {
  MutexLock lock(mutex_);
  const auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

void SimFileLayer::Reset() {
  MutexLock lock(mutex_);
  failures_.clear();
  freeSpace_.reset();
  calls_.clear();
}

// Example: InjectFailure(kDelete, "/t/a", 5, 2, 1). The first delete of /t/a passes (skip 1 to 0),
// the second and third fail with 5, the entry is erased after the third, and the fourth passes. A
// times of 0 is never decremented or erased, so it behaves like a negative count.
bool SimFileLayer::Fails(FileOp op, const std::string& path, const std::string& other,
                         std::uint32_t& error) {
  MutexLock lock(mutex_);
  // Counted before matching, so Calls includes calls that fail and calls that pass.
  ++calls_[op];
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->op != op) continue;
    // `other` is the destination of a move and empty for the other operations; an entry with an
    // empty path matches any call of its operation.
    if (!it->path.empty() && it->path != path && it->path != other) continue;
    // A skipped call passes without looking at later entries, even ones that would match.
    if (it->skip > 0) {
      --it->skip;
      return false;
    }
    error = it->error;
    // Returning right after the erase keeps the loop from advancing the erased iterator.
    if (it->times > 0 && --it->times == 0) failures_.erase(it);
    return true;
  }
  return false;
}

bool SimFileLayer::GetAttributes(const std::string& path, FileAttributes& out,
                                 std::uint32_t& error) {
  if (Fails(FileOp::kGetAttributes, path, {}, error)) return false;
  return LinuxFileLayer::GetAttributes(path, out, error);
}

bool SimFileLayer::DeleteFile(const std::string& path, std::uint32_t& error) {
  if (Fails(FileOp::kDelete, path, {}, error)) return false;
  return LinuxFileLayer::DeleteFile(path, error);
}

bool SimFileLayer::RemoveDirectory(const std::string& path, std::uint32_t& error) {
  if (Fails(FileOp::kRemoveDirectory, path, {}, error)) return false;
  return LinuxFileLayer::RemoveDirectory(path, error);
}

bool SimFileLayer::CreateDirectory(const std::string& path, std::uint32_t& error) {
  if (Fails(FileOp::kCreateDirectory, path, {}, error)) return false;
  return LinuxFileLayer::CreateDirectory(path, error);
}

bool SimFileLayer::CopyFile(const std::string& source, const std::string& destination,
                            std::uint32_t& error) {
  if (Fails(FileOp::kCopy, source, {}, error)) return false;
  return LinuxFileLayer::CopyFile(source, destination, error);
}

bool SimFileLayer::MoveFile(const std::string& source, const std::string& destination,
                            std::uint32_t& error) {
  if (Fails(FileOp::kMove, source, destination, error)) return false;
  return LinuxFileLayer::MoveFile(source, destination, error);
}

bool SimFileLayer::SyncVolume(const std::string& path, std::uint32_t& error) {
  if (Fails(FileOp::kSyncVolume, path, {}, error)) return false;
  return LinuxFileLayer::SyncVolume(path, error);
}

bool SimFileLayer::FreeSpace(const std::string& path, std::uint64_t& bytes, std::uint32_t& error) {
  if (Fails(FileOp::kFreeSpace, path, {}, error)) return false;
  {
    // Fails takes mutex_ itself, so this lock is taken only after it returns and is dropped before
    // the real query; a scripted error therefore overrides a scripted free space.
    MutexLock lock(mutex_);
    if (freeSpace_) {
      bytes = *freeSpace_;
      return true;
    }
  }
  return LinuxFileLayer::FreeSpace(path, bytes, error);
}

std::unique_ptr<FileReader> SimFileLayer::OpenRead(const std::string& path, std::uint32_t& error) {
  if (Fails(FileOp::kOpenRead, path, {}, error)) return nullptr;
  return WithReadFaults(path, LinuxFileLayer::OpenRead(path, error));
}

std::unique_ptr<FileWriter> SimFileLayer::CreateTruncate(const std::string& path,
                                                         std::uint32_t mode, std::uint32_t& error) {
  if (Fails(FileOp::kCreate, path, {}, error)) return nullptr;
  return WithWriteFaults(path, LinuxFileLayer::CreateTruncate(path, mode, error));
}

std::unique_ptr<FileWriter> SimFileLayer::CreateExclusive(const std::string& path,
                                                          std::uint32_t mode,
                                                          std::uint32_t& error) {
  if (Fails(FileOp::kCreate, path, {}, error)) return nullptr;
  return WithWriteFaults(path, LinuxFileLayer::CreateExclusive(path, mode, error));
}

std::unique_ptr<FolderHandle> SimFileLayer::CreateFreshFolder(const std::string& path,
                                                              std::uint32_t& error) {
  if (Fails(FileOp::kCreateDirectory, path, {}, error)) return nullptr;
  return Simulated(LinuxFileLayer::CreateFreshFolder(path, error), path);
}

std::unique_ptr<FolderHandle> SimFileLayer::OpenFolder(const std::string& path,
                                                       std::uint32_t& error) {
  // OpenFolder and OpenRoot have no FileOp and are never failed or counted, but their handles are
  // wrapped so operations below them are scripted.
  return Simulated(LinuxFileLayer::OpenFolder(path, error), path);
}

std::unique_ptr<FolderHandle> SimFileLayer::OpenRoot(const std::string& path,
                                                     std::uint32_t& error) {
  return Simulated(LinuxFileLayer::OpenRoot(path, error), path);
}

std::unique_ptr<FolderHandle> SimFileLayer::Simulated(std::unique_ptr<FolderHandle> folder,
                                                      const std::string& path) {
  if (!folder) return nullptr;
  return std::make_unique<SimFolderHandle>(std::move(folder), path, *this);
}

std::unique_ptr<FileReader> SimFileLayer::WithReadFaults(const std::string& path,
                                                         std::unique_ptr<FileReader> reader) {
  std::uint32_t ignored = 0;
  // Only a successful open is checked, so a failed open neither counts kRead nor consumes its
  // entry; the entry's error is dropped because the short reader reports no error.
  if (reader && Fails(FileOp::kRead, path, {}, ignored)) {
    return std::make_unique<ShortReader>(std::move(reader));
  }
  return reader;
}

std::unique_ptr<FileWriter> SimFileLayer::WithWriteFaults(const std::string& path,
                                                          std::unique_ptr<FileWriter> writer) {
  if (!writer) return writer;
  std::optional<std::uint32_t> writeError, flushError;
  std::uint32_t code = 0;
  // Both checks always run, so each creation counts one kWrite and one kFlush and may consume one
  // entry of each.
  if (Fails(FileOp::kWrite, path, {}, code)) writeError = code;
  if (Fails(FileOp::kFlush, path, {}, code)) flushError = code;
  if (!writeError && !flushError) return writer;
  return std::make_unique<FailingWriter>(std::move(writer), writeError, flushError);
}

}  // namespace tallowmarch::platform
