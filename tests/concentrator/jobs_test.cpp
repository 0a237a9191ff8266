/*
 * Unit tests for the job table and the connected-client table, called directly with no network.
 * SetUp resets both tables through initJobs, and TearDown takes and finishes every queued job and
 * drains the client table, so no test sees slots left by another. A job moves from free to queued
 * on PavixAddJob, to taken on PavixGetJob, and back to free on PavixFinishJob; the tests check
 * refusal when every slot is busy, which slot is handed out next, the state checks on finishing,
 * key truncation and duplicates in the client table, and a three-consumer handoff.
 */
#include "jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

// The number is stored in the message value so NumberOf can later tell which job a slot holds.
PavixObject Message(uint8_t kind, int number) {
    PavixObject object = PavixMakeObject(kind);
    PavixSetIntValue(object.value, number);
    return object;
}

// Reads back the int that Message wrote, identifying the job in a slot.
int NumberOf(const Job* job) {
    int32_t number;
    PavixGetIntValue(job->message.value, &number);
    return number;
}

class JobsTest : public testing::Test {
  protected:
    void SetUp() override { initJobs(); }
    // Getting and finishing in a loop returns every queued slot to free; GetClient then empties
    // the client table.
    void TearDown() override {
        // Leave no slot taken or queued for the next test.
        while (Job* job = PavixGetJob())
            (void)PavixFinishJob(job);
        // The drain buffer holds up to kConnectedClientsMax keys of kClientKeySize characters plus
        // a terminator each.
        char keys[kConnectedClientsMax][kClientKeySize + 1];
        PavixGetClient(keys);
    }
};

// Slot i gets socket 10+i and connection 100+i, so the first job taken can be matched against slot
// 0's values.
TEST_F(JobsTest, SixtyFifthJobIsRefusedUntilASlotIsFreed) {
    for (int i = 0; i < kJobSlots; i++)
        ASSERT_EQ(PavixAddJob(Message(MSG_PING, i), 10 + i, 100 + i), 0) << i;
    // With every slot queued, one more add is refused with -1.
    EXPECT_EQ(PavixAddJob(Message(MSG_PING, 64), 74, 164), -1);

    Job* first = PavixGetJob();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(NumberOf(first), 0);
    EXPECT_EQ(first->socket, 10);
    EXPECT_EQ(first->connection, 100u);
    // A slot that is taken but not finished still counts as busy, so the table stays full.
    EXPECT_EQ(PavixAddJob(Message(MSG_PING, 64), 74, 164), -1) << "a taken slot is not free";
    ASSERT_EQ(PavixFinishJob(first), 0);
    // Only after the finish does the add succeed, written into the slot that was freed.
    ASSERT_EQ(PavixAddJob(Message(MSG_UNIN, 64), 74, 164), 0);

    // The new job landed in the freed slot 0, so it is taken first.
    Job* next = PavixGetJob();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next, first);
    EXPECT_EQ(next->message.kind, MSG_UNIN);
    EXPECT_EQ(NumberOf(next), 64);
}

TEST_F(JobsTest, LowestSlotIsTakenFirstAndFinishingIsChecked) {
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(PavixAddJob(Message(MSG_PING, i), i, i), 0);
    // Free slots 2 and 5 by taking and finishing in order, then requeue.
    std::vector<Job*> taken;
    // All six are taken; finishing 5 and then 2 frees them in that order.
    for (int i = 0; i < 6; i++)
        taken.push_back(PavixGetJob());
    // Slot 5 is queued first, slot 2 after it.
    ASSERT_EQ(PavixFinishJob(taken[5]), 0);
    ASSERT_EQ(PavixAddJob(Message(MSG_PING, 5), 0, 0), 0);
    ASSERT_EQ(PavixFinishJob(taken[2]), 0);
    ASSERT_EQ(PavixAddJob(Message(MSG_PING, 2), 0, 0), 0);
    // Slot 5 was requeued first, yet slot 2 comes out first: GetJob picks the lowest queued slot,
    // not the oldest one.
    Job* a = PavixGetJob();
    Job* b = PavixGetJob();
    EXPECT_EQ(a, taken[2]);
    EXPECT_EQ(NumberOf(a), 2);
    EXPECT_EQ(b, taken[5]);
    EXPECT_EQ(NumberOf(b), 5);

    EXPECT_EQ(PavixFinishJob(a), 0);
    // The slot is already free, so a second finish is refused.
    EXPECT_EQ(PavixFinishJob(a), -1) << "finishing twice";
    // Slots 0, 1, 3, 4 and 5 are taken, so the lowest free slot, 2, receives this job.
    ASSERT_EQ(PavixAddJob(Message(MSG_PING, 7), 0, 0), 0);
    Job* queued = a; // slot 2 again, queued now
    // Finishing requires the taken state; the refused call leaves the slot queued, as the next
    // check confirms.
    EXPECT_EQ(PavixFinishJob(queued), -1) << "a queued slot cannot be finished";
    EXPECT_EQ(queued->state, JOB_QUEUED);
    // A Job outside the table is refused as well.
    Job outside{};
    EXPECT_EQ(PavixFinishJob(&outside), -1);
}

