#pragma once
// An Antigravity data folder, a daemon home and project folders of the test's
// own, under /var/tmp (conversations in temporary folders are never listed).
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/antigravity_files.h"
#include "support/files.h"

namespace tovix::antigravity::fixture {

using test::AgyRow;
using test::agy_id;
using test::agy_workspace;
using test::sql_text;

class AgyFolder : public ::testing::Test {
 protected:
  AgyFolder() {
    std::filesystem::create_directories(app_);
    std::filesystem::create_directories(other_);
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(dir_.path() / "user");
  }

  // Creates the summaries table with the rows.
  void write_rows(const std::vector<AgyRow>& rows) {
    std::string sql = test::kAgySummariesTable;
    for (const auto& row : rows) sql += row.insert();
    const auto error = test::run_sql(data_ / "conversation_summaries.db", sql);
    ASSERT_FALSE(error) << *error;
  }
  // A listable row of the folder.
  AgyRow row(int n, const std::filesystem::path& folder, const std::string& modified = "2026-01-02T03:04:05.000Z") {
    AgyRow r;
    r.id = sql_text(agy_id(n));
    r.title = sql_text("Chat " + std::to_string(n));
    r.modified = sql_text(modified);
    r.workspace = sql_text(agy_workspace(folder));
    return r;
  }

  test::TempDir dir_{"tovix-agy", "/var/tmp"};
  std::filesystem::path data_ = dir_.path() / "agy";
  std::filesystem::path app_ = dir_.path() / "code/app";
  std::filesystem::path other_ = dir_.path() / "code/other dir";
  test::EnvGuard data_env_{"TOVIX_ANTIGRAVITY_DIR", data_.string()};
  test::EnvGuard home_env_{"TOVIX_HOME", (dir_.path() / "tovix").string()};
  test::EnvGuard user_env_{"HOME", (dir_.path() / "user").string()};
  test::EnvGuard tmp_env_{"TMPDIR", std::nullopt};
};

}  // namespace tovix::antigravity::fixture
