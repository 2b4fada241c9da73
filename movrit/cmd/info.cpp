/*
 * Prints version, system and contact details for an "info" command, either as a full page with a
 * banner or as a short block of three lines. RegisterInfo adds the command and its --compact flag;
 * when the command runs, its callback picks one of the two display functions. Each of these builds
 * a Painter on the environment's output stream and sends coloured pieces through it, while blank
 * lines and indents go straight to the same stream, so the order of the statements is the layout.
 * The system values are read afresh on each display.
 */
#include <fmt/format.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ostream>

#include "movrit/cmd/tree.h"

namespace movrit::cmd {

namespace {

// Red, green and blue from 0 to 255, written in decimal into the terminal's 24-bit colour
// sequence.
struct Color {
  int r, g, b;
};
constexpr Color colorOrange{0xF4, 0x5B, 0x06};
constexpr Color colorGrey{0x66, 0x66, 0x66};
constexpr Color colorBlue{0x00, 0x7A, 0xFF};
constexpr Color colorGreen{0x00, 0xC1, 0x59};
constexpr Color colorAmber{0xFF, 0xA2, 0x0C};
constexpr Color colorSilver{0xA4, 0xA4, 0xA4};
constexpr Color colorSky{0x00, 0x9E, 0xFF};
constexpr Color colorMint{0x47, 0xCB, 0x74};

constexpr std::string_view kProduct = "Tarvoline Movrit";
constexpr std::string_view kVersion = "4.1.2";
constexpr std::string_view kBuildDate = "development";
constexpr std::string_view kMaker = "Tarvoline";
constexpr std::string_view kWebsite = "https://www.tarvoline.example";
constexpr std::string_view kContact = "sales@tarvoline.example";

// Coloured pieces of console output; plain text when the output is no terminal or NO_COLOR
// is set.
class Painter {
 public:
  // Colour is decided once, here. NO_COLOR counts as set even when its value is empty. The stream
  // is held by reference, so it must outlive the Painter.
  explicit Painter(const Env& env)
      : out_(env.out), on_(env.out_is_terminal && std::getenv("NO_COLOR") == nullptr) {}
  void operator()(Color c, std::string_view text) {
    if (on_) {
      // colorOrange gives "38;2;244;91;6". The reset after every piece keeps text written directly
      // to the stream uncoloured.
      out_ << fmt::format("\033[38;2;{};{};{}m{}\033[0m", c.r, c.g, c.b, text);
    } else {
      out_ << text;
    }
  }
  std::ostream& out() { return out_; }

