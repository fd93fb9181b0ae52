/*
 * Tests cGzWriter, which takes bytes through write or printf and hands them to an output callback
 * with a user pointer, either deflated as a zlib or gzip stream or passed straight on in plain
 * mode. Sink records what reaches the callback, and the inflate helpers decode it to compare with
 * the input. The tests walk the lifecycle: open, write, flush, close or abandon, and open again. A
 * second open while a stream is live is refused. Writes after close or abandon are dropped, and a
 * refused open leaves the writer closed but reusable.
 */
#include "foundation/gz_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/inflate.h"

using testing_support::inflate_one_stream;
using testing_support::kGzipWindow;
using testing_support::kZlibWindow;
using testing_support::random_bytes;

namespace {

// Collects what the writer hands on.
struct Sink {
    // Every piece handed on, concatenated in order.
    std::string bytes;
    int calls = 0;
    // Size of the biggest single piece, checked against cGzWriter::kBufferSize.
    int largest = 0;
    int result = 0;  // what the output function returns

    // Has the output callback's shape; the user pointer is the Sink itself, and the return value
    // is what plain-mode write reports back.
    static int take(const void* p, int n, void* user) {
        Sink* s = static_cast<Sink*>(user);
        s->bytes.append(static_cast<const char*>(p), static_cast<size_t>(n));
        ++s->calls;
        if (n > s->largest) s->largest = n;
        return s->result;
    }
};

// Text that deflate shrinks a lot.
std::string text_bytes(size_t n) {
    std::string s;
    while (s.size() < n) s += "*8D4CA2D5A3E1B0C9F;\n@0123456789AB;\n";
    s.resize(n);
    return s;
}

void write_in_pieces(cGzWriter& w, const std::string& data, size_t piece) {
    // The last piece may be short: 100000 bytes in pieces of 777 make 128 full pieces (99456
    // bytes) and one of 544.
    for (size_t at = 0; at < data.size(); at += piece) {
        const size_t n = std::min(piece, data.size() - at);
        w.write(data.data() + at, static_cast<int>(n));
    }
}

}  // namespace

TEST(GzWriter, RoundTripsThroughInflate) {
    struct Case {
        const char* legend;
        size_t size;
        size_t piece;
        bool random;
    };
    // Sizes cluster around 16384, where input starts to reach deflate, to catch off-by-one errors
    // at the buffer edge; random data keeps deflate from hiding lost bytes.
    const Case cases[] = {
        {"empty stream", 0, 1, false},
        {"ten bytes", 10, 10, false},
        {"one short of a buffer", 16383, 16383, true},
        {"exactly one buffer", 16384, 16384, true},
        {"one past a buffer", 16385, 16385, true},
        {"byte by byte", 40000, 1, true},
        {"uneven pieces", 100000, 777, true},
        {"one write over several buffers", 100000, 100000, true},
        {"compressible text in chunks", 300000, 2048, false},
    };
    for (int mode : {cGzWriter::kModeZlib, cGzWriter::kModeGzip}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.legend) + (mode == cGzWriter::kModeGzip ? " (gzip)" : " (zlib)"));
            const std::string data = c.random ? random_bytes(c.size, 7) : text_bytes(c.size);
            Sink sink;
            auto w = std::make_unique<cGzWriter>();
            // Level -1 is passed for every mode here; open returns 1 when the stream starts.
            ASSERT_EQ(w->open(Sink::take, &sink, mode, -1), 1);
            write_in_pieces(*w, data, c.piece);
            w->close();
            EXPECT_FALSE(w->is_open());
            // However much input arrives in one write, no single call to the output may exceed the
            // writer's buffer.
            EXPECT_LE(sink.largest, cGzWriter::kBufferSize);
            ASSERT_GE(sink.bytes.size(), 2u);
            if (mode == cGzWriter::kModeGzip) {
                // 1f 8b is the gzip magic number; a zlib stream with deflate's usual 32 KiB window
                // starts with 0x78.
                EXPECT_EQ(static_cast<uint8_t>(sink.bytes[0]), 0x1f);
                EXPECT_EQ(static_cast<uint8_t>(sink.bytes[1]), 0x8b);
            } else {
                EXPECT_EQ(static_cast<uint8_t>(sink.bytes[0]), 0x78);
            }
            std::string out, why;
            ASSERT_TRUE(inflate_one_stream(sink.bytes, mode == cGzWriter::kModeGzip ? kGzipWindow : kZlibWindow,
                                           &out, &why))
                << why;
            // Compared with == rather than EXPECT_EQ so a failure prints two sizes instead of up
            // to 300000 bytes.
            EXPECT_TRUE(out == data) << out.size() << " bytes back of " << data.size();
        }
    }
}

