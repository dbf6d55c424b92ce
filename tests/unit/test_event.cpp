// The host event queue: order, drops while the handler is slow, handler changes and stop.
#include "twmail_event.h"

#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

#include "test_util.h"
#include "twmail_maildir.h"

namespace {

// A handler that records what it gets and can be held inside its call.
struct recorder {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // One condition serves both directions: the handler reports entering and leaving, and a test
    // reports a change of hold. Hence each change is broadcast and each waiter checks its own
    // state in a loop.
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    bool hold = false;
    // Calls now in progress. It is raised before the wait on hold, so a test can tell a held call
    // from one that has not begun.
    int inside = 0;
    // Grows together with texts, one entry per finished call. Both are read under the lock while
    // events are being delivered; after twmail_event_free no call can come, so the tests then read
    // them directly.
    std::vector<uint64_t> seqs;
    std::vector<std::string> texts;
};

void record(const email_server_event* e, void* ctx) {
    recorder* r = static_cast<recorder*>(ctx);
    pthread_mutex_lock(&r->lock);
    r->inside++;
    pthread_cond_broadcast(&r->changed);
    // The wait gives up the lock, so a test can still call received() or set_hold() while the
    // handler is held.
    while (r->hold) {
        pthread_cond_wait(&r->changed, &r->lock);
    }
    // Recorded after the hold ends, so received() does not count a held event.
    r->seqs.push_back(e->seq);
    r->texts.push_back(std::string(e->service) + "|" + e->peer + "|" + e->user + "|" + e->folder +
                       "|" + e->file_name + "|" + e->queue_id + "|" + e->reason);
    r->inside--;
    pthread_cond_broadcast(&r->changed);
    pthread_mutex_unlock(&r->lock);
}

void set_hold(recorder* r, bool hold) {
    pthread_mutex_lock(&r->lock);
    r->hold = hold;
    pthread_cond_broadcast(&r->changed);
    pthread_mutex_unlock(&r->lock);
}

// Waits until the handler is inside a call (it then holds one event outside the queue).
void wait_inside(recorder* r) {
    pthread_mutex_lock(&r->lock);
    while (r->inside == 0) {
        pthread_cond_wait(&r->changed, &r->lock);
    }
    pthread_mutex_unlock(&r->lock);
}

size_t received(recorder* r) {
    pthread_mutex_lock(&r->lock);
    size_t n = r->seqs.size();
    pthread_mutex_unlock(&r->lock);
    return n;
}

struct EventQueue : TempDirTest {
    twmail_event* ev = nullptr;
    recorder rec;
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_EQ(0, twmail_event_init(&ev));
        twmail_event_set_handler(ev, record, &rec);
    }
    void TearDown() override {
        // The hold must end before the queue is freed. A test that failed half way can leave the
        // handler waiting, and freeing waits for that call.
        set_hold(&rec, false);
        // Some tests have freed the queue already; this second call relies on ev having been
        // cleared by the first.
        twmail_event_free(&ev);
        TempDirTest::TearDown();
    }
};

// Freeing the queue hands over what is left before it returns, so all 500 events can be checked
// without waiting. Sequence numbers start at 1.
TEST_F(EventQueue, DeliversInOrderAndStopHandsOverTheRest) {
    for (int i = 0; i < 500; i++) {
        twmail_event_login_failed(ev, "imap", "127.0.0.1", ("u" + std::to_string(i)).c_str());
    }
    twmail_event_free(&ev);
    ASSERT_EQ(500u, rec.seqs.size());
    for (size_t i = 0; i < rec.seqs.size(); i++) {
        ASSERT_EQ(i + 1, rec.seqs[i]);
        ASSERT_EQ("imap|127.0.0.1|u" + std::to_string(i) + "||||", rec.texts[i]);
    }
}

TEST_F(EventQueue, FullQueueDropsTheNewestWarnsOnceARunAndCounts) {
    set_hold(&rec, true);
    twmail_event_login_failed(ev, "smtp", "p", "first");
    // Without this wait the first event might still take a place in the ring, and one more event
    // than expected would be dropped.
    wait_inside(&rec);
    // The held event is out of the ring: the ring takes TWMAIL_EVENT_QUEUE_MAX more.
    const int extra = 7;
    for (int i = 0; i < TWMAIL_EVENT_QUEUE_MAX + extra; i++) {
        twmail_event_login_failed(ev, "smtp", "p", "x");
    }
    EXPECT_EQ(static_cast<uint64_t>(extra), twmail_event_dropped(ev));
    EXPECT_EQ(1u, tw_test_count(log(), "[event] queue full"));
    set_hold(&rec, false);
    // The handler records an event and lowers inside under one lock. Once this count is reached,
    // the ring is empty and inside is 0, so the next wait_inside cannot be met by an old call.
    while (received(&rec) < static_cast<size_t>(TWMAIL_EVENT_QUEUE_MAX) + 1) {
        tw_sleep_ms(1);
    }
    // A new run of drops warns again; delivered sequence numbers show the gap.
    set_hold(&rec, true);
    twmail_event_login_failed(ev, "smtp", "p", "again");
    wait_inside(&rec);
    // The ring is empty again and takes TWMAIL_EVENT_QUEUE_MAX events, so exactly one is dropped.
    for (int i = 0; i < TWMAIL_EVENT_QUEUE_MAX + 1; i++) {
        twmail_event_login_failed(ev, "smtp", "p", "y");
    }
    EXPECT_EQ(2u, tw_test_count(log(), "[event] queue full"));
    set_hold(&rec, false);
    twmail_event_free(&ev);
    ASSERT_EQ(2u * (TWMAIL_EVENT_QUEUE_MAX + 1), rec.seqs.size());
    // Dropped events use up numbers too. The first event is 1, those kept run to MAX + 1 and the 7
    // dropped take the next numbers, so "again" gets MAX + 9.
    EXPECT_EQ(static_cast<uint64_t>(TWMAIL_EVENT_QUEUE_MAX) + 1 + extra + 1,
              rec.seqs[TWMAIL_EVENT_QUEUE_MAX + 1]);
    EXPECT_EQ(1u, tw_test_count(log(), "[event] 7 events dropped while the queue was full"));
    EXPECT_EQ(1u, tw_test_count(log(), "[event] 1 events dropped while the queue was full"));
}

