/*
 * Checks the GGUF metadata reader on heads built in memory, on temporary files and on single
 * values. A case assembles bytes with Head, hands them to parse_head directly or to read_head
 * through a file, and compares the result as text, so the exact error wording and byte counts are
 * part of what is tested. parse_head judges only the bytes it is given and says how many it needs,
 * while read_head also knows where the file ends and words a shortage accordingly. The pair count
 * given to Head has to suit the pairs appended after it, because the reader trusts that number.
 */
#include "backends/gguf_meta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gguf_head.h"
#include "support/gguf_writer.h"

namespace {

using namespace backends::gguf_meta;
using gguf_test::Head;

// Gives the error text, or "ok" when metadata came back, so one table can hold accepted and
// refused heads side by side.
std::string parse_error(const std::vector<uint8_t>& bytes) {
    auto head = parse_head(bytes);
    const auto* error = std::get_if<GgufError>(&head);
    return error != nullptr ? display(*error) : "ok";
}

// Takes the bytes through a file, because read_head can word a shortage differently: the first 5
// bytes of a head are "buffer truncated" for parse_head but "file shorter than its header" here.
// Calls without a name share one path, so each writes the file before reading it.
std::string read_error(const std::vector<uint8_t>& bytes, const std::string& name = "head.gguf") {
    const std::string path = test_support::temp_path(name);
    test_support::write_bytes(path, bytes);
    auto head = read_head(path);
    const auto* error = std::get_if<GgufError>(&head);
    return error != nullptr ? display(*error) : "ok";
}

// Unwraps a head that is expected to parse. ASSERT macros only work in void functions, so a
// failure is recorded with EXPECT and an empty GgufMetadata is returned.
GgufMetadata parsed(const std::vector<uint8_t>& bytes) {
    auto head = parse_head(bytes);
    EXPECT_TRUE(std::holds_alternative<GgufMetadata>(head)) << parse_error(bytes);
    return std::holds_alternative<GgufMetadata>(head) ? std::get<GgufMetadata>(head) : GgufMetadata{};
}

// A head with wanted and unwanted pairs of every shape the reader walks.
Head mixed_head() {
    // Must equal the pairs appended below: a higher count would make the full head look truncated,
    // a lower one would leave the last pairs unread.
    Head h(6);
    h.string_pair("general.architecture", "whisper");
    // Type 9 is an array, followed by element type, count and elements. Here 3 elements of 2 bytes
    // follow, so the reader has to step over 6 bytes to reach the next pair.
    h.key("some.u16s", 9).u32(2).u64(3).u16(1).u16(2).u16(3);
    h.strings_pair("some.names", {"a", "bc"});
    h.strings_pair("general.languages", {"zh", "en"});
    // Only the width matters for a skipped value, so eight zero bytes serve as the double.
    h.key("some.f64", 12).u64(0);
    h.bool_pair("stt.capability.translate", true);
    return h;
}

// The header is asked for in steps of 4, 8, 16 and 24 bytes, and a wrong magic is reported without
// waiting for the counts. A pair count above 1,000,000 is refused once the header is complete. At
// exactly 1,000,000 the reader goes on to the first key and wants its 8-byte length, so it needs
// 24 + 8 = 32.
TEST(GgufHead, HeaderChecks) {
    const std::vector<uint8_t> header = Head(0).bytes;
    struct Case {
        std::vector<uint8_t> bytes;
        const char* error;
    };
    const Case cases[] = {
        {{}, "buffer truncated, need at least 4 bytes"},
        {{'G', 'G', 'U'}, "buffer truncated, need at least 4 bytes"},
        {{'l', 'm', 'g', 'g', 0, 0, 0, 0}, "not a GGUF file"},
        {{'G', 'G', 'U', 'F', 3}, "buffer truncated, need at least 8 bytes"},
        {{'G', 'G', 'U', 'F', 3, 0, 0, 0, 0}, "buffer truncated, need at least 16 bytes"},
        {std::vector<uint8_t>(header.begin(), header.end() - 1), "buffer truncated, need at least 24 bytes"},
        {Head(0, 1).bytes, "unsupported GGUF version 1"},
        {Head(0, 4).bytes, "unsupported GGUF version 4"},
        {Head(0, 2).bytes, "ok"},
        {Head(0, 3).bytes, "ok"},
        {Head(1'000'001).bytes, "malformed GGUF: absurd metadata kv count"},
        {Head(1'000'000).bytes, "buffer truncated, need at least 32 bytes"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.bytes), c.error);
    // The text alone would not show that the error carries the version as a number, so the variant
    // is opened as well.
    auto version = parse_head(Head(0, 1).bytes);
    EXPECT_EQ(std::get<UnsupportedVersion>(std::get<GgufError>(version)).version, 1u);
}

// Six pairs go in and three come out. The unwanted ones lie between the wanted ones, so a wrong
// skip width would also spoil the pairs behind them.
TEST(GgufHead, KeepsOnlyTheWantedKeys) {
    const GgufMetadata metadata = parsed(mixed_head().bytes);
    EXPECT_EQ(metadata.values.size(), 3u);
    EXPECT_EQ(*metadata.find("general.architecture")->as_string(), "whisper");
    EXPECT_EQ(metadata.get_string_array("general.languages"), (std::vector<std::string>{"zh", "en"}));
    EXPECT_EQ(metadata.get_bool("stt.capability.translate"), true);
    EXPECT_EQ(metadata.find("some.names"), nullptr);
}

// Cuts the head at every byte, also inside lengths and keys. Each cut must give Truncated and not
// a malformed error, since only Truncated tells a caller that reading more can help.
TEST(GgufHead, EveryShortPrefixIsTruncatedAndNeedsMore) {
    const std::vector<uint8_t> full = mixed_head().bytes;
    for (size_t length = 0; length < full.size(); ++length) {
        const std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<long>(length));
        auto head = parse_head(prefix);
        ASSERT_TRUE(std::holds_alternative<GgufError>(head)) << length;
        const auto* truncated = std::get_if<Truncated>(&std::get<GgufError>(head));
        ASSERT_NE(truncated, nullptr) << length << ": " << parse_error(prefix);
        // The need has to lie beyond what was given, or a retry would make no progress, and within
        // the full head, or the caller would wait for bytes that do not exist. With 5 bytes, for
        // example, it is 8.
        EXPECT_GT(truncated->needed, length);
        EXPECT_LE(truncated->needed, full.size());
        // Giving the reader what it asked for moves it on.
        const std::vector<uint8_t> more(full.begin(), full.begin() + static_cast<long>(truncated->needed));
        auto next = parse_head(more);
        if (const auto* error = std::get_if<GgufError>(&next)) {
            // std::get throws if the error is anything but Truncated. A need that grows strictly
            // means that repeated retries come to an end.
            ASSERT_GT(std::get<Truncated>(*error).needed, truncated->needed) << length;
        }
    }
}

