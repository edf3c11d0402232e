// A one-line bar or spinner redrawn in place on the progress output (a terminal).
//
// The line is rendered from a template of literal text and placeholders:
//   {spinner[:.colour]}                 a turning glyph
//   {msg[:.colour]}                     the message
//   {bar:WIDTH.done_colour/todo_colour} a bar WIDTH characters wide
//   {bytes} {total_bytes}               the position and the length as byte counts
//   {bytes_per_sec}                     position divided by the time since the start
//   {eta}                               the time left at that rate
// A placeholder with another name is drawn as written. Lines wider than the terminal are cut
// so the redraw (carriage return, erase to end of line) always overwrites the whole line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hemlat::progress {

class Indicator {
 public:
  // Draws the first frame at once. With `tick`, a thread of the indicator redraws the line every
  // 80 ms (advancing the spinner) until the indicator is cleared.
  Indicator(std::string_view line_template, std::string message, std::uint64_t length, bool tick);
  // Clears the line if `clear` has not done so.
  ~Indicator();
  Indicator(const Indicator&) = delete;
  Indicator& operator=(const Indicator&) = delete;

  // Moves the position; the line is redrawn at most every 100 ms.
  void set_position(std::uint64_t position);

  // Stops the ticker thread and erases the line. Nothing is drawn afterwards; a second call does
  // nothing.
  void clear();

 private:
  struct Piece {
    std::string key;   // empty for literal text
    std::string text;  // the literal text, or the placeholder as written
    std::size_t width = 0;
    std::string colour;
    std::string colour2;
  };

  void draw_locked();
  std::string render_locked() const;
  void tick_loop();

  std::vector<Piece> pieces_;
  const std::string message_;
  const std::uint64_t length_;
  const std::chrono::steady_clock::time_point start_;

  std::mutex mu_;
  std::condition_variable wake_;
  // Guarded by mu_:
  std::uint64_t position_ = 0;
  std::uint64_t frame_ = 0;
  bool cleared_ = false;
  std::chrono::steady_clock::time_point last_draw_;

  std::thread ticker_;
};

}  // namespace hemlat::progress
