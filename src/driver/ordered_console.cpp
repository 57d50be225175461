/*
 * Lets several channels be written side by side while their text reaches `out_` in channel order.
 * Each channel's stream leads to write, which passes the current channel's text straight on and
 * stores that of the others; finish records a channel's continuation and moves current_ past the
 * channels that are done. One mutex guards this shared state.
 */
#include "driver/ordered_console.hpp"

#include <streambuf>

// Unbuffered: every write takes the lock and goes out or waits at once.
class OrderedConsole::Buffer : public std::streambuf {
 public:
  Buffer(OrderedConsole& owner, int32_t channel) : owner_(owner), channel_(channel) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    owner_.write(channel_, &ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize n) override {
    owner_.write(channel_, text, n);
    return n;
  }
  int sync() override {
    owner_.flush(channel_);
    return 0;
  }

 private:
  OrderedConsole& owner_;
  int32_t channel_;
};

OrderedConsole::OrderedConsole(std::ostream& out, int32_t channels)
    : out_(out),
      waiting_(static_cast<std::size_t>(channels)),
      then_(static_cast<std::size_t>(channels)) {
  for (int32_t c = 0; c < channels; ++c) {
    buffers_.push_back(std::make_unique<Buffer>(*this, c));
    streams_.push_back(std::make_unique<std::ostream>(buffers_.back().get()));
  }
}

OrderedConsole::~OrderedConsole() = default;

std::ostream& OrderedConsole::channel(int32_t c) { return *streams_[static_cast<std::size_t>(c)]; }

void OrderedConsole::write(int32_t c, const char* text, std::streamsize n) {
  const std::lock_guard lock(mutex_);
  if (c == current_) {
    out_.write(text, n);
  } else if (current_ >= 0) {
    // Once a continuation has returned false, current_ is -1 and text from every channel is
    // dropped.
    waiting_[static_cast<std::size_t>(c)].append(text, static_cast<std::size_t>(n));
  }
}

void OrderedConsole::flush(int32_t c) {
  const std::lock_guard lock(mutex_);
  // A waiting channel has nothing in `out_` yet; finish flushes its stored text when its turn
  // comes.
  if (c == current_) out_.flush();
}

void OrderedConsole::finish(int32_t c, std::function<bool()> then) {
  const std::lock_guard lock(mutex_);
  then_[static_cast<std::size_t>(c)] = std::move(then);
  const auto channels = static_cast<int32_t>(then_.size());
  // An empty function marks a channel as unfinished. If channel 1 finishes before channel 0, its
  // continuation is only stored; finishing channel 0 then runs both, 0 first.
  while (current_ >= 0 && current_ < channels && then_[static_cast<std::size_t>(current_)]) {
    // Runs with the lock held, so writes from other threads wait until it returns.
    if (!then_[static_cast<std::size_t>(current_)]()) {
      current_ = -1;
      break;
    }
    ++current_;
    if (current_ < channels) {
      // The next channel's text so far, then the rest straight out.
      std::string& text = waiting_[static_cast<std::size_t>(current_)];
      out_.write(text.data(), static_cast<std::streamsize>(text.size()));
      out_.flush();
      text = std::string();
    }
  }
}
