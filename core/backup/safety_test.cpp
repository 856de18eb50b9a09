// What a backup folder with a third party must withstand: pieces that must
// never share a key and nonce, and a power loss at any step of a pass.
#include <gtest/gtest.h>

#include "core/backup/passes.h"
#include "core/backup/piece.h"
#include "core/backup/restore.h"
#include "core/backup/test_backup.h"

namespace nolvane::core::backup {
namespace {

using namespace testing;
using snapshot::testing::count;

// The 16-byte blocks after the salt that two files share at one place.
std::size_t shared_blocks(const Bytes& a, const Bytes& b) {
  std::size_t shared = 0;
  for (std::size_t at = kPieceSaltSize; at + 16 <= std::min(a.size(), b.size()); at += 16) {
    if (std::equal(a.begin() + at, a.begin() + at + 16, b.begin() + at)) ++shared;
  }
  return shared;
}

class PieceKeys : public BackupTest {};

TEST_F(PieceKeys, PiecesOfTheSameRecordsShareNoBlock) {
  turn_on();
  pass(kDay);
  const Bytes first = read_file(piece_path(backup_folder(), 1));
  // A day later the unchanged store is written whole again; only the
  // header's time of making may differ.
  pass(2 * kDay);
  const Bytes second = read_file(piece_path(backup_folder(), 2));
  ASSERT_GT(first.size(), 200u);
  EXPECT_EQ(first.size(), second.size());
  EXPECT_EQ(shared_blocks(first, second), 0u);

  // A pass stopped after sealing its piece leaves it under ".tmp"; the next
  // pass writes the same records as the same piece again.
  add_messages(40);
  disk_.stop_at = PassStep::PieceSealed;
  EXPECT_THROW(pass(2 * kDay + 1), PowerCut);
  const Bytes cut = read_file(pieces_folder(backup_folder()) / "00000003.tmp");
  disk_.stop_at.reset();
  EXPECT_EQ(pass(2 * kDay + 2).piece, 3u);
  const Bytes again = read_file(piece_path(backup_folder(), 3));
  ASSERT_EQ(cut.size(), again.size());
  EXPECT_EQ(shared_blocks(cut, again), 0u);
}

TEST_F(PieceKeys, AChangedSaltCostsOnlyItsPiece) {
  turn_on();
  pass(kDay);
  add_messages(2);
  pass(kDay + 1);
  Bytes piece = read_file(piece_path(backup_folder(), 1));
  piece[3] ^= 1;
  write_file(piece_path(backup_folder(), 1), piece);
  auto sc = later_computer("sc");
  auto report = restore_backup_folder(sc, backup_folder(), recovery());
  ASSERT_TRUE(report) << report.error().to_string();
  ASSERT_EQ(report->problems.size(), 1u);
  EXPECT_EQ(
      report->problems[0],
      "piece 1 did not open: store: reading the snapshot failed: the file is damaged: the last piece did not "
      "open: the file was cut off, changed or sealed with another key");
  EXPECT_EQ(report->pieces_read, 1u);
}

// A pass cut by a power loss after each of its steps.
class PowerLoss : public BackupTest, public ::testing::WithParamInterface<PassStep> {};

TEST_P(PowerLoss, TheHeadNamesOnlyWholePiecesAndTheNextPassCatchesUp) {
  turn_on();
  pass(kDay);
  // An increment more than twice the full piece: the next pass is full by size.
  add_messages(60);
  pass(kDay + 1);
  ASSERT_GT(fs::file_size(piece_path(backup_folder(), 2)), 2 * state().full_bytes);
  const std::int64_t before = count(a_, "SELECT count(*) FROM messages");
  add_messages(5);
  keep_file("r1", "f1", "ref1", 70'000);
  const std::int64_t after = count(a_, "SELECT count(*) FROM messages");

  // The pass writes a full piece 3 and removes 1 and 2.
  disk_.stop_at = GetParam();
  EXPECT_THROW(pass(kDay + 2), PowerCut);
  disk_.cut();
  disk_.stop_at.reset();

  auto sc = later_computer("sc");
  auto report = restore_backup_folder(sc, backup_folder(), recovery());
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->problems, std::vector<std::string>{});
  const std::int64_t restored = count(sc, "SELECT count(*) FROM messages");
  EXPECT_TRUE(restored == before || restored == after) << restored;

  pass(kDay + 3);
  const BackupState s = state();
  EXPECT_TRUE(is_file(piece_path(backup_folder(), s.full_piece)));
  EXPECT_TRUE(is_file(piece_path(backup_folder(), s.last_piece)));
  EXPECT_FALSE(is_file(piece_path(backup_folder(), s.last_piece + 1)));
  auto sd = later_computer("sd");
  auto caught_up = restore_backup_folder(sd, backup_folder(), recovery());
  ASSERT_TRUE(caught_up) << caught_up.error().to_string();
  EXPECT_EQ(caught_up->problems, std::vector<std::string>{});
  EXPECT_EQ(count(sd, "SELECT count(*) FROM messages"), after);
  EXPECT_EQ(names_in(files_folder(backup_folder()) / "r1").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(AfterEachStep, PowerLoss,
                         ::testing::Values(PassStep::PieceSealed, PassStep::PieceNamed, PassStep::FilesCopied,
                                           PassStep::HeadWritten, PassStep::OldPiecesRemoved,
                                           PassStep::StateStored));

}  // namespace
}  // namespace nolvane::core::backup