// Once the whole file has been read no further bytes can come, so read_head must call it malformed
// instead of passing Truncated on. Length 0 covers the empty file.
TEST(GgufHead, TruncatedFilesOfEveryLengthAreShorterThanTheirHeader) {
    const std::vector<uint8_t> full = mixed_head().bytes;
    for (size_t length = 0; length < full.size(); ++length) {
        const std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<long>(length));
        EXPECT_EQ(read_error(prefix), "malformed GGUF: file shorter than its header") << length;
    }
    EXPECT_EQ(read_error(full), "ok");
}

// The limits are inclusive and are checked before the announced bytes are asked for. A string of
// exactly 64 MiB passes and needs 24 + 8 + 67,108,864 = 67,108,896 bytes, while one byte more is
// refused. UINT64_MAX has to be caught by the limit, because adding it to a position would wrap
// around.
TEST(GgufHead, DeclaredLengthsAndCountsAreBounded) {
    const uint64_t max_string = 64ull << 20;
    struct Case {
        Head head;
        const char* error;
    };
    // Each chain returns a reference to its temporary Head, which the case copies before the
    // temporary ends. In the skipped array of type 12, 53 bytes precede the elements and
    // 16,777,216 times 8 follow, so 134,217,781 are requested at once. The wanted list of 4096
    // strings asks only for its first string length, 65 + 8 = 73.
    const Case cases[] = {
        {Head(1).u64(max_string + 1), "malformed GGUF: string length too large"},
        {Head(1).u64(UINT64_MAX), "malformed GGUF: string length too large"},
        {Head(1).u64(max_string), "buffer truncated, need at least 67108896 bytes"},
        {Head(1).key("other", 8).u64(max_string + 1), "malformed GGUF: string length too large"},
        {Head(1).key("general.name", 8).u64(max_string + 1), "malformed GGUF: string length too large"},
        {Head(1).key("other", 9).u32(8).u64(1).u64(max_string + 1), "malformed GGUF: string length too large"},
        {Head(1).key("other", 9).u32(0).u64(16'777'217), "malformed GGUF: array length too large"},
        {Head(1).key("other", 9).u32(0).u64(UINT64_MAX), "malformed GGUF: array length too large"},
        {Head(1).key("other", 9).u32(12).u64(16'777'216), "buffer truncated, need at least 134217781 bytes"},
        {Head(1).key("general.languages", 9).u32(8).u64(16'777'217), "malformed GGUF: array length too large"},
        {Head(1).key("general.languages", 9).u32(8).u64(4097), "malformed GGUF: stored array length too large"},
        {Head(1).key("general.languages", 9).u32(8).u64(4096), "buffer truncated, need at least 73 bytes"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.head.bytes), c.error);
}

