// Garbage and near-valid configuration files: New must answer with a record or
// an error, never crash, hang or throw. The generator is seeded, so a failure
// reproduces.

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace {

namespace fs = std::filesystem;

// Keys are drawn at any depth, so a name often lands where the schema does not know it. "PORT" and
// "Server" reach the case-insensitive lookup. The array size must match the list: a larger one
// would silently add empty keys.
constexpr std::array<std::string_view, 22> kKeys = {
    "log",  "level",    "server", "mode",    "host",   "port", "sock", "storage", "type", "path", "database",
    "user", "password", "ssl",    "ca_file", "crypto", "key",  "PORT", "Server",  "x",    "",     "\u00e9"};

constexpr std::array<std::string_view, 16> kScalars = {"null",
                                                       "true",
                                                       "false",
                                                       "0",
                                                       "-0",
                                                       "5000",
                                                       "5000.0",
                                                       "1e3",
                                                       "-9223372036854775808",
                                                       "9223372036854775808",
                                                       "\"\"",
                                                       "\"debug\"",
                                                       "\"5000\"",
                                                       "\"a\\u0000b\"",
                                                       "\"\\ud800\"",
                                                       "1.5e999"};

// All randomness comes from rng_, so a text depends on the draws before it: adding or removing a
// call to Below changes the inputs that follow.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Yields 0 to n - 1. n must be at least 1, since 0 would wrap the upper bound to the largest
  // size_t.
  std::size_t Below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // A JSON value built mostly from the configuration's own vocabulary.
  std::string Value(int depth) {
    // Bounds the recursion: beyond depth 4 only picks 0 and 1 remain, both scalars, so containers
    // nest at most five deep.
    const std::size_t pick = Below(depth > 4 ? 2 : 6);
    if (pick < 2) return std::string(kScalars[Below(kScalars.size())]);
    if (pick < 4) {
      std::string out = "{";
      const std::size_t n = Below(5);
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ",";
        out += "\"" + std::string(kKeys[Below(kKeys.size())]) + "\":" + Value(depth + 1);
      }
      return out + "}";
    }
    if (pick == 4) {
      std::string out = "[";
      const std::size_t n = Below(4);
      for (std::size_t i = 0; i < n; ++i) out += (i > 0 ? "," : "") + Value(depth + 1);
      return out + "]";
    }
    return "\"" + std::string(kKeys[Below(kKeys.size())]) + "\"";
  }

  // Flips, drops, duplicates or inserts a few bytes.
  std::string Mutate(std::string text) {
    const std::size_t edits = 1 + Below(4);
    // An erase can empty the text, and Below(0) has no usable result, hence the second condition.
    for (std::size_t e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = Below(text.size());
      switch (Below(4)) {
        case 0:
          text[at] = static_cast<char>(Below(256));
          break;
        case 1:
          text.erase(at, 1 + Below(3));
          break;
        case 2:
          text.insert(at, text.substr(at, 1 + Below(8)));
          break;
        default:
          // The literal has 13 characters, so index 13 selects its terminating NUL and a zero byte
          // is among the possible insertions.
          text.insert(at, 1, "{}[]\",:\\ \n0e-"[Below(14)]);
      }
    }
    return text;
  }

  std::string Bytes() {
    std::string out(Below(64), '\0');
    for (char& c : out) c = static_cast<char>(Below(256));
    return out;
  }

 private:
  std::mt19937 rng_;
};

TEST(ConfigFuzz, RandomFilesGiveARecordOrAnError) {
  std::string tmpl = (fs::temp_directory_path() / "config_fuzz_XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs the writable buffer of tmpl.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const std::string path = (dir / "config.json").string();
  const envload::Lookup no_env = envload::FromMap({});

  Generator gen(20240611);
  int records = 0;
  int failures = 0;
  for (int i = 0; i < 600; ++i) {
    std::string text;
    switch (i % 3) {
      case 0:
        text = gen.Value(0);
        break;
      case 1:
        text = gen.Mutate(gen.Value(0));
        break;
      default:
        text = gen.Bytes();
    }
    {
      // The inner block closes the stream, and so flushes it, before New reads the path; trunc
      // drops what a longer previous text left.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    auto cfg = config::New(path, no_env);
    if (cfg) {
      ++records;
      ASSERT_NE(cfg->StorageConfig, nullptr);
    } else {
      ++failures;
      const std::string& message = cfg.error().Text();
      // Whatever the cause, syntax or member type, a failure must carry this one prefix.
      EXPECT_TRUE(message.starts_with("failed to parse config file: ")) << message << "\nfor: " << text;
    }
  }
  // Both outcomes must occur, or the generator has stopped exploring.
  EXPECT_GT(records, 20);
  EXPECT_GT(failures, 20);
  // The error_code overload keeps a failed cleanup from throwing.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
