// Whether every 1/fps slot of a recording holds a frame, when the source draws at the capture
// rate: our engine and the ffmpeg tool, one after the other, recording the same scene.
//
// A private Xvfb runs a full-screen window that this program redraws `fps` times a second on a
// steady schedule (one copy from an off-screen picture per draw, so that a grab never sees half a
// draw): moving bands and a box, as a game or a video would change the screen, and the draw's
// number in a row of black and white blocks. The engine of the simulation library, with the real
// display under it, records the window through the exports (both sound sources muted) and saves
// its clip; then the tool records the screen (x11grab into libx264, the same rate) for as long.
//
// Each clip is decoded and measured on its own time stamps and pictures:
// - slots: from the first frame's time to the last's in steps of 1/fps; frames per slot;
// - gaps: places where one slot or more holds no frame (and how many slots they leave empty);
//   for our clip also those that span a segment join (the frame after the gap is the first of
//   an encoder, whose first frame libx264 marks with its version text) and those within the four
//   frames after one;
// - pictures: a frame whose draw number equals the one before repeats a picture; draw numbers
//   missing between two frames are fresh pictures that never reached the clip.
//
// Usage: frame_slots_bench [--fps N] [--seconds N] [--size WxH] [--no-tool] [--keep]
#include <signal.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "export_test_log.h"
#include "ffmpeg_handles.h"
#include "pulse_test_support.h"
#include "save_test_support.h"
#include "sim_platform.h"
#include "tallowmarch/core.h"
#include "x11_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The draw number: kBits blocks, most significant first, between a white and a black guard
// block, so that a picture whose row cannot be read is known as such.
constexpr int kBits = 20;
constexpr int kBlock = 48;
constexpr int kRowX = 24, kRowY = 24;
constexpr int kJoinFollowers = 4;  // frames after a join counted as "just after" it

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0.0;
  in >> load;
  return load;
}

// The scene: a full-screen window redrawn at a fixed rate by a thread of its own.
class CounterScene {
 public:
  CounterScene(const std::string& display, int width, int height, double fps)
      : width_(width), height_(height), fps_(fps) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    const std::uint32_t values[] = {0x202020, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0,
                      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    pixmap_ = xcb_generate_id(connection_);
    xcb_create_pixmap(connection_, screen->root_depth, pixmap_, window_,
                      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, window_, 0, nullptr);
    xcb_map_window(connection_, window_);
    Draw(0);
    ok_ = true;
  }
  ~CounterScene() {
    Stop();
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }
  bool Ok() const { return ok_; }
  std::uint32_t Window() const { return window_; }

  void Start() {
    thread_ = std::thread([this] {
      const auto interval =
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps_));
      auto next = Clock::now();
      for (int step = 1; !stop_; ++step) {
        next += interval;
        std::this_thread::sleep_until(next);
        if (Clock::now() - next > interval / 2) ++late_;
        Draw(step);
        ++draws_;
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Draws() const { return draws_; }
  int Late() const { return late_; }

 private:
  void Fill(int x, int y, int w, int h, std::uint32_t rgb) {
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                               static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
    xcb_poly_fill_rectangle(connection_, pixmap_, gc_, 1, &rect);
  }
  void Draw(int step) {
    const int bands = 12, band = (height_ + bands - 1) / bands;
    for (int b = 0; b < bands; ++b) {
      const std::uint32_t shade = static_cast<std::uint32_t>((b * 20 + step * 3) & 0xFF);
      Fill(0, b * band, width_, band,
           (shade << 16) | (static_cast<std::uint32_t>(b) * 19 << 8) | 0x40);
    }
    Fill((step * 17) % std::max(1, width_ - 320), (step * 7) % std::max(1, height_ - 240), 320, 240,
         0xF0F0F0);
    Fill(kRowX - 8, kRowY - 8, (kBits + 2) * kBlock + 16, kBlock + 16, 0x808080);
    for (int i = 0; i < kBits + 2; ++i) {
      const bool white = i == 0 || (i <= kBits && ((step >> (kBits - i)) & 1) != 0);
      Fill(kRowX + i * kBlock, kRowY, kBlock, kBlock, white ? 0xFFFFFF : 0x000000);
    }
    xcb_copy_area(connection_, pixmap_, window_, gc_, 0, 0, 0, 0,
                  static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_));
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }

  const int width_, height_;
  const double fps_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_pixmap_t pixmap_ = 0;
  xcb_gcontext_t gc_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};  // written by Stop()
  std::atomic<int> draws_{0};      // written by the drawing thread
  std::atomic<int> late_{0};       // written by the drawing thread
  std::thread thread_;
};

struct SlotReport {
  bool opened = false;
  int frames = 0;
  long slots = 0;
  double seconds = 0.0;
  int gaps = 0, emptySlots = 0;
  int joins = 0, gapsAtJoins = 0, gapsAfterJoins = 0;
  int repeats = 0, skipped = 0, unreadable = 0;
  int repeatsNearJoins = 0, skippedNearJoins = 0;  // at a join or in the frames after one
};