// The limit of 4096 elements applies to arrays whose values are kept; 4097 one-byte elements pass
// under an unwanted key. The elements are really present here, so no truncation error can mask the
// outcome.
TEST(GgufHead, StoredArrayLimitAppliesOnlyToWantedKeys) {
    Head skipped(1);
    skipped.key("other.list", 9).u32(0).u64(4097);
    // The temporary vector lives until the end of the full expression, so its pointer is still
    // valid while raw copies from it.
    skipped.raw(std::vector<uint8_t>(4097, 1).data(), 4097);
    EXPECT_EQ(parse_error(skipped.bytes), "ok");

    Head kept(1);
    kept.key("general.languages", 9).u32(0).u64(4097);
    kept.raw(std::vector<uint8_t>(4097, 1).data(), 4097);
    EXPECT_EQ(parse_error(kept.bytes), "malformed GGUF: stored array length too large");

    // The last accepted count, checked down to the number of stored elements.
    Head most(1);
    most.key("general.languages", 9).u32(0).u64(4096);
    most.raw(std::vector<uint8_t>(4096, 1).data(), 4096);
    const GgufMetadata metadata = parsed(most.bytes);
    EXPECT_EQ(std::get<GgufArray>(metadata.find("general.languages")->value).values.size(), 4096u);
}