// Input waits in the writer's buffer until 16384 bytes are there; a long
// stream leaves in blocks while it is written, not only at the close.
TEST(GzWriter, OutputOnlyOnceInputFillsTheBuffer) {
    Sink sink;
    cGzWriter w;
    ASSERT_EQ(w.open(Sink::take, &sink, cGzWriter::kModeGzip, -1), 1);
    const std::string data = random_bytes(300000, 3);
    w.write(data.data(), 10);
    // 10 + 16373 = 16383 bytes, one short of the buffer, so the callback has not yet been called.
    w.write(data.data() + 10, 16383 - 10);
    EXPECT_EQ(sink.calls, 0) << "less than one buffer of input must not reach deflate";
    w.write(data.data() + 16383, static_cast<int>(data.size()) - 16383);
    // 300000 random bytes barely compress, so at least 200000 output bytes before close shows
    // blocks left during the writes.
    EXPECT_GE(sink.bytes.size(), 200000u) << "a long stream must leave before the close";
    w.close();
    std::string out, why;
    ASSERT_TRUE(inflate_one_stream(sink.bytes, kGzipWindow, &out, &why)) << why;
    EXPECT_TRUE(out == data);
}

TEST(GzWriter, PlainModePassesEachWriteOnAtOnce) {
    Sink sink;
    sink.result = 4242;
    cGzWriter w;
    ASSERT_EQ(w.open(Sink::take, &sink, cGzWriter::kModePlain, -1), 1);
    // In plain mode write returns whatever the callback returned, here the Sink's 4242.
    EXPECT_EQ(w.write("abc", 3), 4242);
    EXPECT_EQ(sink.bytes, "abc");
    EXPECT_EQ(w.write("\x00\xff", 2), 4242);
    EXPECT_EQ(sink.calls, 2);
    EXPECT_EQ(sink.bytes, std::string("abc\x00\xff", 5));
    w.close();
    // After close, write returns 0 and the callback is not called.
    EXPECT_EQ(w.write("zz", 2), 0);
    EXPECT_EQ(sink.calls, 2);
}

TEST(GzWriter, SecondOpenKeepsTheFirstStream) {
    Sink first, second;
    cGzWriter w;
    ASSERT_EQ(w.open(Sink::take, &first, cGzWriter::kModeGzip, -1), 1);
    w.write("hello ", 6);
    // The refused open returns 0 and changes nothing: "world" still joins the first gzip stream,
    // and the second Sink never sees a call.
    EXPECT_EQ(w.open(Sink::take, &second, cGzWriter::kModeZlib, 9), 0);
    w.write("world", 5);
    w.close();
    EXPECT_EQ(second.calls, 0);
    std::string out, why;
    ASSERT_TRUE(inflate_one_stream(first.bytes, kGzipWindow, &out, &why)) << why;
    EXPECT_EQ(out, "hello world");
}

