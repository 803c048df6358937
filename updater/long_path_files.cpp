/*
 * Path helpers and file operations for the updater. FullPath makes any path absolute and lexically
 * normalised, and NativePath narrows it to the bytes the platform file layer takes. While a
 * FolderConfinement lives, a file-scope record holds the confined folder's path and descriptor.
 * AtPath and AtPaths split each native path against that record: below the folder, the operation
 * runs on the handle of the parent folder reached from the descriptor; elsewhere, it goes by path
 * to Files(). Most public operations are just such a pair of lambdas. Only one confinement may
 * exist at a time, and its destructor clears the record.
 */
#include "long_path_files.h"

#include <cwctype>

#include "common/wide_text.h"
#include "system/os_layers.h"

namespace tallowmarch::updater {

using platform::FileAttributes;
using platform::FileKind;
using platform::Files;

// Works purely on text, never consulting the disk for links. For example, with current folder
// "/home/u", "a/../b/./c/" becomes "/home/u/a/../b/./c/" and splits into home, u, a, (pop), b, c,
// giving "/home/u/b/c/". An empty input comes back empty.
std::wstring FullPath(const std::wstring& path) {
  if (path.empty()) return path;
  std::wstring absolute = path;
  // Only a leading '/' marks a path as absolute; anything else, a backslash included, is put under
  // the current folder.
  if (absolute[0] != L'/') absolute = Widen(Files().CurrentDirectory()) + L"/" + absolute;
  const bool trailing = absolute.back() == L'/';
  std::vector<std::wstring> parts;
  size_t start = 0;
  // The `<=` lets the text after the last '/' be read as a component. When the path ends in '/',
  // that text is empty and is skipped.
  while (start <= absolute.size()) {
    size_t end = absolute.find(L'/', start);
    if (end == std::wstring::npos) end = absolute.size();
    const std::wstring part = absolute.substr(start, end - start);
    if (part == L"..") {
      // A ".." above the root is dropped, so "/.." ends up as "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::wstring out;
  for (const std::wstring& part : parts) out += L"/" + part;
  // An empty result, as for "/" or "/./", becomes the root "/".
  if (out.empty() || trailing) out += L"/";
  // The longest path the system's path buffer holds; a longer one is handed on unchanged.
  if (out.size() > kMaxPathChars) return path;
  return out;
}

std::wstring LongPath(const std::wstring& path) {
  return FullPath(path);
}

// Every native path is absolute. The one exception is a too-long path, which FullPath hands back
// unchanged.
std::string NativePath(const std::wstring& path) {
  return Narrow(LongPath(path));
}

std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) {
  // Either separator on `folder` counts. An empty folder gives "/" + name, a path at the root.
  if (!folder.empty() && (folder.back() == L'/' || folder.back() == L'\\')) return folder + name;
  return folder + L"/" + name;
}

namespace {

using platform::FolderHandle;

// Keeps a lone "/" (for example "///" becomes "/"), so the root stays a valid path.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The confined folder of the run: its path as opened and its descriptor. The updater is one
// thread.
struct Confined {
  std::string path;
  std::unique_ptr<FolderHandle> folder;
};
// Null while no FolderConfinement lives; then Split puts every path outside and all operations go
// by path.
std::unique_ptr<Confined> confined;

// Split only yields kOutside or kBelow; kUnreachable comes from Reach when the parent folder
// cannot be opened.
enum class Place { kOutside, kBelow, kUnreachable };

// The folder that holds a path below the confined folder: the confined folder itself, or one
// reached from its descriptor for this operation alone.
struct Parent {
  std::string relative;  // to the confined folder; empty: the confined folder
  std::unique_ptr<FolderHandle> opened;
  // Points at the confined folder's handle, at another Parent's handle, or at `opened`. It must
  // not be used after whichever of these owns it is gone.
  FolderHandle* folder = nullptr;
};

// Where `native` lies; below the confined folder, the relative path of the folder that holds it
// and its own name. The confined folder itself is outside: it has no name in it.
Place Split(const std::string& native, Parent& parent, std::string& name) {
  if (!confined) return Place::kOutside;
  const std::string path = WithoutTrailingSlashes(native);
  // With the confined folder "/opt/app", "/opt/app/lib/x.so" yields relative "lib/x.so", parent
  // "lib" and name "x.so". "/opt/application" fails the "/opt/app/" prefix and stays outside.
  const std::string prefix = confined->path == "/" ? "/" : confined->path + "/";
  // The `<=` puts the confined folder itself, trailing slashes stripped, outside.
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) {
    return Place::kOutside;
  }
  const std::string relative = path.substr(prefix.size());
  const size_t slash = relative.find_last_of('/');
  name = relative.substr(slash == std::string::npos ? 0 : slash + 1);
  parent.relative = slash == std::string::npos ? std::string() : relative.substr(0, slash);
  return Place::kBelow;
}

// Reaches the parent from the confined folder's descriptor, or shares `same` when that is the
// same folder (a backup beside its file).
Place Reach(Parent& parent, std::uint32_t& error, const Parent* same = nullptr) {
  if (parent.relative.empty()) {
    parent.folder = confined->folder.get();
  } else if (same != nullptr && same->folder != nullptr && same->relative == parent.relative) {
    parent.folder = same->folder;
  } else {
    // On failure OpenBeneath leaves the null handle and sets `error`.
    parent.opened = confined->folder->OpenBeneath(parent.relative, error);
    parent.folder = parent.opened.get();
  }
  return parent.folder != nullptr ? Place::kBelow : Place::kUnreachable;
}

// `below` on the folder that holds `path` and its name when the path lies below the confined
// folder, else `outside` on the path itself. A path below that cannot be reached fails.
template <typename Below, typename Outside>
auto AtPath(const std::wstring& path, std::uint32_t& error, const Below& below,
            const Outside& outside) {
  const std::string native = NativePath(path);
  Parent parent;
  std::string name;
  if (Split(native, parent, name) == Place::kOutside) return outside(native);
  // A value-initialised result: false for a bool, null for a handle. `error` keeps what Reach set.
  if (Reach(parent, error) == Place::kUnreachable) return decltype(outside(native)){};
  return below(*parent.folder, name);
}

// The same for an operation on two paths, which must lie on the same side of the confined
// folder's edge.
template <typename Below, typename Outside>
bool AtPaths(const std::wstring& from, const std::wstring& to, std::uint32_t& error,
             const Below& below, const Outside& outside) {
  const std::string nativeFrom = NativePath(from);
  const std::string nativeTo = NativePath(to);
  Parent fromParent;
  Parent toParent;
  std::string fromName;
  std::string toName;
  const Place fromPlace = Split(nativeFrom, fromParent, fromName);
  const Place toPlace = Split(nativeTo, toParent, toName);
  if (fromPlace == Place::kOutside && toPlace == Place::kOutside) {
    return outside(nativeFrom, nativeTo);
  }
  // Split returns only kOutside or kBelow, so this is one path below and one outside.
  if (fromPlace != toPlace) {
    error = platform::kErrorNotSameDevice;
    return false;
  }
  // The destination is reached second, so it can share the source's already opened parent.
  if (Reach(fromParent, error) == Place::kUnreachable ||
      Reach(toParent, error, &fromParent) == Place::kUnreachable) {
    return false;
  }
  return below(*fromParent.folder, fromName, *toParent.folder, toName);
}

std::unique_ptr<FolderHandle> OpenFolderAt(const std::wstring& path, std::uint32_t& error) {
  // Split puts the confined folder itself outside, so it is matched here by its stored path and
  // reopened from its own descriptor.
  if (confined && WithoutTrailingSlashes(NativePath(path)) == confined->path) {
    return confined->folder->OpenBeneath("", error);
  }
  return AtPath(
      path, error,
      [&](FolderHandle& parent, const std::string& name) {
        return parent.OpenExisting(name, error);
      },
      [&](const std::string& native) { return Files().OpenFolder(native, error); });
}

}  // namespace

std::unique_ptr<FolderConfinement> FolderConfinement::Open(const std::wstring& folder,
                                                           std::uint32_t& error) {
  // A second confinement while one lives is refused.
  if (confined) {
    error = platform::kErrorBusy;
    return nullptr;
  }
  // Stored without trailing slashes so Split's prefix test and OpenFolderAt's equality compare
  // like with like.
  const std::string native = WithoutTrailingSlashes(NativePath(folder));
  std::unique_ptr<FolderHandle> handle = Files().OpenRoot(native, error);
  if (!handle) return nullptr;
  confined = std::make_unique<Confined>(Confined{native, std::move(handle)});
  // The constructor is private, hence `new` rather than make_unique.
  return std::unique_ptr<FolderConfinement>(new FolderConfinement);
}

// After this, every operation goes by path again.
FolderConfinement::~FolderConfinement() {
  confined.reset();
}

bool GetPathAttributes(const std::wstring& path, FileAttributes& out) {
  std::uint32_t error = 0;
  bool exists = false;
  // The error is discarded; a failed probe and an absent path both give false.
  return ProbePath(path, out, exists, error) && exists;
}

bool ProbePath(const std::wstring& path, FileAttributes& out, bool& exists, std::uint32_t& error) {
  error = 0;
  exists = AtPath(
      path, error,
      [&](FolderHandle& parent, const std::string& name) {
        return parent.GetAttributes(name, out, error);
      },
      [&](const std::string& native) { return Files().GetAttributes(native, out, error); });
  if (exists) return true;
  // An absent path is a successful probe with `exists` false. A missing parent below the confined
  // folder, reported by OpenBeneath as not found, also lands here.
  return error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound;
}

bool FileExists(const std::wstring& path) {
  FileAttributes attributes;
  return GetPathAttributes(path, attributes);
}

bool DeleteFileForce(const std::wstring& path) {
  std::uint32_t error = 0;
  return DeleteFileForce(path, error);
}

bool DeleteFileForce(const std::wstring& path, std::uint32_t& error) {
  // Looked at, removed and, where refused, made writable and removed again, all in one folder.
  auto force = [&](const auto& look, const auto& unlink, const auto& makeWritable) {
    FileAttributes attributes;
    // If the attributes cannot be read, no delete is tried; the final check then accepts only a
    // "not found" error.
    if (!look(attributes)) return false;
    if (unlink()) return true;
    // Only where the system refuses a read-only file: clearing the bit first would change the
    // file behind every other name of it (a hard link planted in the folder, say).
    if (!attributes.readOnly || attributes.kind == FileKind::kSymlink) return false;
    std::uint32_t ignored = 0;
    makeWritable(ignored);  // the delete decides
    return unlink();
  };
  error = 0;
  const bool deleted = AtPath(
      path, error,
      [&](FolderHandle& parent, const std::string& name) {
        return force([&](FileAttributes& out) { return parent.GetAttributes(name, out, error); },
                     [&] { return parent.Remove(name, false, error); },
                     [&](std::uint32_t& e) { return parent.SetReadOnly(name, false, e); });
      },
      [&](const std::string& native) {
        return force([&](FileAttributes& out) { return Files().GetAttributes(native, out, error); },
                     [&] { return Files().DeleteFile(native, error); },
                     [&](std::uint32_t& e) { return Files().SetReadOnly(native, false, e); });
      });
  // Only "not found" is nothing to delete: an entry whose attributes cannot be read may be there.
  return deleted || error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound;
}

bool RemoveTree(const std::wstring& folder) {
  std::uint32_t error = 0;
  return RemoveTree(folder, error);
}

namespace {

// Empties the folder depth first through descriptors, going on past every failure: a folder
// swapped for a link meanwhile is refused, never followed, so nothing outside is touched.
void ClearFolder(platform::FolderHandle& folder, std::uint32_t& error) {
  std::vector<platform::DirectoryEntry> entries;
  if (!folder.List(entries, error)) return;
  for (const platform::DirectoryEntry& entry : entries) {
    const bool isFolder = entry.kind == FileKind::kDirectory;
    if (isFolder) {
      // A failure to open is not fatal: the entry's Remove below still runs and reports its own
      // error.
      std::unique_ptr<platform::FolderHandle> sub = folder.OpenExisting(entry.name, error);
      if (sub) ClearFolder(*sub, error);
    }
    folder.Remove(entry.name, isFolder, error);  // the folder's own removal decides
  }
}

}  // namespace

bool RemoveTree(const std::wstring& folder, std::uint32_t& error) {
  FileAttributes attributes;
  bool exists = false;
  // A probe that fails for any reason but absence stops here with its error; an absent folder
  // counts as removed.
  if (!ProbePath(folder, attributes, exists, error)) return false;
  if (!exists) return true;
  if (attributes.kind != FileKind::kDirectory) {
    // A link in the folder's place goes (its target stays), and so does a file.
    return DeleteFileForce(folder, error);
  }
  // If the folder cannot be opened, clearing is skipped and RemoveEmptyFolder reports whether
  // anything is left.
  std::unique_ptr<platform::FolderHandle> handle = OpenFolderAt(folder, error);
  if (handle) ClearFolder(*handle, error);
  return RemoveEmptyFolder(folder, error);
}

bool CreateDirectories(const std::wstring& path) {
  const std::wstring full = FullPath(path);
  std::uint32_t error = 0;
  // Every prefix that ends at a '/' or at the end is created in turn. For "/a/b/c" that is "/a",
  // "/a/b", then "/a/b/c". A trailing '/' makes the last prefix repeat the one before, which fails
  // harmlessly.
  for (size_t i = 1; i <= full.size(); ++i) {
    if (i < full.size() && full[i] != L'/') continue;
    const std::wstring prefix = full.substr(0, i);
    if (prefix.size() < 2) continue;  // the root
    CreateFolder(prefix, error);      // existing folders fail harmlessly
  }
  // Success is judged only by existence, so a file already at the path also yields true.
  return FileExists(full);
}

bool CreateFolder(const std::wstring& path, std::uint32_t& error) {
  return AtPath(
      path, error,
      [&](FolderHandle& parent, const std::string& name) {
        // Only success is kept; the handle of the new folder is closed at once.
        return parent.CreateFolder(name, error) != nullptr;
      },
      [&](const std::string& native) { return Files().CreateDirectory(native, error); });
}

std::unique_ptr<platform::FolderHandle> CreateFreshFolder(const std::wstring& path,
                                                          std::uint32_t& error) {
  return AtPath(
      path, error,
      [&](FolderHandle& parent, const std::string& name) {
        return parent.CreateFolder(name, error);
      },
      [&](const std::string& native) { return Files().CreateFreshFolder(native, error); });
}

bool RemoveEmptyFolder(const std::wstring& path, std::uint32_t& error) {
  return AtPath(
      path, error,
      [&](FolderHandle& parent, const std::string& name) {
        return parent.Remove(name, true, error);
      },
      [&](const std::string& native) { return Files().RemoveDirectory(native, error); });
}

bool ListFolder(const std::wstring& folder, std::vector<platform::DirectoryEntry>& out,
                std::uint32_t& error) {
  std::unique_ptr<platform::FolderHandle> handle = OpenFolderAt(folder, error);
  return handle && handle->List(out, error);
}

bool SetWritable(const std::wstring& path, std::uint32_t& error) {
  return AtPath(
      path, error,
      [&](FolderHandle& parent, const std::string& name) {
        return parent.SetReadOnly(name, false, error);
      },
      [&](const std::string& native) { return Files().SetReadOnly(native, false, error); });
}

bool CopyPath(const std::wstring& source, const std::wstring& destination, std::uint32_t& error) {
  return AtPaths(
      source, destination, error,
      [&](FolderHandle& from, const std::string& fromName, FolderHandle& to,
          const std::string& toName) { return from.Copy(fromName, to, toName, error); },
      [&](const std::string& from, const std::string& to) {
        return Files().CopyFile(from, to, error);
      });
}

bool MovePath(const std::wstring& source, const std::wstring& destination, std::uint32_t& error) {
  return AtPaths(
      source, destination, error,
      [&](FolderHandle& from, const std::string& fromName, FolderHandle& to,
          const std::string& toName) { return from.Move(fromName, to, toName, error); },
      [&](const std::string& from, const std::string& to) {
        return Files().MoveFile(from, to, error);
      });
}

bool MoveOutOf(platform::FolderHandle& folder, const std::string& name,
               const std::wstring& destination, std::uint32_t& error) {
  return AtPath(
      destination, error,
      [&](FolderHandle& to, const std::string& toName) {
        return folder.Move(name, to, toName, error);
      },
      [&](const std::string& native) {
        // For "/a/b" the destination folder is "/a" and the name "b"; for "/x" the folder is "/".
        const size_t slash = native.find_last_of('/');
        std::unique_ptr<FolderHandle> to =
            Files().OpenFolder(slash == 0 ? "/" : native.substr(0, slash), error);
        return to && folder.Move(name, *to, native.substr(slash + 1), error);
      });
}

bool HasFreeSpace(const std::wstring& folder, std::uint64_t needed) {
  std::uint64_t free = 0;
  std::uint32_t error = 0;
  // A volume that cannot be asked lets the caller go on.
  if (!Files().FreeSpace(NativePath(folder), free, error)) return true;
  return free >= needed;
}

bool ReadFileCapped(const std::wstring& path, ByteBuffer& out, std::uint64_t cap) {
  std::uint32_t error = 0;
  auto reader = AtPath(
      path, error,
      [&](FolderHandle& parent, const std::string& name) { return parent.OpenRead(name, error); },
      [&](const std::string& native) { return Files().OpenRead(native, error); });
  if (!reader) return false;
  std::uint64_t size = 0;
  // The size is checked against the cap before any memory is taken.
  if (!reader->Size(size, error) || size > cap) return false;
  // Every byte is read over at once, so the buffer is not zeroed first.
  if (!out.Resize(size)) return false;
  size_t done = 0;
  while (done < out.size()) {
    // A 2.5 MiB file takes three reads of 1, 1 and 0.5 MiB when each read returns all it was asked
    // for.
    const size_t piece = std::min(kFilePieceBytes, out.size() - done);
    size_t got = 0;
    // A read of nothing before the buffer is full means the file ended early; `out` then keeps the
    // resized but partly filled buffer.
    if (!reader->Read(out.data() + done, piece, got, error) || got == 0) return false;
    done += got;
  }
  return true;
}

bool WriteAll(platform::FileWriter& writer, const void* data, size_t length, std::uint32_t& error) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  size_t done = 0;
  while (done < length) {
    const size_t piece = std::min(kFilePieceBytes, length - done);
    size_t written = 0;
    // A short write is not an error; the loop carries on from the bytes actually written.
    if (!writer.Write(bytes + done, piece, written, error)) return false;
    if (written == 0) {
      error = platform::kErrorDiskFull;
      return false;
    }
    done += written;
  }
  return true;
}

