// The outside JSON parsing suite: y_ files are well-formed, n_ files are syntax errors, i_ files
// may go either way but must neither crash nor write anything that does not read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "json.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files where this reader's own rules decide the outcome against the suite's letter, each with
// the rule that decides it. There are none: invalid UTF-8 and broken surrogates, which this
// reader accepts, only appear in i_ files, and y_ files whose top level is not an object are
// well-formed (WrongKind, not Syntax).
const std::map<std::string, std::string, std::less<>> kDecidedByOurRules = {};

std::vector<fs::path> suiteFiles() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(JSON_SUITE_DIR)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Whatever reads without error writes text that reads back and writes the same again.
void expectStableRewrite(const std::string& name, std::optional<JsonDocument>& doc) {
  if (!doc) return;
  JsonWriter first;
  first.document(*doc);
  std::optional<std::string> written = std::move(first).finish();
  ASSERT_TRUE(written.has_value()) << name;
  std::optional<JsonDocument> again;
  ASSERT_EQ(readJsonObject(*written, again), JsonError::None) << name;
  JsonWriter second;
  second.document(*again);
  EXPECT_EQ(std::move(second).finish(), written) << name;
}

TEST(JsonSuite, EveryFileGetsItsExpectedOutcome) {
  std::vector<fs::path> files = suiteFiles();
  ASSERT_GT(files.size(), 300u) << JSON_SUITE_DIR;
  for (const fs::path& path : files) {
    std::string name = path.filename().string();
    std::string text = slurp(path);
    std::optional<JsonDocument> doc;
    JsonError error = readJsonObject(text, doc);
    if (kDecidedByOurRules.count(name) != 0) continue;
    if (name.starts_with("y_")) {
      EXPECT_NE(error, JsonError::Syntax) << name;
    } else if (name.starts_with("n_")) {
      EXPECT_EQ(error, JsonError::Syntax) << name;
      EXPECT_FALSE(doc.has_value()) << name;
    }
    if (error == JsonError::None) expectStableRewrite(name, doc);
  }
}

// Most files hold an array or a scalar at the top; as the value of a member they go through the
// whole reader and writer. An i_ file then reads, or reads out of range and cannot be written.
TEST(JsonSuite, EveryValueRewritesStablyInsideAnObject) {
  for (const fs::path& path : suiteFiles()) {
    std::string name = path.filename().string();
    if (name.starts_with("n_") || kDecidedByOurRules.count(name) != 0) continue;
    std::string text = slurp(path);
    if (text.starts_with("\xEF\xBB\xBF") || text.starts_with("\xFF\xFE") ||
        text.find('\0') != std::string::npos) {
      continue;  // byte-order marks and UTF-16 text cannot stand inside an object
    }
    std::optional<JsonDocument> doc;
    JsonError error = readJsonObject("{\"v\":" + text + "}", doc);
    if (name.starts_with("y_")) {
      EXPECT_EQ(error, JsonError::None) << name;
    }
    if (error == JsonError::OutOfRange) {
      JsonWriter writer;
      writer.document(*doc);
      EXPECT_EQ(std::move(writer).finish(), std::nullopt) << name;
    } else {
      EXPECT_EQ(error, JsonError::None) << name;
      expectStableRewrite(name, doc);
    }
  }
}

}  // namespace
}  // namespace korvane