TEST(GzWriter, AfterCloseWritesDropAndANewStreamStarts) {
    Sink first, second;
    cGzWriter w;
    ASSERT_EQ(w.open(Sink::take, &first, cGzWriter::kModeGzip, -1), 1);
    w.write("one", 3);
    w.close();
    const std::string closed = first.bytes;
    w.write("lost", 4);
    w.close();  // a second close changes nothing
    EXPECT_EQ(first.bytes, closed);

    // Level 1 starts a fresh, whole gzip stream for the second Sink.
    ASSERT_EQ(w.open(Sink::take, &second, cGzWriter::kModeGzip, 1), 1);
    w.write("two", 3);
    w.close();
    EXPECT_EQ(first.bytes, closed);
    std::string out, why;
    ASSERT_TRUE(inflate_one_stream(closed, kGzipWindow, &out, &why)) << why;
    EXPECT_EQ(out, "one");
    ASSERT_TRUE(inflate_one_stream(second.bytes, kGzipWindow, &out, &why)) << why;
    EXPECT_EQ(out, "two");
}

// An output that can store no more abandons the stream: what it stored is a
// decodable start of the data, nothing reaches it afterwards (not even from
// the destructor), and the writer can start a new stream.
TEST(GzWriter, AbandonedStreamKeepsADecodablePrefixAndWritesNothingMore) {
    // Wraps Sink so that the callback can abandon the writer from inside its own call.
    struct Refusing {
        Sink sink;
        cGzWriter* writer = nullptr;
        int abandon_on_call = 0;  // 0: never from inside
        static int take(const void* p, int n, void* user) {
            auto* r = static_cast<Refusing*>(user);
            // The call about to be made is number calls + 1; with abandon_on_call 3, two calls are
            // stored, and the third counts itself, abandons and stores nothing.
            if (r->abandon_on_call != 0 && r->sink.calls + 1 == r->abandon_on_call) {
                ++r->sink.calls;
                r->writer->abandon();
                return 0;
            }
            return Sink::take(p, n, &r->sink);
        }
    };
    struct Case {
        const char* legend;
        int abandon_on_call;  // 0: abandoned between writes
    };
    const Case cases[] = {
        {"between writes", 0},
        {"by the output function, on its first call", 1},
        {"by the output function, in the middle of a pass", 3},
    };
    const std::string data = random_bytes(200000, 21);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        Refusing r;
        auto w = std::make_unique<cGzWriter>();
        r.writer = w.get();
        r.abandon_on_call = c.abandon_on_call;
        ASSERT_EQ(w->open(Refusing::take, &r, cGzWriter::kModeGzip, -1), 1);
        // 100000 bytes in 7000-byte pieces: 14 full pieces and one of 2000, enough to pass the
        // 16384-byte buffer several times.
        write_in_pieces(*w, data.substr(0, 100000), 7000);
        if (c.abandon_on_call == 0) w->abandon();
        // Snapshot taken after the abandon; everything below must leave calls and bytes exactly as
        // here.
        const int calls = r.sink.calls;
        const std::string stored = r.sink.bytes;
        EXPECT_FALSE(w->is_open());
        write_in_pieces(*w, data.substr(100000), 7000);
        w->close();
        w->flush(true);
        // Destroying the writer is the last chance to emit a trailer; the checks below require it
        // to emit nothing.
        w.reset();
        EXPECT_EQ(r.sink.calls, calls) << "nothing after the abandon";
        EXPECT_EQ(r.sink.bytes, stored);
        std::string out, why;
        // inflate_prefix accepts a stream that stops early; the decoded part must match the start
        // of the input.
        ASSERT_TRUE(testing_support::inflate_prefix(stored, kGzipWindow, &out, &why)) << why;
        EXPECT_TRUE(out == data.substr(0, out.size())) << out.size() << " bytes back";
        EXPECT_FALSE(inflate_one_stream(stored, kGzipWindow, &out, &why)) << "no trailer was made up";
    }

    // The writer starts over after an abandon.
    Sink sink;
    cGzWriter w;
    ASSERT_EQ(w.open(Sink::take, &sink, cGzWriter::kModeGzip, -1), 1);
    w.write("lost", 4);
    w.abandon();
    // A second abandon is accepted and changes nothing.
    w.abandon();
    // "lost" was below the buffer size, so it never reached the output before the abandon dropped
    // it.
    EXPECT_EQ(sink.calls, 0);
    ASSERT_EQ(w.open(Sink::take, &sink, cGzWriter::kModeGzip, -1), 1);
    w.write("kept", 4);
    w.close();
    std::string out, why;
    ASSERT_TRUE(inflate_one_stream(sink.bytes, kGzipWindow, &out, &why)) << why;
    EXPECT_EQ(out, "kept");
}

