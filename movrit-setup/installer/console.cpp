// Console output: coloured text, step lines and the yes/no prompt.
#include <termios.h>
#include <csignal>
#include <cerrno>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "movrit-setup/installer/internal.h"

namespace movrit_setup::installer {

namespace {

// The terminal's settings while the prompt has it in single-key mode.
struct termios g_saved_termios;
// Nonzero while g_saved_termios holds settings still to be put back; volatile sig_atomic_t is the
// type a signal handler may read and write.
volatile sig_atomic_t g_termios_saved = 0;

void Write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string Joined(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) {
    if (!s.empty()) s += ' ';
    s += p;
  }
  return s;
}

}  // namespace

void RestoreTerminal() {
  if (g_termios_saved) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    g_termios_saved = 0;
  }
}

// Worked out once, on the first call; NO_COLOR turns colour off by being set at all, even to an
// empty value.
bool ColorOn() {
  static const bool on = ::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr;
  return on;
}

std::string Fg(Rgb c) {
  return "\033[38;2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" + std::to_string(c.b) + "m";
}

void Print(Rgb c, std::string_view text) {
  if (ColorOn()) {
    Write(Fg(c) + std::string(text) + "\033[0m");
  } else {
    Write(text);
  }
}

void Println(Rgb c, std::string_view text) {
  Print(c, text);
  Write("\n");
}

void Blank() {
  Write("\n");
}

// Leaves the line open: Done, Skipped or ErrorMark prints its verdict after the dots and ends the
// line.
void Header(std::string_view action) {
  Print(kStepGrey, "\u00bb " + std::string(action) + "... ");
}

void HeaderWithSubsteps(std::string_view action) {
  Header(action);
  Println(kDoneGreen, "\u25b7");
}

void SubHeader(std::string_view action) {
  Print(kLabelGrey, "  \u22ee " + std::string(action) + "... ");
}

void Done() {
  Println(kDoneGreen, "\u2713 DONE");
}

void Skipped() {
  Println(kDoneGreen, "\u2713 SKIPPED");
}

void ErrorMark() {
  Println(kErrorRed, "\u2717 ERROR");
}

void Reason(std::initializer_list<std::string_view> parts) {
  Println(kReasonRed, Joined(parts));
}

void SubReason(std::initializer_list<std::string_view> parts) {
  Println(kReasonRed, "  " + Joined(parts));
}

void Separator(int width) {
  std::string line;
  for (int i = 0; i < width; ++i) line += "\u2500";
  Println(kStepGrey, line);
}

// Takes one key without waiting for Enter on a terminal; with piped input the first byte is the
// answer. End of input, a read error and a key other than y or Y all count as no.
bool yesNo(std::string_view question) {
  std::string prompt = std::string(question) + " [y/N] ";
  Write(ColorOn() ? "\033[1;37m" + prompt + "\033[0m" : prompt);
  struct termios raw;
  if (::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &g_saved_termios) == 0) {
    raw = g_saved_termios;
    // Set before the settings change, so that a RestoreTerminal call from here on has the old ones
    // to put back.
    g_termios_saved = 1;
    // ISIG is left as it was, so Ctrl-C can still raise SIGINT instead of arriving as a key.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  char key = 0;
  ssize_t n;
  do {
    n = ::read(STDIN_FILENO, &key, 1);
  } while (n < 0 && errno == EINTR);
  RestoreTerminal();
  // ECHO is off on a terminal, so the key is shown by hand; control bytes, the space and bytes
  // from 0x7f up are left out.
  if (n == 1 && key >= 0x21 && key < 0x7f) Write(std::string(1, key));
  Write("\n");
  return n == 1 && (key == 'y' || key == 'Y');
}

}  // namespace movrit_setup::installer
