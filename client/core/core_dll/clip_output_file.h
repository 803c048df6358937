// The clip's file on disk and the MP4 muxer that writes it. The file is always a local file,
// whatever its folder's name looks like: a folder named "http:" or "pipe:" is a folder, never a
// network connection or a pipe. It is written under a temporary name in the clip's folder and
// takes a clip's name only once it is whole: header and trailer written, no write and no close
// failed. So no clip name ever holds a cut-off file, not even when the process dies mid-save, and
// a save that fails for whatever reason leaves nothing behind.
#pragma once

#include <functional>
#include <string>

#include "ffmpeg_handles.h"

namespace tallowmarch {

class ClipOutputFile {
 public:
  // `reserved`: the save created the (empty) temporary file at `path` for itself; only then is
  // it opened.
  ClipOutputFile(std::wstring path, bool reserved);
  // Without a successful Finish: closes the file and removes it.
  ~ClipOutputFile();
  ClipOutputFile(const ClipOutputFile&) = delete;
  ClipOutputFile& operator=(const ClipOutputFile&) = delete;

  // The "mp4" muxer, without a file yet. Raises "avformat_alloc_output_context2 failed".
  AVFormatContext* CreateMuxer();
  // Opens the reserved file. Raises "avio_open2 failed for output file", also when it was not
  // reserved.
  void Open();
  // Raises "avformat_write_header failed".
  void WriteHeader();
  // Raises when a write into the file has failed since it was opened (a full disk, say): what
  // the muxer wrote after that is lost, so there is no point in going on.
  void CheckWrites() const;
  // Writes the trailer, closes the file and gives it the first of the names `clipPath` (1),
  // `clipPath` (2), ... that nothing has yet, up to the first empty one; another file is never
  // replaced. Raises when a write, the trailer or the close failed, or when the file takes no
  // name (its folder was removed meanwhile, say); the file is then removed. Returns the clip's
  // path; the clip is kept.
  std::wstring Finish(const std::function<std::wstring(unsigned)>& clipPath);

 private:
  std::wstring path_;
  ffmpeg::OutputFormat muxer_;
  bool created_ = false;  // the file is this save's, to remove unless the clip is whole
};

}  // namespace tallowmarch
