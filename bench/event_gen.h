// Generated hook events for the JSON benchmark and for feeding large events to the whole shim.
// Deterministic: the same shape, size and seed always give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::bench {

enum class EventShape {
  StringHeavy,     // one large string of command output: escapes, non-ASCII, control characters
  StructureHeavy,  // many small objects with numbers, short strings, booleans, nested arrays
};

class EventRandom {
 public:
  explicit EventRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_;
};

namespace detail {

// Words of terminal output as they appear inside a JSON string: plain words and paths, quoted
// and backslashed ones, non-ASCII text, and the odd character that the writer escapes.
inline constexpr std::string_view kOutputWords[] = {
    "total",
    "drwxr-xr-x",
    "-rw-r--r--",
    "staff",
    "src/shim/relay.cpp",
    "Makefile",
    "README.md",
    "Building",
    "CXX",
    "object",
    "tests/CMakeFiles/json_read_test.dir/json_read_test.cpp.o",
    "Linking",
    "executable",
    "passed",
    "failed",
    "error:",
    "warning:",
    "note:",
    "expected",
    "\\\"quoted\\\"",
    "C:\\\\Temp\\\\build",
    "caf\xC3\xA9",
    "na\xC3\xAFve",
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
    "\xF0\x9F\x9A\x80",
    "\xE2\x9C\x93",
    "M\xC3\xBCnchen",
    "a < b",
    "x && y",
    "-> Result<T>",
    "[100%]",
    "0x7ffee3b8",
    "in",
    "the",
    "of",
    "test_reader_handles_deep_nesting",
    "ok",
    "12.5s",
    "(0.003",
    "[ RUN      ]",
    "[       OK ]",
    "JsonRead.Grammar/WellFormed",
    "seconds)",
    "/Users/dev/src/app/build/default/tests/json_write_test",
    "Scanning",
    "dependencies",
    "of",
    "target",
    "korvane_core",
    "Compiling",
    "Finished",
    "release",
    "profile",
    "[optimized]",
    "target(s)",
    "running",
    "tests",
    "test",
    "result:",
    "0 failed;",
    "0 ignored;",
    "measured;",
    "filtered",
    "out;",
    "finished",
    "in",
    "1.42s",
    "npm",
    "WARN",
    "deprecated",
    "package@1.2.3:",
    "Use",
    "the",
    "new",
    "API",
    "instead",
    "Downloading",
    "https://example.invalid/pkg.tgz",
    "(12.3",
    "kB)",
    "Collecting",
    "requirements",
    "already",
    "satisfied:",
    "setuptools",
    "from",
    "site-packages",
};
inline constexpr std::string_view kLineStarts[] = {
    "", "", "", "", "\\t", "    ", "\\u001b[32m", "\\u001b[1;31m", "--> ", "  | ",
};

inline void appendNumberText(std::string& out, std::uint64_t n) {
  out += std::to_string(n);
}

// Lines of 3 to 14 words ending in an escaped line feed; some start with a tab, an indent or a
// colour code (a control character), and colour codes are reset at the end of the line.
inline void appendCommandOutput(std::string& out, std::size_t bytes, EventRandom& random) {
  std::size_t target = out.size() + bytes;
  constexpr std::size_t kWords = sizeof kOutputWords / sizeof kOutputWords[0];
  constexpr std::size_t kStarts = sizeof kLineStarts / sizeof kLineStarts[0];
  while (out.size() < target) {
    std::string_view start = kLineStarts[random.below(kStarts)];
    out += start;
    std::size_t words = 3 + random.below(12);
    for (std::size_t i = 0; i < words; ++i) {
      if (i != 0) out += ' ';
      if (random.below(5) == 0) {
        appendNumberText(out, random.below(100000));
      } else {
        out += kOutputWords[random.below(kWords)];
      }
    }
    if (start.starts_with("\\u001b")) out += "\\u001b[0m";
    out += random.below(16) == 0 ? "\\r\\n" : "\\n";
  }
}

inline void appendRow(std::string& out, EventRandom& random, std::uint64_t id) {
  // Members in an order the writer has to sort.
  out += "{\"name\":\"user_";
  appendNumberText(out, id);
  out += "\",\"id\":";
  appendNumberText(out, id);
  out += ",\"score\":";
  appendNumberText(out, random.below(100));
  out += ".";
  appendNumberText(out, 1 + random.below(99));
  out += ",\"active\":";
  out += random.below(2) != 0 ? "true" : "false";
  out += ",\"tags\":[\"a";
  appendNumberText(out, random.below(10));
  out += "\",\"b\"],\"meta\":{\"region\":\"eu-west-";
  appendNumberText(out, random.below(4));
  out += "\",\"created\":";
  appendNumberText(out, 1700000000 + random.below(10000000));
  out += ",\"ratio\":0.";
  appendNumberText(out, 1 + random.below(999));
  out += ",\"parent\":null}}";
}

}  // namespace detail

// A hook event object of about `bytes` bytes (never less than a few hundred).
inline std::string generateEvent(EventShape shape, std::size_t bytes, std::uint64_t seed = 1) {
  EventRandom random(seed);
  std::string out;
  out.reserve(bytes + 512);
  out += "{\"session_id\":\"5f1c2a9e-8b7d-4c3e-9a61-0d2f4e6b8c10\",";
  out += "\"transcript_path\":\"/Users/dev/.agent/projects/app/5f1c2a9e.jsonl\",";
  out += "\"cwd\":\"/Users/dev/src/app\",\"hook_event_name\":\"PostToolUse\",";
  if (shape == EventShape::StringHeavy) {
    out += "\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"make test 2>&1 | tail -n 2000\",";
    out += "\"description\":\"Run the tests\"},\"tool_response\":{\"stdout\":\"";
    std::size_t used = out.size() + 64;
    detail::appendCommandOutput(out, bytes > used ? bytes - used : 1, random);
    out += "\",\"stderr\":\"\",\"interrupted\":false,\"isImage\":false}}";
  } else {
    out += "\"tool_name\":\"mcp__db__query\",\"tool_input\":{\"query\":\"select * from users\",";
    out += "\"limit\":100000},\"tool_response\":{\"rows\":[";
    std::size_t target = bytes > 32 ? bytes - 32 : 0;
    std::uint64_t id = 0;
    do {
      if (id != 0) out += ',';
      detail::appendRow(out, random, ++id);
    } while (out.size() < target);
    out += "],\"count\":";
    detail::appendNumberText(out, id);
    out += "}}";
  }
  return out;
}

}  // namespace korvane::bench