TEST_F(EventQueue, SetHandlerWaitsForTheCallInProgress) {
    set_hold(&rec, true);
    twmail_event_login_failed(ev, "smtp", "p", "held");
    wait_inside(&rec);
    std::atomic<int> returned{0};
    struct arg_t {
        twmail_event* ev;
        std::atomic<int>* returned;
    } arg = {ev, &returned};
    pthread_t t;
    ASSERT_EQ(0, pthread_create(
                     &t, nullptr,
                     [](void* p) -> void* {
                         arg_t* a = static_cast<arg_t*>(p);
                         twmail_event_set_handler(a->ev, nullptr, nullptr);
                         a->returned->store(1);
                         return nullptr;
                     },
                     &arg));
    // Gives the thread time to reach the blocked call. A slow start cannot fail the test, because
    // returned is 0 then too.
    tw_sleep_ms(50);
    EXPECT_EQ(0, returned.load());
    set_hold(&rec, false);
    // Joining before the check ensures that the store has happened; arg must also live until this
    // point.
    pthread_join(t, nullptr);
    EXPECT_EQ(1, returned.load());
    // Without a handler nothing is queued or counted.
    twmail_event_login_failed(ev, "smtp", "p", "nobody");
    EXPECT_EQ(0u, twmail_event_dropped(ev));
    twmail_event_free(&ev);
    // Only the held event arrived; the one sent after the handler was removed did not.
    EXPECT_EQ(1u, rec.seqs.size());
}

TEST_F(EventQueue, StoredEventNamesFolderAndFileAndSkipsDiscards) {
    struct row {
        const char* label;
        // The folder comes from the directory above new: the user's own directory means INBOX, and
        // .Lists.x loses its leading dot.
        const char* path;
        int32_t result;
        const char* expect; // folder|file, or null: no event
    };
    static const row rows[] = {
        {"inbox", "/m/alice/new/1.P1Q1.h", 0, "INBOX|1.P1Q1.h"},
        {"folder", "/m/alice/.Lists.x/new/2.P1Q1.h", 0, "Lists.x|2.P1Q1.h"},
        {"discarded", "", 0, nullptr},
        {"failed", "/m/alice/new/3.P1Q1.h", -1, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        size_t before = received(&rec);
        twmail_maildir_staged s;
        memset(&s, 0, sizeof s);
        s.result = r.result;
        (void)tw_str_copy(s.user, sizeof s.user, "alice");
        (void)tw_str_copy(s.new_path, sizeof s.new_path, r.path);
        twmail_event_stored(ev, &s, "a@b", "bob", "::1");
        // A marker sent after each row. Delivery is in order, so when the marker has arrived
        // without a stored event before it, there was none. This avoids guessing how long to wait
        // for nothing.
        twmail_event_login_failed(ev, "x", "", "");
        while (received(&rec) < before + (r.expect ? 2 : 1)) {
            tw_sleep_ms(1);
        }
        if (r.expect != nullptr) {
            // The user is alice, taken from the staged record, and not the bob passed in the call.
            EXPECT_EQ(std::string("|::1|alice|") + r.expect + "||", rec.texts[before]);
        } else {
            EXPECT_EQ("x||||||", rec.texts[before]);
        }
    }
}

// A caller without an event queue can make the same calls without testing the handle first: they
// do nothing, and the drop count is 0.
TEST(EventQueueNull, NullHandleIsIgnored) {
    twmail_event* ev = nullptr;
    EXPECT_EQ(-1, twmail_event_init(nullptr));
    twmail_event_set_handler(ev, record, nullptr);
    twmail_event_login_failed(ev, "smtp", "p", "u");
    EXPECT_EQ(0u, twmail_event_dropped(ev));
    twmail_event_free(&ev);
    twmail_event_free(nullptr);
}

} // namespace