// Position decides when a bad type is noticed. A skipped array has its element type checked up
// front and fails even with no elements, while a wanted array meets an unknown type only when it
// decodes an element, so type 13 with count 0 is accepted. Nesting is refused whatever the count
// says, even if the count is too large or absent.
TEST(GgufHead, UnknownTypesAndNestedArrays) {
    struct Case {
        Head head;
        const char* error;
    };
    const Case cases[] = {
        // skipped position
        {Head(1).key("other", 13).u64(0), "malformed GGUF: unknown value type"},
        {Head(1).key("other", 9).u32(13).u64(2).u64(0), "malformed GGUF: unknown array element type"},
        {Head(1).key("other", 9).u32(0xFFFFFFFF).u64(0), "malformed GGUF: unknown array element type"},
        {Head(1).key("other", 9).u32(9).u64(0), "malformed GGUF: nested arrays are not allowed"},
        {Head(1).key("other", 9).u32(9).u64(16'777'217), "malformed GGUF: nested arrays are not allowed"},
        // read position
        {Head(1).key("general.name", 13).u64(0), "malformed GGUF: unknown value type"},
        {Head(1).key("general.languages", 9).u32(13).u64(2).u64(0), "malformed GGUF: unknown value type"},
        {Head(1).key("general.languages", 9).u32(13).u64(0), "ok"},
        {Head(1).key("general.languages", 9).u32(9), "malformed GGUF: nested arrays are not allowed"},
        // the pair after the last one is never looked at
        {Head(1).string_pair("a", "b").key("other", 13), "ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.head.bytes), c.error);
}

// Nine pairs are declared but only seven keys are wanted. The last two pairs would be refused if
// they were reached, so a successful parse proves the early stop.
TEST(GgufHead, StopsOnceTheSevenKeysAreFound) {
    Head h(9);
    h.string_pair("general.architecture", "x").string_pair("general.name", "n");
    h.strings_pair("general.languages", {}).string_pair("stt.variant", "v");
    h.bool_pair("stt.capability.streaming", true).bool_pair("stt.capability.translate", false);
    h.bool_pair("stt.capability.lang_detect", true);
    h.key("after", 99).key("more", 9).u32(9);  // never parsed
    EXPECT_EQ(parsed(h.bytes).values.size(), 7u);
}

TEST(GgufHead, ALaterDuplicateReplacesTheEarlierValue) {
    Head h(3);
    h.string_pair("general.name", "first").string_pair("other", "x").string_pair("general.name", "second");
    EXPECT_EQ(*parsed(h.bytes).find("general.name")->as_string(), "second");
}

// Invalid UTF-8 is replaced and not reported as an error. Keys are compared after decoding, so a
// damaged key simply fails to match.
TEST(GgufHead, KeysAndTextsAreDecodedLossily) {
    Head h(2);
    h.string_pair("general.name", "bad \xFF");
    h.string_pair("general.architectur\xE9", "x");  // does not decode to a wanted key
    const GgufMetadata metadata = parsed(h.bytes);
    // The lone byte FF becomes U+FFFD, which is EF BF BD in UTF-8, so the text grows from 5 to 7
    // bytes.
    EXPECT_EQ(*metadata.find("general.name")->as_string(), "bad \xEF\xBF\xBD");
    EXPECT_EQ(metadata.find("general.architecture"), nullptr);
}

// Reads values back to back from one buffer. They are written in the order of their type codes, 0
// to 12 without the array code 9, and the reads below must keep that order.
TEST(ReadValue, EveryScalarType) {
    Head h(0);
    // read_value starts at a bare value, so the 24 header bytes have to go and offsets count from
    // 0.
    h.bytes.clear();
    h.u8(200).u8(0xFE).u16(60000).u16(0xFFFE).u32(4000000000u).u32(0xFFFFFFFE);
    const float f = 1.5f;
    const double d = -2.25;
    // The bool is written as 2 to show that it need not be 1 to read as true. The cast keeps the
    // bit pattern of -3.
    h.raw(&f, 4).u8(2).text("t").u64(UINT64_MAX).u64(static_cast<uint64_t>(-3)).raw(&d, 8);
    Cursor c{h.bytes, 0};
    // Captures the cursor by reference, so each call continues where the last one stopped.
    // std::get throws if the read failed.
    const auto next = [&](uint32_t type) { return std::get<GgufValue>(read_value(c, type)).value; };
    EXPECT_EQ(std::get<uint8_t>(next(0)), 200);
    EXPECT_EQ(std::get<int8_t>(next(1)), -2);
    EXPECT_EQ(std::get<uint16_t>(next(2)), 60000);
    EXPECT_EQ(std::get<int16_t>(next(3)), -2);
    EXPECT_EQ(std::get<uint32_t>(next(4)), 4000000000u);
    EXPECT_EQ(std::get<int32_t>(next(5)), -2);
    EXPECT_EQ(std::get<float>(next(6)), 1.5f);
    EXPECT_EQ(std::get<bool>(next(7)), true);
    EXPECT_EQ(std::get<std::string>(next(8)), "t");
    EXPECT_EQ(std::get<uint64_t>(next(10)), UINT64_MAX);
    EXPECT_EQ(std::get<int64_t>(next(11)), -3);
    EXPECT_EQ(std::get<double>(next(12)), -2.25);
    // The values take 52 bytes together. Ending exactly there shows that no read was too short or
    // too long, and one more single-byte read then needs 53.
    EXPECT_EQ(c.position, h.bytes.size());
    auto past_end = read_value(c, 0);
    EXPECT_EQ(display(std::get<GgufError>(past_end)), "buffer truncated, need at least 53 bytes");
}

// The bool type and the 8-bit and 32-bit integers convert, with nonzero as true. Integers of 16
// and 64 bits, floats, strings and arrays give nullopt even when they look true, and so does a
// missing key.
TEST(Metadata, GetBoolByValueType) {
    struct Case {
        // Writes the type code and then the value; the loop has already written the key.
        std::function<void(Head&)> value;
        std::optional<bool> flag;
    };
    const Case cases[] = {
        {[](Head& h) { h.u32(7).u8(0); }, false},
        {[](Head& h) { h.u32(7).u8(5); }, true},
        {[](Head& h) { h.u32(0).u8(1); }, true},
        {[](Head& h) { h.u32(1).u8(0); }, false},
        {[](Head& h) { h.u32(4).u32(0); }, false},
        {[](Head& h) { h.u32(5).u32(7); }, true},
        {[](Head& h) { h.u32(2).u16(1); }, std::nullopt},
        {[](Head& h) { h.u32(3).u16(1); }, std::nullopt},
        {[](Head& h) { h.u32(10).u64(1); }, std::nullopt},
        {[](Head& h) { h.u32(11).u64(1); }, std::nullopt},
        {[](Head& h) { h.u32(6).u32(0x3F800000); }, std::nullopt},
        {[](Head& h) { h.u32(8).text("true"); }, std::nullopt},
        {[](Head& h) { h.u32(9).u32(7).u64(1).u8(1); }, std::nullopt},
    };
    for (const Case& c : cases) {
        Head h(1);
        h.text("stt.capability.translate");
        c.value(h);
        EXPECT_EQ(parsed(h.bytes).get_bool("stt.capability.translate"), c.flag);
    }
    EXPECT_EQ(GgufMetadata{}.get_bool("stt.capability.translate"), std::nullopt);
}

// An empty list and a wrong type must stay distinguishable: a string array without elements gives
// an empty vector, while an array of numbers or a single string gives nullopt.
TEST(Metadata, StringArrays) {
    Head mixed(1);
    mixed.key("general.languages", 9).u32(8).u64(2).text("zh").text("en");
    EXPECT_EQ(parsed(mixed.bytes).get_string_array("general.languages"), (std::vector<std::string>{"zh", "en"}));
    Head numbers(1);
    numbers.key("general.languages", 9).u32(4).u64(1).u32(3);
    EXPECT_EQ(parsed(numbers.bytes).get_string_array("general.languages"), std::nullopt);
    Head empty(1);
    empty.strings_pair("general.languages", {});
    EXPECT_EQ(parsed(empty.bytes).get_string_array("general.languages"), std::vector<std::string>{});
    Head text(1);
    text.string_pair("general.languages", "zh");
    EXPECT_EQ(parsed(text.bytes).get_string_array("general.languages"), std::nullopt);
}

// The first pair ends at 24 + 22 + 8 + 100,000 = 100,054 bytes, so the wanted key is found only if
// read_head comes back for more than its first 65,536 bytes.
TEST(ReadHead, MetadataPastTheFirstBufferIsReadInASecondPass) {
    Head h(2);
    h.string_pair("other.blob", std::string(100'000, 'x'));
    h.string_pair("general.architecture", "whisper");
    const std::string path = test_support::temp_path("big.gguf");
    test_support::write_bytes(path, h.bytes);
    auto head = read_head(path);
    ASSERT_TRUE(std::holds_alternative<GgufMetadata>(head));
    EXPECT_EQ(*std::get<GgufMetadata>(head).find("general.architecture")->as_string(), "whisper");
}

// The value would end at 49 + 70,000 = 70,049, but the file stops at exactly 65,536. A full buffer
// does not prove that more follows, so read_head must still find out that the file has ended.
TEST(ReadHead, AFullFirstBufferThatEndsTheFileIsShorterThanItsHeader) {
    Head h(1);
    h.key("other", 8).u64(70'000);
    h.bytes.resize(65536, 'x');
    EXPECT_EQ(read_error(h.bytes), "malformed GGUF: file shorter than its header");
}

// The file does hold every byte the header announces, so it must not be called shorter than its
// header; the shortage comes from the reader's own limit.
TEST(ReadHead, MetadataBeyondTheCapStaysTruncated) {
    // A 17 MiB value: the 16 MiB buffer is full and still short.
    const size_t blob = 17u << 20;
    Head h(1);
    h.key("other", 8).u64(blob);
    // Taken before the resize, while the size is still the 49 bytes up to the value: 49 +
    // 17,825,792 = 17,825,841.
    const uint64_t needed = h.bytes.size() + blob;
    // The 16 spare bytes make the file longer than the need.
    h.bytes.resize(h.bytes.size() + blob + 16, 'x');
    EXPECT_EQ(read_error(h.bytes), "buffer truncated, need at least " + std::to_string(needed) + " bytes");
    EXPECT_EQ(needed, 17825841u);
}

// A directory is tried besides a missing file, because on some platforms it can be opened and
// fails only when it is read.
TEST(ReadHead, UnreadableFiles) {
    EXPECT_EQ(display(std::get<GgufError>(read_head(test_support::temp_path("missing.gguf")))),
              "malformed GGUF: cannot read file");
    EXPECT_EQ(display(std::get<GgufError>(read_head(test_support::temp_dir()))), "malformed GGUF: cannot read file");
}

// Uses bytes that Head did not make. The file also has a tensor, so the tensor count is not the
// zero that Head writes.
TEST(ReadHead, FilesOfTheRealWriter) {
    test_support::GgufWriter w;
    w.set_string("general.architecture", "sensevoice");
    w.set_strings("general.languages", {"zh", "yue"});
    // Stored as a u32, so get_bool has to convert it.
    w.set_u32("stt.capability.lang_detect", 1);
    w.add_tensor_random("t", GGML_TYPE_F32, {4, 4}, 1);
    const std::string path = test_support::temp_path("real.gguf");
    ASSERT_TRUE(w.write(path));
    auto head = read_head(path);
    ASSERT_TRUE(std::holds_alternative<GgufMetadata>(head));
    const GgufMetadata& metadata = std::get<GgufMetadata>(head);
    EXPECT_EQ(metadata.get_string_array("general.languages"), (std::vector<std::string>{"zh", "yue"}));
    EXPECT_EQ(metadata.get_bool("stt.capability.lang_detect"), true);
}

}  // namespace
