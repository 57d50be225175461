// The console texts of channels processed side by side, written in channel
// order, byte for byte as if the channels had run one after another: the
// library's InChannelOrder with pieces of text as its items.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "vardel/channels.hpp"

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

  // Channel c has written all its text. `then` runs once that text is out
  // (and `out` flushed), in channel order and under the lock that orders
  // the texts (so what it writes elsewhere keeps that order too); returning
  // false stops everything after it, whose text is then dropped.
  void finish(int32_t c, std::function<bool()> then);

  // Runs `f` under the same lock when channel c's text is the one going
  // straight out (a live status line follows that channel alone).
  template <typename F>
  void if_current(int32_t c, F&& f) {
    order_.if_current(c, std::forward<F>(f));
  }

 private:
  // A piece of one channel's text, or a flush of it.
  struct Piece {
    std::string text;
    bool flush = false;
  };
  class Buffer;

  std::ostream& out_;
  vardel::InChannelOrder<Piece> order_;
  std::vector<std::unique_ptr<Buffer>> buffers_;
  std::vector<std::unique_ptr<std::ostream>> streams_;
};