TEST_F(JobsTest, ConnectedClientsAreHeldOnceAndDrained) {
    char keys[kConnectedClientsMax][kClientKeySize + 1];
    EXPECT_EQ(PavixGetClient(keys), 0);

    // Both keys share their first ten characters; only kClientKeySize characters are kept, so the
    // second add returns 0 without adding an entry.
    const uint8_t* key = reinterpret_cast<const uint8_t*>("ABCDEFGHIJ-longer");
    const uint8_t* sameTen = reinterpret_cast<const uint8_t*>("ABCDEFGHIJ-other");
    EXPECT_EQ(PavixAddConnectedClient(key), 0);
    EXPECT_EQ(PavixAddConnectedClient(sameTen), 0);
    uint8_t empty[kClientKeySize] = {};
    EXPECT_EQ(PavixAddConnectedClient(empty), 0);
    // Two entries in insertion order: the first key cut to ten characters, then the zero-filled
    // buffer; the duplicate prefix added nothing.
    ASSERT_EQ(PavixGetClient(keys), 2);
    EXPECT_STREQ(keys[0], "ABCDEFGHIJ");
    EXPECT_STREQ(keys[1], "");
    // GetClient copies and clears, so a second call finds nothing.
    EXPECT_EQ(PavixGetClient(keys), 0) << "a drain empties the table";

    for (int i = 0; i < kConnectedClientsMax; i++) {
        char distinct[kClientKeySize + 1];
        // "K%09d" gives K plus nine digits, ten characters in all; i = 511 gives K000000511.
        std::snprintf(distinct, sizeof distinct, "K%09d", i);
        ASSERT_EQ(PavixAddConnectedClient(reinterpret_cast<uint8_t*>(distinct)), 0);
    }
    // A full table refuses a new key with -1; after the drain the same key fits again.
    EXPECT_EQ(PavixAddConnectedClient(reinterpret_cast<const uint8_t*>("OVERFLOW00")), -1);
    EXPECT_EQ(PavixGetClient(keys), kConnectedClientsMax);
    // Keys come back in insertion order, so index 511 holds the key added at i = 511.
    EXPECT_STREQ(keys[511], "K000000511");
    EXPECT_EQ(PavixAddConnectedClient(reinterpret_cast<const uint8_t*>("OVERFLOW00")), 0);
}

// One producer that never waits and three consumers: every queued job is
// taken and finished exactly once. Run under ThreadSanitizer in CI.
TEST_F(JobsTest, ProducerAndThreeWorkersHandEveryJobOnce) {
    constexpr int kJobs = 20000;
    std::atomic<int> finished{0};
    std::atomic<bool> producing{true};
    std::vector<std::atomic<int>> seen(kJobs);
    std::vector<int> refusals;

    auto consumer = [&] {
        for (;;) {
            Job* job = PavixGetJob();
            // GetJob does not wait, so an empty queue ends a consumer only once production has
            // stopped and every job is finished; otherwise it yields and looks again.
            if (job == nullptr) {
                if (!producing && finished == kJobs)
                    return;
                std::this_thread::yield();
                continue;
            }
            // Each counter is atomic so three consumers can count at once; a count other than one
            // shows a lost or doubled handoff.
            seen[NumberOf(job)]++;
            ASSERT_EQ(PavixFinishJob(job), 0);
            finished++;
        }
    };
    std::thread consumers[] = {std::thread(consumer), std::thread(consumer), std::thread(consumer)};
    for (int i = 0; i < kJobs; i++) {
        // The producer never blocks: a refused add is retried later, as a
        // client would resend.
        while (PavixAddJob(Message(MSG_PING, i), i, static_cast<uint64_t>(i)) != 0)
            std::this_thread::yield();
    }
    // Cleared only after every add has succeeded, so no consumer can quit while a job is still
    // queued.
    producing = false;
    for (std::thread& thread : consumers)
        thread.join();
    EXPECT_EQ(finished, kJobs);
    for (int i = 0; i < kJobs; i++)
        ASSERT_EQ(seen[i], 1) << "job " << i;
}

} // namespace