// The draw number in a decoded picture's luma, or -1 when its row cannot be read.
long ReadDrawNumber(const AVFrame& frame) {
  auto bit = [&](int i) {
    const int x = kRowX + i * kBlock + kBlock / 2, y = kRowY + kBlock / 2;
    return frame.data[0][y * frame.linesize[0] + x] > 128;
  };
  if (!bit(0) || bit(kBits + 1)) return -1;
  long value = 0;
  for (int i = 1; i <= kBits; ++i) value = (value << 1) | (bit(i) ? 1 : 0);
  return value;
}

SlotReport Measure(const std::string& path, int fps) {
  SlotReport r;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return r;
  tallowmarch::ffmpeg::InputFormat input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return r;
  const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return r;
  const AVStream* stream = input->streams[index];
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  tallowmarch::ffmpeg::CodecContext codec(avcodec_alloc_context3(decoder));
  avcodec_parameters_to_context(codec.get(), stream->codecpar);
  codec->thread_count = 4;
  if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return r;
  r.opened = true;

  struct Picture {
    double time;
    bool join;  // the first frame of an encoder: a segment's first
    long number;
  };
  std::vector<Picture> pictures;
  // Frames come out in the order their packets went in (no B-frames); whether each packet opens
  // an encoder's stream: libx264 writes its version text into an encoder's first frame only.
  std::deque<bool> opens;
  tallowmarch::ffmpeg::Packet packet(av_packet_alloc());
  tallowmarch::ffmpeg::Frame frame(av_frame_alloc());
  auto take = [&] {
    while (avcodec_receive_frame(codec.get(), frame.get()) == 0) {
      const bool join = !opens.empty() && opens.front();
      if (!opens.empty()) opens.pop_front();
      pictures.push_back(
          {static_cast<double>(frame->best_effort_timestamp) * av_q2d(stream->time_base), join,
           ReadDrawNumber(*frame)});
      av_frame_unref(frame.get());
    }
  };
  const std::string banner = "x264 - core";
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == index) {
      const std::string_view data(reinterpret_cast<const char*>(packet->data),
                                  static_cast<std::size_t>(packet->size));
      opens.push_back(data.find(banner) != std::string_view::npos);
      if (avcodec_send_packet(codec.get(), packet.get()) == 0) take();
    }
    av_packet_unref(packet.get());
  }
  avcodec_send_packet(codec.get(), nullptr);
  take();
  std::sort(pictures.begin(), pictures.end(),
            [](const Picture& a, const Picture& b) { return a.time < b.time; });
  if (pictures.empty()) return r;

  r.frames = static_cast<int>(pictures.size());
  r.seconds = pictures.back().time - pictures.front().time;
  r.slots = std::lround(r.seconds * fps) + 1;
  int sinceJoin = 1 << 30;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const Picture& p = pictures[i];
    sinceJoin = p.join ? 0 : sinceJoin + 1;
    if (p.join && i > 0) ++r.joins;
    if (p.number < 0) ++r.unreadable;
    if (i == 0) continue;
    const Picture& before = pictures[i - 1];
    const long steps = std::lround((p.time - before.time) * fps);
    if (steps > 1) {
      ++r.gaps;
      r.emptySlots += static_cast<int>(steps - 1);
      if (sinceJoin == 0) {
        ++r.gapsAtJoins;
      } else if (sinceJoin <= kJoinFollowers) {
        ++r.gapsAfterJoins;
      }
    }
    if (p.number >= 0 && before.number >= 0) {
      const bool nearJoin = sinceJoin <= kJoinFollowers;
      if (p.number == before.number) {
        ++r.repeats;
        if (nearJoin) ++r.repeatsNearJoins;
      }
      if (p.number > before.number + 1) {
        const int skipped = static_cast<int>(p.number - before.number - 1);
        r.skipped += skipped;
        if (nearJoin) r.skippedNearJoins += skipped;
      }
    }
  }
  return r;
}

void Print(const char* who, const SlotReport& r, bool joins) {
  if (!r.opened || r.frames == 0) {
    std::printf("%-7s no clip to measure\n", who);
    return;
  }
  const double minutes = std::max(r.seconds, 1e-9) / 60.0;
  std::printf(
      "%-7s %5d frames in %5ld slots (%.1f s): %.4f frames per slot; gaps %.1f/min (%d, "
      "%d empty slots, %.1f/min)",
      who, r.frames, r.slots, r.seconds, static_cast<double>(r.frames) / r.slots, r.gaps / minutes,
      r.gaps, r.emptySlots, r.emptySlots / minutes);
  if (joins)
    std::printf("; at a join %d, in the %d frames after one %d (%d joins)", r.gapsAtJoins,
                kJoinFollowers, r.gapsAfterJoins, r.joins);
  std::printf("; pictures repeated %.1f/min, fresh ones skipped %.1f/min", r.repeats / minutes,
              r.skipped / minutes);
  if (joins)
    std::printf(" (at or just after a join: %.1f/min repeated, %.1f/min skipped)",
                r.repeatsNearJoins / minutes, r.skippedNearJoins / minutes);
  std::printf("; unreadable %d\n", r.unreadable);
}

}  // namespace

