// The recording memory diagnostics: one "[DIAG-REC-MEM] " line every 10 seconds of a capture
// with the process's private bytes and working set and the bytes held by the rings; and the
// bound on what the rings hold, kept by the same thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "tallowmarch_session.h"

namespace tallowmarch {

void RecordingMemoryMonitorThread(TallowmarchSession* session);

// What the rings of a capture may hold together: the smaller of 2 GiB and a quarter of the
// machine's physical memory (2 GiB when that cannot be read). The start clamps allow 600 s at
// 100 Mbit/s, 7.5 GB, in the host's own memory.
std::size_t RingMemoryBound(std::uint64_t physicalBytes);

// Keeps the rings of one capture within a bound: past it the oldest segments go first (their
// sound follows at the next push of each sound ring), and the first time one line says the
// buffer is shorter than asked.
class RingMemoryLimiter {
 public:
  explicit RingMemoryLimiter(std::size_t bound) : bound_(bound) {}
  void Enforce(TallowmarchSession::Impl& s);

 private:
  std::size_t bound_;
  bool logged_ = false;
};
void LogRecordingMemory(TallowmarchSession* session,
                        std::chrono::steady_clock::time_point monitorStart);

}  // namespace tallowmarch
