// The updater's file operations on real folders, with faults injected at the file layer.
#include "long_path_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/wide_text.h"
#include "sim_os_scope.h"
#include "system/linux_files.h"
#include "updater_test_support.h"

namespace tallowmarch::updater {
namespace {

namespace fs = std::filesystem;
using platform::FileOp;

// Each test gets a fresh temporary folder and a SimOsScope rooted at its "run" subfolder. The
// scope's `files` member counts file-layer calls and injects faults into them.
class FilesTest : public ::testing::Test {
 protected:
  // Converts a narrow filesystem path into the wide string that the functions under test take.
  std::wstring W(const fs::path& path) const { return Widen(path.string()); }
  test::TempDir dir_;
  // Members are built in declaration order, so dir_ already exists when this uses dir_ / "run".
  test::SimOsScope sim_{dir_ / "run"};
};

TEST_F(FilesTest, FullPathIsAbsoluteAndNormalised) {
  const std::wstring cwd = Widen(fs::current_path().string());
  // Traced: the relative path gets the current folder in front, "." is dropped and "b/.." cancels,
  // which leaves cwd/a/c.
  EXPECT_EQ(FullPath(L"a/./b/../c"), cwd + L"/a/c");
  // Doubled slashes collapse to one, and a trailing slash is kept.
  EXPECT_EQ(FullPath(L"/x//y/"), L"/x/y/");
  // Any ".." above the root stays at the root.
  EXPECT_EQ(FullPath(L"/x/y/../../.."), L"/");
  EXPECT_EQ(LongPath(L"/already/absolute"), L"/already/absolute");
  const std::wstring tooLong = L"/" + std::wstring(40000, L'x') + L"/./y";
  // A path of over 40000 characters comes back exactly as given, with its "/./y" left
  // unnormalised.
  EXPECT_EQ(FullPath(tooLong), tooLong);
  // A slash is added only when the first part does not already end in a separator, and a backslash
  // counts as one.
  EXPECT_EQ(JoinPath(L"/d", L"n"), L"/d/n");
  EXPECT_EQ(JoinPath(L"/d/", L"n"), L"/d/n");
  EXPECT_EQ(JoinPath(L"d\\", L"n"), L"d\\n");
}

TEST_F(FilesTest, DeleteFileForce) {
  // A missing file counts as deleted, and the file layer's delete is never reached.
  EXPECT_TRUE(DeleteFileForce(W(dir_ / "missing")));
  EXPECT_EQ(sim_.files.Calls(FileOp::kDelete), 0);

  const auto readOnly = dir_ / "ro.txt";
  test::WriteFile(readOnly, "x");
  // The 0444 mode does not stop the deletion.
  chmod(readOnly.c_str(), 0444);
  EXPECT_TRUE(DeleteFileForce(W(readOnly)));
  EXPECT_FALSE(fs::exists(readOnly));

  // A link goes; the read-only file it points to keeps its contents and its mode.
  const auto target = dir_ / "outside.txt";
  test::WriteFile(target, "keep");
  chmod(target.c_str(), 0444);
  fs::create_symlink(target, dir_ / "link");
  // Only the link is removed. The test checks that the target keeps both its bytes and its 0444
  // mode, so its mode is not changed through the link.
  EXPECT_TRUE(DeleteFileForce(W(dir_ / "link")));
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(test::ReadFile(target), "keep");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  fs::create_directory(dir_ / "folder");
  // A folder is refused rather than deleted.
  EXPECT_FALSE(DeleteFileForce(W(dir_ / "folder")));
}

TEST_F(FilesTest, RemoveTreeNeverLeavesTheTree) {
  // A missing tree is not an error.
  RemoveTree(W(dir_ / "missing"));  // nothing happens

  const auto outside = dir_ / "outside";
  test::WriteFile(outside / "precious.txt", "keep");
  const auto tree = dir_ / "tree";
  test::WriteFile(tree / "a/b/c.txt", "c");
  test::WriteFile(tree / "ro.txt", "r");
  chmod((tree / "ro.txt").c_str(), 0444);
  // Links inside the tree point outside it. Removing the tree takes the links themselves and does
  // not follow them, so precious.txt survives.
  fs::create_directory_symlink(outside, tree / "a/linked-folder");
  fs::create_symlink(outside / "precious.txt", tree / "linked-file");
  RemoveTree(W(tree));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(test::ReadFile(outside / "precious.txt"), "keep");

  // A link in the place of the folder itself is removed as a link.
  fs::create_directory_symlink(outside, dir_ / "pending");
  RemoveTree(W(dir_ / "pending"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "pending"));
  EXPECT_EQ(test::ReadFile(outside / "precious.txt"), "keep");
}

TEST_F(FilesTest, NothingBelowAConfinedFolderIsReachedThroughALink) {
  test::WriteFile(dir_ / "outside/x", "outside");
  test::WriteFile(dir_ / "root/real/x", "inside");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "root/real/link");
  // With openat2, and with the walk of a kernel without it.
  for (const bool walk : {false, true}) {
    platform::ResolveWithoutOpenat2(walk);
    std::uint32_t error = 0;
    // While `confined` is held, the calls below are checked against the root.
    const auto confined = FolderConfinement::Open(W(dir_ / "root"), error);
    ASSERT_TRUE(confined);
    EXPECT_FALSE(DeleteFileForce(W(dir_ / "root/real/link/x"), error));
    // Traversing the link fails with kErrorCantResolveFilename and leaves outside/x untouched.
    EXPECT_EQ(error, platform::kErrorCantResolveFilename);
    EXPECT_FALSE(MovePath(W(dir_ / "root/real/x"), W(dir_ / "root/real/link/x"), error));
    // Copying between two real paths under the root is still allowed, so only the crossing through
    // the link is refused.
    EXPECT_TRUE(CopyPath(W(dir_ / "root/real/x"), W(dir_ / "root/real/y"), error));
  }
  platform::ResolveWithoutOpenat2(false);
  EXPECT_EQ(test::ReadFile(dir_ / "outside/x"), "outside");
  EXPECT_EQ(test::ReadFile(dir_ / "root/real/y"), "inside");
}

TEST_F(FilesTest, CreateDirectories) {
  EXPECT_TRUE(CreateDirectories(W(dir_ / "a/b/c")));
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
  // An existing folder counts as success.
  EXPECT_TRUE(CreateDirectories(W(dir_ / "a/b")));  // existing
  test::WriteFile(dir_ / "file", "x");
  // A file in the way makes the call fail.
  EXPECT_FALSE(CreateDirectories(W(dir_ / "file/sub")));
}

TEST_F(FilesTest, HasFreeSpaceAtTheBoundaryAndWithoutAnAnswer) {
  sim_.files.SetFreeSpace(1000);
  // The check is inclusive: exactly 1000 free bytes allow 1000 and refuse 1001.
  EXPECT_TRUE(HasFreeSpace(W(dir_.path()), 1000));
  EXPECT_FALSE(HasFreeSpace(W(dir_.path()), 1001));
  sim_.files.InjectFailure(FileOp::kFreeSpace, "", platform::kErrorInvalidParameter);
  // When the free-space query fails, the answer is yes, even for the largest possible request.
  EXPECT_TRUE(HasFreeSpace(W(dir_.path()), ~0ull));
}

TEST_F(FilesTest, ReadFileCappedAtTheCap) {
  const auto path = dir_ / "data.bin";
  // The size spans three full pieces plus a partial fourth. A cap equal to the size passes, and a
  // cap one byte smaller fails.
  test::WriteFile(path, std::string(3 * kFilePieceBytes + 5, 'z'));
  ByteBuffer out;
  EXPECT_TRUE(ReadFileCapped(W(path), out, 3 * kFilePieceBytes + 5));
  EXPECT_EQ(out.size(), 3 * kFilePieceBytes + 5);
  EXPECT_EQ(out.data()[out.size() - 1], 'z');
  EXPECT_FALSE(ReadFileCapped(W(path), out, 3 * kFilePieceBytes + 4));

  test::WriteFile(dir_ / "empty", "");
  // An empty file with a cap of 0 succeeds and leaves the buffer empty.
  EXPECT_TRUE(ReadFileCapped(W(dir_ / "empty"), out, 0));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(ReadFileCapped(W(dir_ / "missing"), out, 100));
  EXPECT_FALSE(ReadFileCapped(W(dir_.path()), out, 1 << 20));  // a folder

  // A file that shrinks while it is read.
  sim_.files.InjectFailure(FileOp::kRead, path.string(), 0, 1);
  // The injected read fault makes the read come up short of the size, and the function returns
  // false rather than a partial buffer.
  EXPECT_FALSE(ReadFileCapped(W(path), out, 1 << 30));
}

TEST_F(FilesTest, WriteFileFlushed) {
  const auto path = dir_ / "new/folders/file.bin";
  const std::string data(2 * kFilePieceBytes + 1, 'q');
  // The missing parent folders are created. The data spans two full pieces plus one byte.
  ASSERT_TRUE(WriteFileFlushed(W(path), data.data(), data.size()));
  EXPECT_EQ(test::ReadFile(path), data);
  ASSERT_TRUE(WriteFileFlushed(W(path), "ab", 2));  // truncates
  EXPECT_EQ(test::ReadFile(path), "ab");
  // A null pointer with length 0 is allowed and yields an empty file.
  ASSERT_TRUE(WriteFileFlushed(W(dir_ / "zero"), nullptr, 0));
  EXPECT_EQ(fs::file_size(dir_ / "zero"), 0u);

  // A link in the file's place is refused, and what it points to stays as it was.
  test::WriteFile(dir_ / "outside.txt", "keep");
  fs::create_symlink(dir_ / "outside.txt", dir_ / "link");
  EXPECT_FALSE(WriteFileFlushed(W(dir_ / "link"), "pwned", 5));
  EXPECT_EQ(test::ReadFile(dir_ / "outside.txt"), "keep");

  sim_.files.InjectFailure(FileOp::kFlush, (dir_ / "unflushed").string(),
                           platform::kErrorGenFailure);
  // A failed flush returns false, but the bytes already written stay on disk.
  EXPECT_FALSE(WriteFileFlushed(W(dir_ / "unflushed"), "abc", 3));
  EXPECT_EQ(test::ReadFile(dir_ / "unflushed"), "abc");  // the partial file stays
  sim_.files.InjectFailure(FileOp::kWrite, (dir_ / "unwritten").string(), platform::kErrorDiskFull);
  EXPECT_FALSE(WriteFileFlushed(W(dir_ / "unwritten"), "abc", 3));
}

TEST(CaseComparisons, AsciiFoldingOnly) {
  EXPECT_TRUE(EqualsIgnoreAsciiCase("ABCdef09", "abcDEF09"));
  EXPECT_TRUE(EqualsIgnoreAsciiCase("", ""));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("abc", "abcd"));
  // Only ASCII letters are folded.
  EXPECT_FALSE(EqualsIgnoreAsciiCase("\xc4", "\xe4"));  // bytes above 127 are not folded
  EXPECT_TRUE(StartsWithIgnoreCase(L"/Inst/Pending/x", L"/inst/pending/"));
  // A prefix longer than the string never matches.
  EXPECT_FALSE(StartsWithIgnoreCase(L"/inst", L"/inst/"));
}

}  // namespace
}  // namespace tallowmarch::updater
