/*
 * Draws a one-line progress indicator on the progress output. The constructor parses the template
 * into pieces once. Each redraw erases the line and renders every piece against the current
 * position, spinner frame and elapsed time, cutting the text to the terminal width. Position
 * updates and the optional ticker thread share mu_, which guards the changing state and keeps
 * their writes from interleaving. clear sets cleared_ under the lock, wakes the ticker and joins
 * it, so no frame can follow the erase.
 */
#include "progress/indicator.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <array>

#include "progress/format.h"
#include "progress/output.h"

namespace hemlat::progress {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTickInterval = std::chrono::milliseconds(80);
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

constexpr std::array<std::string_view, 10> kSpinnerFrames = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                             "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::string_view kBarDone = "█";
constexpr std::string_view kBarTodo = "░";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kEraseLine = "\r\x1b[K";

// An unknown or empty colour name gives an empty view, and append_visible then writes neither a
// colour code nor the reset after the text.
std::string_view colour_code(std::string_view name) {
  if (name == "black") return "\x1b[30m";
  if (name == "red") return "\x1b[31m";
  if (name == "green") return "\x1b[32m";
  if (name == "yellow") return "\x1b[33m";
  if (name == "blue") return "\x1b[34m";
  if (name == "magenta") return "\x1b[35m";
  if (name == "cyan") return "\x1b[36m";
  if (name == "white") return "\x1b[37m";
  return {};
}

// Falls back to 80 columns when the query fails (for example, when the descriptor is a pipe) or
// reports a width of zero.
std::size_t terminal_columns() {
  winsize size{};
  if (::ioctl(output_fd(), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// Appends `text` to `line` in `colour`, counting visible characters against `room` and cutting
// the text when the room runs out.
void append_visible(std::string& line, std::string_view text, std::string_view colour, std::size_t& room) {
  // Counts characters, not bytes. Each step takes a lead byte plus the 10xxxxxx continuation bytes
  // after it, so a three-byte spinner glyph uses one unit of room and is never split. Colour codes
  // are added outside this count.
  std::size_t end = 0;
  while (end < text.size() && room > 0) {
    ++end;  // past the first byte of a character, then past its continuation bytes
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    --room;
  }
  // With no room left, nothing is appended, not even the colour code.
  if (end == 0) return;
  const std::string_view code = colour_code(colour);
  line.append(code);
  line.append(text.substr(0, end));
  if (!code.empty()) line.append(kReset);
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

// Splits a template into literal pieces and placeholders "{key:style}".
template <class Piece>
std::vector<Piece> parse_template(std::string_view tmpl) {
  std::vector<Piece> pieces;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    // A "{" with no later "}" (or no "{" at all) makes the rest of the template one literal piece,
    // so "a {b" yields the single literal "a {b".
    const std::size_t open = tmpl.find('{', i);
    const std::size_t close = open == std::string_view::npos ? open : tmpl.find('}', open);
    if (close == std::string_view::npos) {
      pieces.push_back(Piece{{}, std::string(tmpl.substr(i)), 0, {}, {}});
      break;
    }
    if (open > i) pieces.push_back(Piece{{}, std::string(tmpl.substr(i, open - i)), 0, {}, {}});
    const std::string_view inner = tmpl.substr(open + 1, close - open - 1);
    // The placeholder is kept as written so an unknown key can be drawn verbatim.
    Piece piece{{}, std::string(tmpl.substr(open, close - open + 1)), 0, {}, {}};
    const std::size_t colon = inner.find(':');
    // With no colon, substr(0, npos) takes the whole inner text as the key. An empty "{}" gets an
    // empty key and is therefore rendered as the literal "{}".
    piece.key = std::string(inner.substr(0, colon));
    if (colon != std::string_view::npos) {
      std::string_view style = inner.substr(colon + 1);
      std::size_t digits = 0;
      // The style is leading digits for the width, then an optional ".colour[/colour2]".
      // "30.cyan/blue" gives width 30, colour cyan and colour2 blue; a style without "." leaves
      // both colours empty.
      while (digits < style.size() && style[digits] >= '0' && style[digits] <= '9') {
        piece.width = piece.width * 10 + static_cast<std::size_t>(style[digits] - '0');
        ++digits;
      }
      style.remove_prefix(digits);
      if (!style.empty() && style.front() == '.') {
        style.remove_prefix(1);
        const std::size_t slash = style.find('/');
        piece.colour = std::string(style.substr(0, slash));
        if (slash != std::string_view::npos) piece.colour2 = std::string(style.substr(slash + 1));
      }
    }
    pieces.push_back(std::move(piece));
    i = close + 1;
  }
  return pieces;
}

}  // namespace

Indicator::Indicator(std::string_view line_template, std::string message, std::uint64_t length, bool tick)
    : pieces_(parse_template<Piece>(line_template)),
      message_(std::move(message)),
      length_(length),
      start_(Clock::now()) {
  {
    // The first frame is drawn under the lock before the ticker starts, so last_draw_ is set
    // before set_position compares against it.
    std::lock_guard lock(mu_);
    draw_locked();
  }
  // The thread captures this. The destructor calls clear, which joins the thread, so it does not
  // outlive the object.
  if (tick) ticker_ = std::thread([this] { tick_loop(); });
}

Indicator::~Indicator() { clear(); }

void Indicator::set_position(std::uint64_t position) {
  std::lock_guard lock(mu_);
  position_ = position;
  // After clear, the position is still stored but nothing is drawn.
  if (cleared_) return;
  // Updates within 100 ms of the previous draw by either thread are dropped, so the latest
  // position may show only at the next tick or later update.
  if (Clock::now() - last_draw_ >= kRedrawInterval) draw_locked();
}

void Indicator::clear() {
  {
    std::lock_guard lock(mu_);
    if (cleared_) return;
    cleared_ = true;
    // The erase is written under the lock, so any draw already in progress finishes first.
    write_output(kEraseLine);
  }
  // Notified and joined after the lock is released, because the ticker needs mu_ to wake up and
  // leave its loop.
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void Indicator::tick_loop() {
  std::unique_lock lock(mu_);
  // With a predicate, wait_for returns false only on a timeout while cleared_ is still false. Each
  // such timeout advances the frame and redraws while holding the lock.
  while (!wake_.wait_for(lock, kTickInterval, [this] { return cleared_; })) {
    ++frame_;
    draw_locked();
  }
}

void Indicator::draw_locked() {
  last_draw_ = Clock::now();
  // "\r\x1b[K" returns to column 0 and erases the old text, so a shorter line leaves no tail
  // behind.
  std::string out(kEraseLine);
  out.append(render_locked());
  write_output(out);
}

std::string Indicator::render_locked() const {
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  // The rate is in bytes per second since construction; it is 0 before any time has passed.
  const double rate = seconds > 0 ? static_cast<double>(position_) / seconds : 0.0;
  std::string line;
  // One column stays free so the cursor never wraps onto a new line.
  std::size_t room = terminal_columns() - 1;
  for (const Piece& piece : pieces_) {
    if (piece.key.empty()) {
      append_visible(line, piece.text, {}, room);
    } else if (piece.key == "spinner") {
      append_visible(line, kSpinnerFrames[frame_ % kSpinnerFrames.size()], piece.colour, room);
    } else if (piece.key == "msg") {
      append_visible(line, message_, piece.colour, room);
    } else if (piece.key == "bar") {
      const std::uint64_t shown = position_ < length_ ? position_ : length_;
      const std::size_t done =
          length_ == 0 ? piece.width
                       : static_cast<std::size_t>(static_cast<double>(shown) / static_cast<double>(length_) *
                                                  static_cast<double>(piece.width));
      append_visible(line, repeat(kBarDone, done), piece.colour, room);
      append_visible(line, repeat(kBarTodo, piece.width - done), piece.colour2, room);
    } else if (piece.key == "bytes") {
      append_visible(line, format_bytes(position_), piece.colour, room);
    } else if (piece.key == "total_bytes") {
      append_visible(line, format_bytes(length_), piece.colour, room);
    } else if (piece.key == "bytes_per_sec") {
      append_visible(line, format_bytes(static_cast<std::uint64_t>(rate)) + "/s", piece.colour, room);
    } else if (piece.key == "eta") {
      const std::uint64_t left = length_ > position_ ? length_ - position_ : 0;
      const double eta = rate > 0 ? static_cast<double>(left) / rate : 0.0;
      // The ETA is capped before the cast, so a tiny rate cannot push the conversion past the
      // uint64 range.
      const std::uint64_t eta_seconds =
          eta < 1e12 ? static_cast<std::uint64_t>(eta) : std::uint64_t{999'999'999};
      append_visible(line, format_duration(eta_seconds), piece.colour, room);
    } else {
      // A placeholder with an unknown key is drawn as written, with no colour.
      append_visible(line, piece.text, {}, room);
    }
  }
  return line;
}

}  // namespace hemlat::progress