 private:
  std::ostream& out_;
  bool on_;
};

// __VERSION__ is a literal joined on at compile time, so this describes the build, not the machine
// it runs on.
std::string Runtime() {
  return "GCC " __VERSION__;
}

std::string Platform() {
  struct utsname u;
  return uname(&u) == 0 ? u.sysname : "Linux";
}

// Renames the common machine names; others, such as "riscv64", pass through unchanged.
std::string Architecture() {
  struct utsname u;
  if (uname(&u) != 0) return "unknown";
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  if (m == "i686" || m == "i386") return "386";
  return m;
}

// Counts the CPUs this process may run on, so a process pinned to 2 of 8 reports 2. If the
// affinity call fails, the online count is used, and at least 1 is returned.
int CPUs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// The year is taken in UTC, so around New Year it can differ from the local one.
int CurrentYear() {
  auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return static_cast<int>(std::chrono::year_month_day(today).year());
}

void printMovritSectionHeader(Painter& p, std::string_view title) {
  p(colorOrange, fmt::format("  {}\n", title));
}

void printMovritInfoLine(Painter& p, std::string_view label, std::string_view value, Color c) {
  // The colon is added before padding: "Architecture:" fills the 13 columns exactly, so a longer
  // label would push its value out of line.
  p(colorGrey, fmt::format("  {:<13} ", std::string(label) + ":"));
  p(c, fmt::format("{}\n", value));
}

std::string Rule() {
  std::string r;
  // The line character takes several bytes in UTF-8, so it is appended as a string; the result is
  // 65 columns wide but longer in bytes.
  for (int i = 0; i < 65; ++i) r += "\u2500";
  return r;
}

void displayMovritInfo(const Env& env) {
  Painter p(env);
  std::ostream& out = env.out;
  // Depends on the terminal alone, so NO_COLOR does not stop the clearing; redirected output gets
  // no escape codes.
  if (env.out_is_terminal) out << "\033[H\033[2J";  // clears the screen
  out << "\n";
  p(colorOrange,
    "  _____                    _ _            __  __            _ _   \n"
    " |_   _|_ _ _ ____   _____ | (_)_ __   ___|  \\/  | _____   ___ __(_) |_ \n"
    "   | |/ _` | '__\\ \\ / / _ \\| | | '_ \\ / _ \\ |\\/| |/ _ \\ \\ / / '__| | __|\n"
    "   | | (_| | |   \\ V / (_) | | | | | |  __/ |  | | (_) \\ V /| |  | | |_ \n"
    "   |_|\\__,_|_|    \\_/ \\___/|_|_|_| |_|\\___|_|  |_|\\___/ \\_/ |_|  |_|\\__|\n");
  out << "\n";
  out << "  ";
  p(colorAmber, "TARVOLINE");
  p(colorSilver, " \u2022 ");
  p(colorSky, "Movrit");
  p(colorSilver, " \u2022 ");
  p(colorMint, "SCRIPTED FILE TRANSFER AUTOMATION\n");
  out << "\n";
  p(colorSilver, Rule() + "\n");
  out << "\n";
  printMovritSectionHeader(p, "PRODUCT");
  printMovritInfoLine(p, "Name", kProduct, colorBlue);
  printMovritInfoLine(p, "Version", kVersion, colorGreen);
  printMovritInfoLine(p, "Build date", kBuildDate, colorGreen);
  out << "\n";
  printMovritSectionHeader(p, "SYSTEM");
  printMovritInfoLine(p, "Runtime", Runtime(), colorBlue);
  printMovritInfoLine(p, "Platform", Platform(), colorBlue);
  printMovritInfoLine(p, "Architecture", Architecture(), colorGrey);
  printMovritInfoLine(p, "CPUs", fmt::format("{} cores", CPUs()), colorGrey);
  out << "\n";
  printMovritSectionHeader(p, "ABOUT");
  printMovritInfoLine(p, "Website", kWebsite, colorBlue);
  printMovritInfoLine(p, "Contact", kContact, colorBlue);
  out << "\n";
  p(colorSilver, Rule() + "\n");
  out << "\n";
  p(colorGrey, "  Copyright \u00a9 ");
  p(colorMint, fmt::format("2019-{}", CurrentYear()));
  p(colorGrey, " ");
  p(colorOrange, kMaker);
  p(colorGrey, ". All rights reserved.\n");
  out << "  ";
  p(colorSilver, "Licensed software");
  p(colorSilver, " \u2022 ");
  p(colorSky, "see the licence agreement");
  p(colorSilver, " \u2022 ");
  p(colorAmber, "no warranty\n");
  out << "\n";
}

void displayMovritCompactInfo(const Env& env) {
  Painter p(env);
  std::ostream& out = env.out;
  out << "\n";
  p(colorOrange, kProduct);
  p(colorSilver, " \u2022 ");
  p(colorGreen, fmt::format("v{}", kVersion));
  p(colorSilver, " \u2022 ");
  p(colorSky, fmt::format("{}\n", Platform()));
  p(colorGrey, "Runtime: ");
  p(colorMint, Runtime());
  p(colorGrey, " \u2022 Architecture: ");
  p(colorSky, Architecture());
  p(colorGrey, " \u2022 CPUs: ");
  p(colorGrey, fmt::format("{}\n", CPUs()));
  p(colorSilver, fmt::format("\u00a9 2019-{} ", CurrentYear()));
  p(colorOrange, fmt::format("{}\n", kMaker));
}

}  // namespace

void RegisterInfo(Tree& t) {
  const Env& env = t.env();
  // Parsing sets the flag after this function has returned, so it lives on the heap and the
  // callback's copy of the pointer keeps it alive. The environment is captured by reference and
  // must outlive the command.
  auto compact = std::make_shared<bool>(false);
  CLI::App* app =
      t.AddSelfReporting(t.root(), "info", "Show version and system information", "", [&env, compact] {
        // Read when the command runs, because at registration the flag is still false.
        if (*compact) {
          displayMovritCompactInfo(env);
        } else {
          displayMovritInfo(env);
        }
        env.out.flush();
        return 0;
      });
  app->add_flag("--compact", *compact, "Display compact version without clearing screen");
}

}  // namespace movrit::cmd
