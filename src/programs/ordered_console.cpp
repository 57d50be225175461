/*
 * Turns what each channel writes to its own stream into pieces of text and hands them to one
 * shared InChannelOrder, whose callback writes them to the real output. A writer takes its stream
 * from channel(), writes to it, and calls finish() for the same channel when done. Flushes travel
 * as pieces too, so they keep their place among the text.
 */
#include "programs/ordered_console.hpp"

#include <streambuf>
#include <utility>

// Unbuffered: every write takes the lock and goes out or waits at once.
class OrderedConsole::Buffer : public std::streambuf {
 public:
  Buffer(vardel::InChannelOrder<Piece>& order, int32_t channel)
      : order_(order), channel_(channel) {}

 protected:
  int_type overflow(int_type c) override {
    // No character to pass on; not_eof returns a value that does not mean failure.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    order_.report(channel_, Piece{std::string(1, traits_type::to_char_type(c)), false});
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize n) override {
    order_.report(channel_, Piece{std::string(text, static_cast<std::size_t>(n)), false});
    return n;
  }
  int sync() override {
    order_.report(channel_, Piece{std::string(), true});
    return 0;
  }

 private:
  vardel::InChannelOrder<Piece>& order_;
  int32_t channel_;
};

OrderedConsole::OrderedConsole(std::ostream& out, int32_t channels)
    : out_(out), order_(channels, [&out](const Piece& piece) {
        if (!piece.text.empty())
          out.write(piece.text.data(), static_cast<std::streamsize>(piece.text.size()));
        if (piece.flush) out.flush();
      }) {
  for (int32_t c = 0; c < channels; ++c) {
    buffers_.push_back(std::make_unique<Buffer>(order_, c));
    streams_.push_back(std::make_unique<std::ostream>(buffers_.back().get()));
  }
}

// Defined here, where Buffer is complete: destroying the vector of unique_ptr to Buffer needs its
// full definition.
OrderedConsole::~OrderedConsole() = default;

std::ostream& OrderedConsole::channel(int32_t c) { return *streams_[static_cast<std::size_t>(c)]; }

void OrderedConsole::finish(int32_t c, std::function<bool()> then) {
  // What the channel wrote is out before whatever `then` writes elsewhere.
  order_.finish(c, [this, then = std::move(then)] {
    out_.flush();
    return then();
  });
}
