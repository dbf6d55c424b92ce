// The policy workers: verdicts, the deadline, late answers and a full job table.
#include "twmail_policy.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>

#include "test_util.h"

namespace {

// Refuses recipients starting with "no", holds its call while `hold` is set.
struct gate {
    // Atomic because the test sets it while a policy worker reads it inside decide.
    std::atomic<int> hold{0};
    std::atomic<int> calls{0};
};

// Runs on a policy worker. For other recipients it leaves the verdict untouched, which the tests
// below read back as an accept.
void decide(const email_server_policy_query* q, email_server_policy_verdict* v, void* ctx) {
    gate* g = static_cast<gate*>(ctx);
    // Counted before the wait, so a call that is being held is already included.
    g->calls++;
    while (g->hold.load()) {
        tw_sleep_ms(1);
    }
    if (strncmp(q->recipient, "no", 2) == 0) {
        v->action = EMAIL_POLICY_REJECT;
        v->code = 550;
        (void)tw_str_copy(v->text, sizeof v->text, q->recipient);
    }
}

// Fills a question for the recipient stage. It stores pointers and copies nothing, so the text
// passed in must outlive the question; the tests pass literals.
twmail_policy_question rcpt(const char* to) {
    twmail_policy_question q;
    memset(&q, 0, sizeof q);
    q.stage = EMAIL_POLICY_RCPT;
    q.sender = "s@x";
    q.recipient = to;
    q.peer = "::1";
    q.auth_user = "";
    q.helo = "h";
    return q;
}

// Takes the next verdict, waiting up to two seconds. 1 when one came.
int32_t take_within(twmail_policy* p, int32_t* owner, uint64_t* ticket,
                    email_server_policy_verdict* v, uint8_t* timed_out) {
    for (int i = 0; i < 2000; i++) {
        if (twmail_policy_take(p, owner, ticket, v, timed_out)) {
            return 1;
        }
        tw_sleep_ms(1);
    }
    return 0;
}

struct Policy : TempDirTest {
    twmail_policy* p = nullptr;
    gate g;
    void TearDown() override {
        // A test that stops early may leave a worker waiting in decide. Clearing hold first lets
        // that call end while the gate still exists.
        g.hold.store(0);
        twmail_policy_free(&p);
        TempDirTest::TearDown();
    }
};

TEST_F(Policy, VerdictsReachTheirOwners) {
    ASSERT_EQ(0, twmail_policy_init(&p, 4, 1000));
    uint64_t t = 0;
    twmail_policy_question q = rcpt("a@x");
    EXPECT_EQ(-1, twmail_policy_submit(p, &q, 0, &t)); // no handler: nothing to ask
    twmail_policy_set_handler(p, decide, &g);
    uint64_t ta = 0;
    uint64_t tb = 0;
    twmail_policy_question qa = rcpt("yes@x");
    twmail_policy_question qb = rcpt("no@x");
    ASSERT_EQ(0, twmail_policy_submit(p, &qa, 7, &ta));
    ASSERT_EQ(0, twmail_policy_submit(p, &qb, 9, &tb));
    int got = 0;
    // The two answers may come in either order, so they are told apart by owner and matched with
    // the ticket given at submit.
    for (int i = 0; i < 2; i++) {
        int32_t owner = -1;
        uint64_t ticket = 0;
        // Starts as 1, so the check for 0 shows that the take wrote it.
        uint8_t timed_out = 1;
        email_server_policy_verdict v;
        ASSERT_EQ(1, take_within(p, &owner, &ticket, &v, &timed_out));
        EXPECT_EQ(0, timed_out);
        if (owner == 7) {
            EXPECT_EQ(ta, ticket);
            EXPECT_EQ(EMAIL_POLICY_ACCEPT, v.action);
        } else {
            EXPECT_EQ(9, owner);
            EXPECT_EQ(tb, ticket);
            EXPECT_EQ(EMAIL_POLICY_REJECT, v.action);
            EXPECT_STREQ("no@x", v.text);
        }
        got++;
    }
    EXPECT_EQ(2, got);
    // With no question open there is no deadline to wait for, which is reported as -1.
    EXPECT_EQ(-1, twmail_policy_timeout_ms(p));
}

TEST_F(Policy, DeadlineGivesATemporaryFailureAndDropsTheLateAnswer) {
    // One job and a deadline of 50 ms, so that a single held call uses up everything.
    ASSERT_EQ(0, twmail_policy_init(&p, 1, 50));
    twmail_policy_set_handler(p, decide, &g);
    g.hold.store(1);
    uint64_t t = 0;
    twmail_policy_question q = rcpt("no@x");
    ASSERT_EQ(0, twmail_policy_submit(p, &q, 3, &t));
    EXPECT_GE(twmail_policy_timeout_ms(p), 0);
    int32_t owner = -1;
    uint64_t ticket = 0;
    uint8_t timed_out = 0;
    email_server_policy_verdict v;
    ASSERT_EQ(1, take_within(p, &owner, &ticket, &v, &timed_out));
    EXPECT_EQ(1, timed_out);
    EXPECT_EQ(3, owner);
    EXPECT_EQ(t, ticket);
    EXPECT_EQ(EMAIL_POLICY_REJECT, v.action);
    // The handler would refuse this recipient with 550, so 451 shows that the verdict came from
    // the deadline and not from the handler.
    EXPECT_EQ(451, v.code);
    EXPECT_EQ(1u, tw_test_count(log(), "[policy] no answer within 50 ms: temporary failure"));
    // The one job is still held by the running call: a new question finds none free.
    twmail_policy_question q2 = rcpt("a@x");
    EXPECT_EQ(-1, twmail_policy_submit(p, &q2, 4, &t));
    g.hold.store(0);
    // The late refusal is dropped; the job is free again once the call returned.
    int submitted = -1;
    // The job is given back by the worker at a moment the test cannot see, so submitting is tried
    // again until it succeeds, for about two seconds.
    for (int i = 0; i < 2000 && submitted != 0; i++) {
        submitted = twmail_policy_submit(p, &q2, 4, &t);
        tw_sleep_ms(1);
    }
    ASSERT_EQ(0, submitted);
    ASSERT_EQ(1, take_within(p, &owner, &ticket, &v, &timed_out));
    // Owner 4 and an accept show that the late refusal for owner 3 was not delivered in its place.
    EXPECT_EQ(4, owner);
    EXPECT_EQ(0, timed_out);
    EXPECT_EQ(EMAIL_POLICY_ACCEPT, v.action);
    EXPECT_EQ(2, g.calls.load());
}

TEST(PolicyNull, NullHandleIsIgnored) {
    twmail_policy* p = nullptr;
    EXPECT_EQ(-1, twmail_policy_init(nullptr, 1, 1));
    // Zero jobs are refused and p stays null, so the calls below run on a null handle.
    EXPECT_EQ(-1, twmail_policy_init(&p, 0, 1));
    EXPECT_EQ(0, twmail_policy_active(p));
    EXPECT_EQ(-1, twmail_policy_timeout_ms(p));
    EXPECT_EQ(-1, twmail_policy_wake_fd(p));
    twmail_policy_set_handler(p, decide, nullptr);
    twmail_policy_free(&p);
}

} // namespace
