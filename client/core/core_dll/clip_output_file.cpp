#include "clip_output_file.h"

#include <stdexcept>
#include <utility>

#include "common/wide_text.h"
#include "platform.h"
#include "system/system.h"

namespace tallowmarch {
namespace {

std::runtime_error FileFailure(const char* what, int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return std::runtime_error(std::string(what) + " (" + text + ")");
}

}  // namespace

ClipOutputFile::ClipOutputFile(std::wstring path, bool reserved)
    : path_(std::move(path)), created_(reserved) {}

ClipOutputFile::~ClipOutputFile() {
  // No trailer: whatever was written goes.
  if (muxer_ && muxer_->pb != nullptr) avio_closep(&muxer_->pb);
  if (created_) platform::System().DeleteFile(path_);
}

AVFormatContext* ClipOutputFile::CreateMuxer() {
  AVFormatContext* raw = nullptr;
  avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr);
  if (raw == nullptr) throw std::runtime_error("avformat_alloc_output_context2 failed");
  muxer_.reset(raw);
  return raw;
}

void ClipOutputFile::Open() {
  // FFmpeg reads a name as a URL: "file:" in front makes any path a local file, and the
  // protocol list refuses every other protocol should one still be asked for.
  // Only the file this save reserved is opened: any other name may be another saver's.
  int opened = -1;
  if (created_) {
    const std::string url = "file:" + Narrow(path_);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    opened = avio_open2(&muxer_->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, &options);
    const ffmpeg::Dictionary unused(options);  // what the protocol did not take
  }
  if (opened < 0) throw std::runtime_error("avio_open2 failed for output file");
}

void ClipOutputFile::WriteHeader() {
  if (avformat_write_header(muxer_.get(), nullptr) < 0) {
    throw std::runtime_error("avformat_write_header failed");
  }
}

void ClipOutputFile::CheckWrites() const {
  if (muxer_->pb != nullptr && muxer_->pb->error < 0) {
    throw FileFailure("writing the output file failed", muxer_->pb->error);
  }
}

std::wstring ClipOutputFile::Finish(const std::function<std::wstring(unsigned)>& clipPath) {
  AVFormatContext* muxer = muxer_.get();
  // The trailer also reports a write that failed before it; closing writes what is still
  // buffered, where a full disk has its last word.
  int error = av_write_trailer(muxer);
  if (error >= 0 && muxer->pb->error < 0) error = muxer->pb->error;
  const int closed = avio_closep(&muxer->pb);
  if (error >= 0) error = closed;
  if (error < 0) throw FileFailure("writing the output file failed", error);
  for (unsigned sequence = 1;; ++sequence) {
    std::wstring path = clipPath(sequence);
    if (path.empty()) throw std::runtime_error("no free clip file name");
    switch (platform::System().RenameToNewName(path_, path)) {
      case platform::NewFileResult::kCreated:
        created_ = false;  // kept: no longer this object's to remove
        return path;
      case platform::NewFileResult::kExists:
        continue;
      case platform::NewFileResult::kFailed:
        throw std::runtime_error("the finished clip file cannot be given its name");
    }
  }
}

}  // namespace tallowmarch