bool WriteFileFlushed(const std::wstring& path, const void* data, size_t length,
                      std::uint32_t mode) {
  const size_t slash = path.find_last_of(L'/');
  // A path like "/file", directly under the root, needs no folder. The result of CreateDirectories
  // is ignored, because a missing folder makes the open below fail instead.
  if (slash != std::wstring::npos && slash > 0) CreateDirectories(path.substr(0, slash));
  std::uint32_t error = 0;
  auto writer = AtPath(
      path, error,
      [&](FolderHandle& parent, const std::string& name) {
        return parent.CreateFile(name, mode, error);
      },
      [&](const std::string& native) { return Files().CreateTruncate(native, mode, error); });
  // The data is flushed only once every byte has been written; the writer closes when it goes out
  // of scope.
  return writer && WriteAll(*writer, data, length, error) && writer->Flush(error);
}

bool WriteFreshFileFlushed(const std::wstring& path, const void* data, size_t length,
                           std::uint32_t& error) {
  // A "not found" counts as deleted here, so a file that never existed goes straight on to
  // creation.
  if (!DeleteFileForce(path, error)) return false;
  auto writer = AtPath(
      path, error,
      [&](FolderHandle& parent, const std::string& name) {
        return parent.CreateFile(name, 0644, error);
      },
      [&](const std::string& native) { return Files().CreateExclusive(native, 0644, error); });
  return writer && WriteAll(*writer, data, length, error) && writer->Flush(error);
}

bool FlushVolume(const std::wstring& folder) {
  std::uint32_t error = 0;
  // Goes by path even below the confined folder, because this is a volume-wide operation.
  return platform::Files().SyncVolume(NativePath(folder), error);
}

bool StartsWithIgnoreCase(const std::wstring& text, const std::wstring& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Upper-casing goes through towupper and therefore the current C locale. An empty prefix
    // matches any text.
    if (std::towupper(static_cast<wint_t>(text[i])) !=
        std::towupper(static_cast<wint_t>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

bool EqualsIgnoreAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // Only 'A'..'Z' are folded; every other byte, including multibyte UTF-8, must match exactly.
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace tallowmarch::updater
