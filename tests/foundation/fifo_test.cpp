/*
 * Tests cfifo, a bounded queue of caller-owned cfifomsg pointers ordered by priority. push returns
 * 1 when it takes a message and 0 when full. pop returns 1 with a message or 0 when empty, and
 * each push stamps a sequence number. Only a queue built with the first flag set can wait in pop.
 * clear deletes just the messages marked for it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "foundation/fifo.h"

namespace {

// Counts its deletions, so clear() can be checked.
struct Tracked : cfifomsg {
    // deleted points at a counter the test owns, raised once per destruction.
    Tracked(int prio, int* deleted) : cfifomsg(prio), deleted_(deleted) {}
    ~Tracked() override { ++*deleted_; }
    int* deleted_;
};

}  // namespace

TEST(Fifo, OrderByPriorityThenArrival) {
    struct Case {
        const char* legend;
        std::vector<int> pushed;
        std::vector<int> popped;  // indexes into pushed
    };
    // Higher priority pops first and equal priorities keep push order. Traced: pushes 1 5 5 3 pop
    // as indexes 1 and 2 (priority 5, in arrival order), then 3, then 0.
    const Case cases[] = {
        {"1 5 5 3", {1, 5, 5, 3}, {1, 2, 3, 0}},
        {"equal priorities keep push order", {0, 0, 0, 0, 0}, {0, 1, 2, 3, 4}},
        {"negative priorities last", {-1, 0, -5, 2}, {3, 1, 0, 2}},
        {"many", {3, 1, 3, 2, 1, 3, 2}, {0, 2, 5, 3, 6, 1, 4}},
    };
    for (bool safe : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.legend);
            cfifo q(safe, 100);
            std::vector<cfifomsg> msgs;
            // Reserving stops the vector from reallocating, so the pointers the queue holds stay
            // valid.
            msgs.reserve(c.pushed.size());
            for (int p : c.pushed) msgs.emplace_back(p);
            for (auto& m : msgs) ASSERT_EQ(q.push(&m), 1);
            EXPECT_EQ(q.size(), static_cast<int>(msgs.size()));
            for (int want : c.popped) {
                cfifomsg* out = nullptr;
                ASSERT_EQ(q.pop(&out, 0), 1);
                EXPECT_EQ(out, &msgs[static_cast<size_t>(want)]);
            }
            cfifomsg* out = nullptr;
            EXPECT_EQ(q.pop(&out, 0), 0);
            EXPECT_TRUE(q.empty());
        }
    }
}

TEST(Fifo, SequenceStampsFromOne) {
    cfifomsg a, b;  // outlive the queue, which looks at what it still holds
    cfifo q(false, 4);
    q.push(&a);
    q.push(&b);
    // Sequence numbers start at 1 and rise by one per push.
    EXPECT_EQ(a.sequence, 1u);
    EXPECT_EQ(b.sequence, 2u);
    EXPECT_STREQ(a.type_name(), "cfifomsg");
    cfifofd fd(7);
    EXPECT_STREQ(fd.type_name(), "cfifofd");
    EXPECT_EQ(fd.fd, 7);
    EXPECT_EQ(fd.priority, 0);
    EXPECT_EQ(fd.delete_on_clear, 0);
}

TEST(Fifo, CapacityRefusesAndKeeps) {
    cfifomsg a, b;
    cfifo one(true, 1);
    EXPECT_EQ(one.push(&a), 1);
    // A full queue refuses with 0 and keeps nothing of the message; a pop makes room again.
    EXPECT_EQ(one.push(&b), 0);
    cfifomsg* out = nullptr;
    EXPECT_EQ(one.pop(&out, 0), 1);
    EXPECT_EQ(out, &a);
    EXPECT_EQ(one.push(&b), 1);  // room again

    cfifo none(true, 0);
    EXPECT_EQ(none.push(&a), 0);
    EXPECT_EQ(none.size(), 0);
}

TEST(Fifo, EmptyPopsReturnAtOnce) {
    cfifomsg* out = nullptr;
    cfifo unsafe(false, 2);
    EXPECT_EQ(unsafe.pop(&out, 5), 0);  // no lock: never waits
    cfifo safe(true, 2);
    EXPECT_EQ(safe.pop(&out, 0), 0);
    std::atomic<uint8_t> keep{0};
    EXPECT_EQ(safe.pop(&out, 5, &keep), 0);  // told not to wait
}

TEST(Fifo, ClearDeletesOnlyMarked) {
    int deleted = 0;
    cfifo q(true, 4);
    auto* marked = new Tracked(1, &deleted);
    marked->set_delete_on_clear();
    Tracked kept(2, &deleted);
    q.push(marked);
    q.push(&kept);
    q.clear();
    // Only the marked message is deleted; kept lives on the stack and is just let go.
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(q.size(), 0);
    cfifomsg* out = nullptr;
    EXPECT_EQ(q.pop(&out, 0), 0);
    {
        cfifo d(false, 2);
        auto* m = new Tracked(0, &deleted);
        m->set_delete_on_clear();
        d.push(m);
    }  // the destructor clears
    EXPECT_EQ(deleted, 2);
}
