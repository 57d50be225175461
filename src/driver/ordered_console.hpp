// The console texts of channels processed side by side, written in channel
// order, byte for byte as if the channels had run one after another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

class OrderedConsole {
 public:
  OrderedConsole(std::ostream& out, int32_t channels);
  ~OrderedConsole();
  OrderedConsole(const OrderedConsole&) = delete;
  OrderedConsole& operator=(const OrderedConsole&) = delete;

  // The stream channel c writes its console text to, from one thread: the
  // text goes straight to `out` once every channel before c has finished,
  // and waits in memory until then.
  std::ostream& channel(int32_t c);

  // Channel c has written all its text. `then` runs once that text is out,
  // in channel order and under the lock that orders the texts (so what it
  // writes elsewhere keeps that order too); returning false stops
  // everything after it, whose text is then dropped.
  void finish(int32_t c, std::function<bool()> then);

  // Runs `f` under the same lock when channel c's text is the one going
  // straight out (a live status line follows that channel alone).
  template <typename F>
  void if_current(int32_t c, F&& f) {
    const std::lock_guard lock(mutex_);
    if (c == current_) f();
  }

 private:
  class Buffer;
  void write(int32_t c, const char* text, std::streamsize n);
  void flush(int32_t c);

  std::ostream& out_;
  std::mutex mutex_;
  int32_t current_ = 0;  // the first unfinished channel; -1 once stopped
  std::vector<std::string> waiting_;
  std::vector<std::function<bool()>> then_;
  std::vector<std::unique_ptr<Buffer>> buffers_;
  std::vector<std::unique_ptr<std::ostream>> streams_;
};
