// The record that commits a file set's replacement, and its finishing as the
// program does it before reading a set: a record cut anywhere is no
// record; a whole one moves its files, each once, whoever moved some before.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fileset.h"

namespace fs = std::filesystem;

namespace {

TEST(ReplacementRecord, ACutRecordIsNeverWhole) {
  const std::vector<std::vector<std::string>> sets = {
      {"dem_m2.raw", "dem_m2.hdr", "dem_m2.txt", "elevation_scale"},
      {"river.raw", "river.hdr", "river.txt"},
      {"a name with spaces_m4.raw", "two\nlines_m4.txt", "whole"},
      {},
  };
  for (const auto &names : sets) {
    const std::string record = replacement_record(names);
    const auto read = read_replacement_record(record);
    ASSERT_TRUE(read.has_value()) << record;
    EXPECT_EQ(*read, names);
    for (std::size_t size = 0; size < record.size(); ++size)
      EXPECT_FALSE(read_replacement_record(record.substr(0, size)).has_value()) << size << " bytes of " << record;
  }
}

// Only plain names of the directory are moved, and a record is only itself.
TEST(ReplacementRecord, ARecordOfAnythingButTheDirectorysFilesIsRefused) {
  const std::string whole = replacement_record({"dem_m2.raw"});
  const std::vector<std::string> refused = {
      replacement_record({"../dem_m2.raw"}), replacement_record({"site/dem_m2.raw"}),
      replacement_record({"..\\dem_m2.raw"}), replacement_record({""}), replacement_record({"."}),
      replacement_record({".."}), replacement_record({replacement_record_name}),
      whole + "more", "dorvelune replaces 2 files\ndem_m2.raw" + std::string(1, '\0') + "whole\n",
      "dorvelune replaces  files\nwhole\n", "dorvelune replaces -1 files\nwhole\n",
      "dorvelune replaces 99999999999999999999 files\nwhole\n",
  };
  for (const std::string &text : refused) EXPECT_FALSE(read_replacement_record(text).has_value()) << text;
}

std::string text_at(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// A site holding a set of two files, and a staging directory holding their
// replacements.
class FinishReplacement : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
    site = fs::temp_directory_path() / (std::string("dorvelune-replacement-") + test->name());
    fs::remove_all(site);
    staging = site / (std::string("dem_m2.raw") + staging_marker + "4242-Ab3dE9");
    fs::create_directories(staging);
    for (const char *name : names) {
      write_text(site / name, std::string("old ") + name);
      write_text(staging / name, std::string("new ") + name);
    }
  }
  void TearDown() override { fs::remove_all(site); }

  void write_record(std::size_t cut) {
    const std::string record = replacement_record({names[0], names[1]});
    write_text(staging / replacement_record_name, record.substr(0, record.size() - cut));
  }
  std::string set() const { return text_at(site / names[0]) + ", " + text_at(site / names[1]); }

  const char *names[2] = {"dem_m2.raw", "dem_m2.txt"};
  fs::path site, staging;
};

TEST_F(FinishReplacement, AWholeRecordMovesItsFilesThenGoes) {
  write_record(0);
  std::string failure;
  EXPECT_TRUE(finish_replacements(site.string(), failure)) << failure;
  EXPECT_EQ(set(), "new dem_m2.raw, new dem_m2.txt");
  EXPECT_FALSE(fs::exists(staging));
  // The program's own directory name ends in a separator.
  EXPECT_TRUE(finish_replacements(site.string() + "/", failure)) << failure;
  EXPECT_EQ(set(), "new dem_m2.raw, new dem_m2.txt");
}

// A run killed after its first move, or another run beside it, moved one.
TEST_F(FinishReplacement, AFileMovedBeforeIsNotLookedForAgain) {
  write_record(0);
  fs::rename(staging / names[0], site / names[0]);
  std::string failure;
  EXPECT_TRUE(finish_replacements(site.string(), failure)) << failure;
  EXPECT_EQ(set(), "new dem_m2.raw, new dem_m2.txt");
  EXPECT_FALSE(fs::exists(staging));
}

// Nothing was moved before the record was whole: the previous set stands,
// and the staging is left to whoever can tell whether its run still runs.
TEST_F(FinishReplacement, WithoutAWholeRecordThePreviousSetStands) {
  for (const bool any : {false, true}) {
    if (any) write_record(1);
    std::string failure;
    EXPECT_TRUE(finish_replacements(site.string(), failure)) << failure;
    EXPECT_EQ(set(), "old dem_m2.raw, old dem_m2.txt");
    EXPECT_TRUE(fs::exists(staging / names[0]) && fs::exists(staging / names[1]));
  }
}

// What cannot be moved is said, and stays to be finished later: the moves
// go forward only, the record once whole.
TEST_F(FinishReplacement, AFileThatCannotBeMovedIsRefusedAndKeptForLater) {
  write_record(0);
  fs::remove(site / names[1]);
  fs::create_directories(site / names[1] / "in the way");
  std::string failure;
  EXPECT_FALSE(finish_replacements(site.string(), failure));
  EXPECT_EQ(failure.rfind("cannot finish replacing " + (site / names[1]).string() + ": ", 0), 0u) << failure;
  EXPECT_TRUE(fs::exists(staging / replacement_record_name));
  fs::remove_all(site / names[1]);
  EXPECT_TRUE(finish_replacements(site.string(), failure)) << failure;
  EXPECT_EQ(set(), "new dem_m2.raw, new dem_m2.txt");
}

// A record that is there but cannot be read may be whole: the set is not
// read, rather than read as it stands.
TEST_F(FinishReplacement, ARecordThatCannotBeReadIsRefused) {
  fs::create_directories(staging / replacement_record_name);
  std::string failure;
  EXPECT_FALSE(finish_replacements(site.string(), failure));
  EXPECT_EQ(failure.rfind("cannot read " + (staging / replacement_record_name).string() + ": ", 0), 0u) << failure;
  EXPECT_EQ(set(), "old dem_m2.raw, old dem_m2.txt");
}

TEST_F(FinishReplacement, NoDirectoryNothingToFinish) {
  std::string failure;
  EXPECT_TRUE(finish_replacements((site / "absent").string(), failure));
  EXPECT_EQ(failure, "");
}

}  // namespace