TEST(GzWriter, DestroyingAnOpenWriterFinishesTheStream) {
    Sink sink;
    const std::string data = random_bytes(20000, 11);
    {
        // No close is called; leaving the scope must finish the stream with a trailer.
        cGzWriter w;
        ASSERT_EQ(w.open(Sink::take, &sink, cGzWriter::kModeGzip, -1), 1);
        w.write(data.data(), static_cast<int>(data.size()));
    }
    std::string out, why;
    ASSERT_TRUE(inflate_one_stream(sink.bytes, kGzipWindow, &out, &why)) << why;
    EXPECT_TRUE(out == data);
}

TEST(GzWriter, RefusedOpenLeavesTheWriterClosed) {
    struct Case {
        const char* legend;
        int mode;
        int level;
    };
    // zlib levels are -1 and 0 to 9, so deflate itself refuses 42; modes 3 and -1 are outside the
    // writer's three modes.
    const Case cases[] = {
        {"compression level deflate refuses", cGzWriter::kModeGzip, 42},
        {"unknown mode", 3, -1},
        {"negative mode", -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        Sink sink;
        cGzWriter w;
        EXPECT_EQ(w.open(Sink::take, &sink, c.mode, c.level), 0);
        EXPECT_FALSE(w.is_open());
        w.write("data", 4);
        w.close();
        EXPECT_EQ(sink.calls, 0);
        // Still usable afterwards.
        ASSERT_EQ(w.open(Sink::take, &sink, cGzWriter::kModeGzip, -1), 1);
        w.write("data", 4);
        w.close();
        std::string out, why;
        ASSERT_TRUE(inflate_one_stream(sink.bytes, kGzipWindow, &out, &why)) << why;
        EXPECT_EQ(out, "data");
    }
}

TEST(GzWriter, PrintfWritesBoundedText) {
    Sink sink;
    cGzWriter w;
    ASSERT_EQ(w.open(Sink::take, &sink, cGzWriter::kModePlain, -1), 1);
    w.printf("%s=%d;", "alt", 37000);
    EXPECT_EQ(sink.bytes, "alt=37000;");
    // A format that yields no text leads to no output call, so the count stays at 1.
    w.printf("%s", "");
    EXPECT_EQ(sink.calls, 1) << "empty text is not written";
    sink.bytes.clear();
    const std::string long_text(5000, 'x');
    w.printf("%s", long_text.c_str());
    // 5000 characters of text reach the output as 2047: printf bounds what it formats.
    EXPECT_EQ(sink.bytes, std::string(2047, 'x'));
}

TEST(GzWriter, FlushCompressesAndFinishEndsTheStream) {
    Sink sink;
    cGzWriter w;
    ASSERT_EQ(w.open(Sink::take, &sink, cGzWriter::kModeZlib, -1), 1);
    w.write("first;", 6);
    // flush(false) returns 0 and keeps the stream open for more input.
    EXPECT_EQ(w.flush(false), 0);
    EXPECT_TRUE(w.is_open());
    w.write("second;", 7);
    // flush(true) ends the stream and closes the writer, so the following "lost" is dropped.
    EXPECT_EQ(w.flush(true), 0);
    EXPECT_FALSE(w.is_open());
    w.write("lost", 4);
    w.close();
    std::string out, why;
    ASSERT_TRUE(inflate_one_stream(sink.bytes, kZlibWindow, &out, &why)) << why;
    EXPECT_EQ(out, "first;second;");

    Sink plain;
    ASSERT_EQ(w.open(Sink::take, &plain, cGzWriter::kModePlain, -1), 1);
    w.flush(false);
    EXPECT_FALSE(w.is_open()) << "in plain mode a flush closes";
}