int main(int argc, char** argv) {
  int fps = 30, seconds = 60, width = 1920, height = 1080;
  bool tool = true, keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--fps" && i + 1 < argc) {
      fps = std::atoi(argv[++i]);
    } else if (option == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (option == "--size" && i + 1 < argc &&
               std::sscanf(argv[++i], "%dx%d", &width, &height) == 2) {
    } else if (option == "--no-tool") {
      tool = false;
    } else if (option == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: %s [--fps N] [--seconds N] [--size WxH] [--no-tool] [--keep]\n",
                   argv[0]);
      return 2;
    }
  }
  av_log_set_level(AV_LOG_FATAL);

  tallowmarch::test::XvfbServer display;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  if (!display.Start(screen)) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    return 1;
  }
  CounterScene scene(display.Display(), width, height, fps);
  if (!scene.Ok()) {
    std::fprintf(stderr, "cannot draw on %s\n", display.Display().c_str());
    return 1;
  }
  const std::string folder = tallowmarch::test::MakeTempFolder("tm_frame_slots_bench");
  std::printf("frame_slots_bench: %d s of a %dx%d scene drawn at %d fps on Xvfb %s; load %.1f\n",
              seconds, width, height, fps, display.Display().c_str(), LoadAverage());
  std::fflush(stdout);
  scene.Start();

  // Ours: the scene's window at its rate and size, a ring long enough for the whole recording.
  setenv("DISPLAY", display.Display().c_str(), 1);
  tallowmarch::sim::ResetAll();
  tallowmarch::sim::UseRealDisplay();
  const HWND window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(scene.Window()));
  const int started =
      tallowmarch::test::InitialiseAndStart(window, 1.0f, 1.0f, true, seconds + 10, fps, true);
  if (started != TALLOWMARCH_OK) {
    std::fprintf(stderr, "the capture did not start (%d)\n", started);
    tallowmarch::test::PrintLines();
    return 1;
  }
  const int drawsBefore = scene.Draws(), lateBefore = scene.Late();
  // The clip holds finished 2-s segments only: record a little longer than is measured.
  const tallowmarch::test::SavedClip ours = tallowmarch::test::RecordSaveAndShutDown(
      std::chrono::seconds(seconds + 3), "tm_frame_slots_bench_clip");
  tallowmarch::sim::ResetAll();
  const double loadAfterOurs = LoadAverage();
  const int oursDraws = scene.Draws() - drawsBefore, oursLate = scene.Late() - lateBefore;

  const std::string toolClip = folder + "/ffmpeg.mp4";
  int toolDraws = 0, toolLate = 0;
  if (tool) {
    const std::string rate = std::to_string(fps);
    const std::string command =
        "ffmpeg -nostdin -v error -f x11grab -framerate " + rate + " -video_size " +
        std::to_string(width) + "x" + std::to_string(height) + " -draw_mouse 0 -i " +
        display.Display() +
        " -c:v libx264 -preset veryfast -tune zerolatency -b:v 6M -maxrate 12M -bufsize 24M -g " +
        std::to_string(2 * fps) + " -threads 4 -pix_fmt nv12 -y " + toolClip;
    std::printf("tool: %s\n", command.c_str());
    std::fflush(stdout);
    const int before = scene.Draws(), late = scene.Late();
    const pid_t pid =
        tallowmarch::test::Spawn(tallowmarch::test::Words(command), {}, folder + "/ffmpeg.log");
    std::this_thread::sleep_for(std::chrono::seconds(seconds + 3));
    ::kill(pid, SIGINT);  // the tool finishes its file on an interrupt
    int status = 0;
    waitpid(pid, &status, 0);
    toolDraws = scene.Draws() - before;
    toolLate = scene.Late() - late;
  }
  scene.Stop();
  std::printf("load after ours %.1f, at the end %.1f\n", loadAfterOurs, LoadAverage());

  if (ours.result != TALLOWMARCH_OK) {
    std::printf("ours    not saved (%d)\n", ours.result);
    tallowmarch::test::PrintLines();
  } else {
    std::printf("scene while ours recorded: %d draws, %d late by over half an interval\n",
                oursDraws, oursLate);
    // Slots the back-off thinned are empty on purpose: its tier changes tell when it did.
    std::printf("back-off:");
    {
      std::lock_guard lock(tallowmarch::test::g_exportLogMutex);
      for (const std::wstring& line : tallowmarch::test::g_exportLog)
        if (line.rfind(L"[DIAG-BACKOFF] ", 0) == 0) std::printf(" [%ls]", line.c_str() + 15);
    }
    std::printf("\n");
    Print("ours", Measure(ours.path, fps), true);
  }
  if (tool) {
    std::printf("scene while the tool recorded: %d draws, %d late by over half an interval\n",
                toolDraws, toolLate);
    Print("ffmpeg", Measure(toolClip, fps), false);
  }
  if (keep) {
    std::printf("files: %s %s\n", ours.path.c_str(), tool ? toolClip.c_str() : "");
  } else {
    std::filesystem::remove_all(ours.folder);
    std::filesystem::remove_all(folder);
  }
  return 0;
}
