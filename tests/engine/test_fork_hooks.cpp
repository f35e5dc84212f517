// The order of the fork hooks: prepare in the pieces' written order, parent and child in
// reverse, and nothing of a piece that has not set its hooks yet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fork_hooks.h"

namespace {

using veltor::fork_hook_table;
using veltor::fork_hooks;
using veltor::fork_piece;

// What the hooks ran, as "phase piece" lines.
std::vector<std::string> ran;

template <int Piece>
void prepare_hook() noexcept { ran.push_back("prepare " + std::to_string(Piece)); }
template <int Piece>
void parent_hook() noexcept { ran.push_back("parent " + std::to_string(Piece)); }
template <int Piece>
void child_hook() noexcept { ran.push_back("child " + std::to_string(Piece)); }

template <fork_piece Piece>
fork_hooks recording_hooks() {
    constexpr int i = static_cast<int>(Piece);
    return {&prepare_hook<i>, &parent_hook<i>, &child_hook<i>};
}

std::string line(const char* phase, fork_piece piece) {
    return std::string(phase) + " " + std::to_string(static_cast<int>(piece));
}

std::vector<std::string> lines(const char* phase, const std::vector<fork_piece>& pieces) {
    std::vector<std::string> out;
    for (fork_piece p : pieces) out.push_back(line(phase, p));
    return out;
}

// The written order: what the others read comes before what reads them. A change of
// this order must be a change of this list too.
const std::vector<fork_piece> kWrittenOrder = {fork_piece::share_ledger, fork_piece::block_caches,
                                               fork_piece::worker_pool, fork_piece::thread_starts};

class ForkHooks : public ::testing::Test {
protected:
    void SetUp() override { ran.clear(); }
};

TEST_F(ForkHooks, PrepareRunsInTheWrittenOrderParentAndChildInReverse) {
    ASSERT_EQ(static_cast<int>(kWrittenOrder.size()), veltor::kForkPieces);
    fork_hook_table table;
    // Set in an order of their own: the order of running is the pieces', not the setting's.
    table.set(fork_piece::thread_starts, recording_hooks<fork_piece::thread_starts>());
    table.set(fork_piece::share_ledger, recording_hooks<fork_piece::share_ledger>());
    table.set(fork_piece::worker_pool, recording_hooks<fork_piece::worker_pool>());
    table.set(fork_piece::block_caches, recording_hooks<fork_piece::block_caches>());

    table.prepare();
    EXPECT_EQ(ran, lines("prepare", kWrittenOrder));
    const std::vector<fork_piece> reverse(kWrittenOrder.rbegin(), kWrittenOrder.rend());
    ran.clear();
    table.parent();
    EXPECT_EQ(ran, lines("parent", reverse));
    ran.clear();
    table.child();
    EXPECT_EQ(ran, lines("child", reverse));
}

TEST_F(ForkHooks, APieceNotYetSetRunsNoneOfItsHooks) {
    fork_hook_table table;
    table.prepare();
    table.parent();
    table.child();
    EXPECT_TRUE(ran.empty());

    table.set(fork_piece::worker_pool, recording_hooks<fork_piece::worker_pool>());
    // A null hook is passed over; the piece's other hooks still run.
    fork_hooks without_parent = recording_hooks<fork_piece::block_caches>();
    without_parent.parent = nullptr;
    table.set(fork_piece::block_caches, without_parent);
    table.prepare();
    table.parent();
    table.child();
    EXPECT_EQ(ran, (std::vector<std::string>{
                       line("prepare", fork_piece::block_caches), line("prepare", fork_piece::worker_pool),
                       line("parent", fork_piece::worker_pool), line("child", fork_piece::worker_pool),
                       line("child", fork_piece::block_caches)}));
}

TEST(ForkHooksDeathTest, APieceIsSetOnceAndOnlyRealPiecesAre) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            fork_hook_table table;
            table.set(fork_piece::share_ledger, {});
            table.set(fork_piece::share_ledger, {});
        },
        "");
    EXPECT_DEATH(
        {
            fork_hook_table table;
            table.set(fork_piece::count, {});
        },
        "");
}

}  // namespace
