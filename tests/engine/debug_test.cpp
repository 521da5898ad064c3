/*
 * Checks the debug dumper, which writes a tensor or a host float array as a raw .f32 payload with
 * a .json description beside it. The dumper's state is global to the process: debug::init() reads
 * TRANSCRIBE_DUMP_DIR once and remembers the answer until reset_state(), so the fixture resets it
 * around every test. Tests switch dumping on, call the dump functions, then compare files and
 * stderr text exactly. The dump folder sits one level below a temporary root, so a name that
 * climbed out with "../" would show up in a listing of that root.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/debug.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/cpu_tensor.h"
#include "support/gguf_writer.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using test_support::CpuTensor;
using test_support::ScopedEnv;
using namespace transcribe;

// Binary mode keeps line endings as written, since descriptions are compared byte for byte. A
// missing file reads as an empty string and so fails the comparison.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<float> read_floats(const std::string& path) {
    const std::vector<uint8_t> bytes = test_support::read_bytes(path);
    // Integer division drops an incomplete float at the end: 10 bytes give 2 values. Tests that
    // care about the length compare the size or the whole vector.
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// Every path below `root`, relative and sorted.
std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> out;
    // Folders are listed as well as files, so an empty dump folder still appears as "dumps" when
    // the root is listed.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        out.push_back(fs::relative(entry.path(), root).string());
    }
    // Directory iteration has no fixed order, so sorting is what lets tests compare against a
    // literal list.
    std::sort(out.begin(), out.end());
    return out;
}

// Each test dumps into <temp>/dumps and checks that nothing lands beside it.
class DumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Another test in the same process may have settled the dump setting already, so it is
        // cleared before anything else.
        debug::reset_state();
        root_ = test_support::temp_dir();
        dir_ = root_ + "/dumps";
        fs::create_directories(dir_);
    }
    void TearDown() override { debug::reset_state(); }

    void enable() { enable_into(dir_); }
    // The variable is set only while this function runs; later dumps rely on the folder that
    // init() remembered. The captured announcement is thrown away so that tests which capture
    // stderr afterwards see nothing but their own messages.
    static void enable_into(const std::string& dir) {
        ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir.c_str());
        testing::internal::CaptureStderr();
        ASSERT_TRUE(debug::init());
        testing::internal::GetCapturedStderr();
    }
    std::vector<std::string> dump_files() const { return tree(dir_); }
    std::string path(const std::string& file) const { return dir_ + "/" + file; }

    // The parent of dir_, listed to prove that nothing was written outside the dump folder.
    std::string root_;
    std::string dir_;
};

TEST_F(DumpTest, OffWhenTheDirectoryIsUnsetOrEmpty) {
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        // Without this the second pass would get the remembered answer of the first and never look
        // at the empty value.
        debug::reset_state();
        ScopedEnv env("TRANSCRIBE_DUMP_DIR", value);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(debug::init());
        EXPECT_FALSE(debug::enabled());
        const float data[] = {1, 2};
        const int64_t shape[] = {2};
        CpuTensor t(GGML_TYPE_F32, {2}, {1, 2});
        debug::push_name_prefix("p.");
        debug::dump_tensor("t", t.tensor, "stage");
        debug::dump_host_f32("h", data, 2, shape, 1, nullptr);
        // A bad name and null data are silent here although they are reported when dumping is on:
        // the check for being off comes before the arguments are judged.
        debug::dump_host_f32("../bad", nullptr, 0, nullptr, 0, nullptr);
        debug::dump_tensor("t", nullptr, nullptr);
        debug::pop_name_prefix();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // The first answer holds for the process.
    ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir_.c_str());
    // There is deliberately no reset after the loop: the variable now names a real folder, yet
    // init() still answers with the remembered "off".
    EXPECT_FALSE(debug::init());
    EXPECT_TRUE(dump_files().empty());
    EXPECT_EQ(tree(root_), std::vector<std::string>{"dumps"});
}

TEST_F(DumpTest, InitAnnouncesTheDirectoryOnce) {
    ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir_.c_str());
    // The variable is already set, but enabled() reports what init() has found and does not read
    // the environment itself.
    EXPECT_FALSE(debug::enabled());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(debug::init());
    // The second call must succeed without printing; the exact comparison below would catch a
    // repeated line.
    EXPECT_TRUE(debug::init());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "transcribe-debug: dumping tensors to " + dir_ + "\n");
    EXPECT_TRUE(debug::enabled());
    // Naming a folder does not by itself ask for every block or for taps inside blocks.
    EXPECT_FALSE(debug::dump_all_blocks_requested());
    EXPECT_EQ(debug::dump_sub_blocks_spec(), nullptr);
}

TEST_F(DumpTest, TensorPayloadAndDescription) {
    enable();
    std::vector<float> values;
    // The values run from -1 to 6 in steps of 0.5: i = 0 gives -1, i = 14 gives 6, and the sum
    // 37.5 over 15 values gives the mean 2.5. All are exact in binary, so the description shows
    // short numbers.
    for (int i = 0; i < 15; ++i) values.push_back(0.5f * static_cast<float>(i) - 1.0f);
    // Sizes are given innermost first, as ggml keeps them, while the description lists them
    // outermost first: {5, 3} becomes [3, 5]. The payload order does not change.
    CpuTensor t(GGML_TYPE_F32, {5, 3}, values);
    testing::internal::CaptureStderr();
    debug::dump_tensor("enc.out", t.tensor, "encoder.final");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(dump_files(), (std::vector<std::string>{"enc.out.f32", "enc.out.json"}));
    EXPECT_EQ(read_floats(path("enc.out.f32")), values);
    EXPECT_EQ(read_text(path("enc.out.json")),
              "{\n"
              "  \"name\": \"enc.out\",\n"
              "  \"stage\": \"encoder.final\",\n"
              "  \"shape\": [3, 5],\n"
              "  \"dtype\": \"f32\",\n"
              "  \"layout\": \"row-major\",\n"
              "  \"min\": -1,\n"
              "  \"max\": 6,\n"
              "  \"mean\": 2.5,\n"
              "  \"source\": { \"kind\": \"transcribe\" }\n"
              "}\n");
}

TEST_F(DumpTest, DescriptionTable) {
    enable();
    // JSON has no literal for NaN or infinity, so such a statistic is written as null. One NaN
    // turns min, max and mean to null; an infinity spoils only what it reaches, so {1, inf} keeps
    // min 1 and loses max and mean.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<int64_t> ne;  // ggml order
        std::vector<float> values;
        // A null and an empty stage both leave the "stage" line out; quotes inside a stage are
        // escaped.
        const char* stage;
        std::string lines;  // the lines between "{" and the source line
    };
    // Shapes lose ggml's unused outer ones but keep those inside: {2, 1, 3} gives [3, 1, 2], {1,
    // 1, 1, 3} gives [3, 1, 1, 1], and a single value gives [1]. Statistics carry nine significant
    // digits, enough to restore a float exactly, so 0.1f prints as 0.100000001.
    const Case cases[] = {
        {"scalar", {1}, {3.0f}, nullptr,
         "  \"name\": \"scalar\",\n  \"shape\": [1],\n  \"dtype\": \"f32\",\n  \"layout\": \"row-major\",\n"
         "  \"min\": 3,\n  \"max\": 3,\n  \"mean\": 3,\n"},
        {"inner_ones", {2, 1, 3}, {1, 2, 3, 4, 5, 6}, "",
         "  \"name\": \"inner_ones\",\n  \"shape\": [3, 1, 2],\n  \"dtype\": \"f32\",\n  \"layout\": \"row-major\",\n"
         "  \"min\": 1,\n  \"max\": 6,\n  \"mean\": 3.5,\n"},
        {"nine_digits", {3}, {0.1f, 0.2f, 0.3f}, "s",
         "  \"name\": \"nine_digits\",\n  \"stage\": \"s\",\n  \"shape\": [3],\n  \"dtype\": \"f32\",\n"
         "  \"layout\": \"row-major\",\n  \"min\": 0.100000001,\n  \"max\": 0.300000012,\n  \"mean\": 0.200000005,\n"},
        {"nan", {1, 1, 1, 3}, {1.0f, nan, 2.0f}, nullptr,
         "  \"name\": \"nan\",\n  \"shape\": [3, 1, 1, 1],\n  \"dtype\": \"f32\",\n  \"layout\": \"row-major\",\n"
         "  \"min\": null,\n  \"max\": null,\n  \"mean\": null,\n"},
        {"inf", {2}, {1.0f, inf}, "say \"hi\"",
         "  \"name\": \"inf\",\n  \"stage\": \"say \\\"hi\\\"\",\n  \"shape\": [2],\n  \"dtype\": \"f32\",\n"
         "  \"layout\": \"row-major\",\n  \"min\": 1,\n  \"max\": null,\n  \"mean\": null,\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CpuTensor t(GGML_TYPE_F32, c.ne, c.values);
        debug::dump_tensor(c.name, t.tensor, c.stage);
        const std::string expected = "{\n" + c.lines + "  \"source\": { \"kind\": \"transcribe\" }\n}\n";
        EXPECT_EQ(read_text(path(std::string(c.name) + ".json")), expected);
        const std::vector<float> payload = read_floats(path(std::string(c.name) + ".f32"));
        ASSERT_EQ(payload.size(), c.values.size());
        // Bytes are compared because NaN is not equal to itself, so comparing the vectors would
        // fail even for a correct payload.
        EXPECT_EQ(std::memcmp(payload.data(), c.values.data(), payload.size() * sizeof(float)), 0);
    }
}

TEST_F(DumpTest, TensorWithoutBackendBuffer) {
    enable();
    // With no_alloc false the context holds the data too, so the tensor has a data pointer but no
    // backend buffer and the dumper has to read its memory directly. The 64 extra bytes cover the
    // 16 bytes of floats plus alignment.
    ggml_init_params params{ggml_tensor_overhead() + 64, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 2);
    const float values[] = {4, 3, 2, 1};
    std::memcpy(t->data, values, sizeof(values));
    debug::dump_tensor("host", t, nullptr);
    EXPECT_EQ(read_floats(path("host.f32")), (std::vector<float>{4, 3, 2, 1}));
    ggml_free(ctx);
}

TEST_F(DumpTest, HostFloatsKeepTheGivenShape) {
    enable();
    const float data[] = {1, 2, 3, 4, 5, 6};
    // A host shape is already outermost first and is written as given, [2, 3], whereas a tensor's
    // sizes are reversed.
    const int64_t shape[] = {2, 3};
    debug::dump_host_f32("h", data, 6, shape, 2, "frontend");
    EXPECT_EQ(read_text(path("h.json")),
              "{\n"
              "  \"name\": \"h\",\n"
              "  \"stage\": \"frontend\",\n"
              "  \"shape\": [2, 3],\n"
              "  \"dtype\": \"f32\",\n"
              "  \"layout\": \"row-major\",\n"
              "  \"min\": 1,\n"
              "  \"max\": 6,\n"
              "  \"mean\": 3.5,\n"
              "  \"source\": { \"kind\": \"transcribe\" }\n"
              "}\n");
    EXPECT_EQ(read_floats(path("h.f32")), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST_F(DumpTest, OnlyTheInnermostPrefixCounts) {
    enable();
    const float data[] = {1};
    const int64_t shape[] = {1};
    CpuTensor t(GGML_TYPE_F32, {1}, {1});
    // Prefixes do not join: with "enc." and "blk3." both pushed, "attn" is dumped as "blk3.attn"
    // and not "enc.blk3.attn".
    debug::push_name_prefix("enc.");
    debug::push_name_prefix(nullptr);  // ignored
    debug::push_name_prefix("blk3.");
    debug::dump_tensor("attn", t.tensor, nullptr);
    debug::dump_host_f32("x", data, 1, shape, 1, nullptr);
    // Brings "enc." back for "y". The null push left no entry, so it needs no pop of its own.
    debug::pop_name_prefix();
    debug::dump_host_f32("y", data, 1, shape, 1, nullptr);
    debug::pop_name_prefix();
    debug::pop_name_prefix();  // empty stack: nothing happens
    debug::dump_host_f32("z", data, 1, shape, 1, nullptr);
    EXPECT_EQ(dump_files(), (std::vector<std::string>{"blk3.attn.f32", "blk3.attn.json", "blk3.x.f32", "blk3.x.json",
                                                      "enc.y.f32", "enc.y.json", "z.f32", "z.json"}));
    // A tensor's description keeps its own name; host floats carry the prefix.
    EXPECT_NE(read_text(path("blk3.attn.json")).find("  \"name\": \"attn\",\n"), std::string::npos);
    EXPECT_NE(read_text(path("blk3.x.json")).find("  \"name\": \"blk3.x\",\n"), std::string::npos);
}

// Each refusal must print one exact line, write nothing and return normally.
TEST_F(DumpTest, HostRefusals) {
    enable();
    const float data[] = {1, 2, 3, 4, 5, 6};
    const int64_t good_shape[] = {6};
    // The product is 8 while the call passes 6 elements.
    const int64_t bad_product[] = {4, 2};
    const int64_t negative[] = {2, -3};
    const int64_t zero[] = {0, 6};
    struct Case {
        const char* name;
        const float* data;
        int64_t n;
        const int64_t* shape;
        int rank;
        std::string message;
    };
    // Rows with two faults pin the order of the checks: null data or a zero count first, then the
    // name, then a missing shape. So "../h" with null data is reported for its data, but with a
    // null shape for its name. Names with a slash, a backslash or a control character are refused,
    // as are null and empty ones, and a rank of 0 counts as a missing shape.
    const Case cases[] = {
        {"h", nullptr, 6, good_shape, 1, "dump_host_f32(\"h\"): null data or zero elements"},
        {"h", data, 0, good_shape, 1, "dump_host_f32(\"h\"): null data or zero elements"},
        {nullptr, nullptr, 6, good_shape, 1, "dump_host_f32(\"(null)\"): null data or zero elements"},
        {"../h", nullptr, 6, good_shape, 1, "dump_host_f32(\"../h\"): null data or zero elements"},
        {nullptr, data, 6, good_shape, 1, "dump_host_f32: rejecting unsafe name \"(null)\""},
        {"", data, 6, good_shape, 1, "dump_host_f32: rejecting unsafe name \"\""},
        {"../escape", data, 6, good_shape, 1, "dump_host_f32: rejecting unsafe name \"../escape\""},
        {"/tmp/abs", data, 6, good_shape, 1, "dump_host_f32: rejecting unsafe name \"/tmp/abs\""},
        {"sub/x", data, 6, good_shape, 1, "dump_host_f32: rejecting unsafe name \"sub/x\""},
        {"..\\escape", data, 6, good_shape, 1, "dump_host_f32: rejecting unsafe name \"..\\escape\""},
        {"a\tb", data, 6, good_shape, 1, "dump_host_f32: rejecting unsafe name \"a\tb\""},
        {"a\x7f\x01", data, 6, good_shape, 1, "dump_host_f32: rejecting unsafe name \"a\x7f\x01\""},
        {"../h", data, 6, nullptr, 1, "dump_host_f32: rejecting unsafe name \"../h\""},
        {"h", data, 6, nullptr, 1, "dump_host_f32(\"h\"): missing shape"},
        {"h", data, 6, good_shape, 0, "dump_host_f32(\"h\"): missing shape"},
        {"h", data, 6, negative, 2, "dump_host_f32(\"h\"): non-positive shape[1]=-3"},
        {"h", data, 6, zero, 2, "dump_host_f32(\"h\"): non-positive shape[0]=0"},
        {"h", data, 6, bad_product, 2, "dump_host_f32(\"h\"): shape product 8 != n_elem 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        testing::internal::CaptureStderr();
        debug::dump_host_f32(c.name, c.data, c.n, c.shape, c.rank, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "transcribe-debug: " + c.message + "\n");
    }
    EXPECT_TRUE(dump_files().empty());
    EXPECT_EQ(tree(root_), std::vector<std::string>{"dumps"});
    // An absolute name could land outside the temporary root, where tree() would not see it.
    EXPECT_FALSE(fs::exists("/tmp/abs.f32"));
}

TEST_F(DumpTest, TensorRefusals) {
    enable();
    CpuTensor f32(GGML_TYPE_F32, {4}, {1, 2, 3, 4});
    CpuTensor f16(GGML_TYPE_F16, {4});
    CpuTensor empty(GGML_TYPE_F32, {0});
    // no_alloc is true, so the tensor made from this context has a type and 16 bytes of size but a
    // null data pointer.
    ggml_init_params params{ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* unallocated = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    struct Case {
        const char* name;
        const ggml_tensor* tensor;
        std::string message;
    };
    // Again the rows with two faults show the order: a null tensor is reported before a null name,
    // and the unsafe name "a/b" before the F16 type.
    const Case cases[] = {
        {"t", nullptr, "dump_tensor(\"t\"): null tensor"},
        {nullptr, nullptr, "dump_tensor(\"(null)\"): null tensor"},
        {nullptr, f32.tensor, "dump_tensor: rejecting unsafe name \"(null)\""},
        {"../t", f32.tensor, "dump_tensor: rejecting unsafe name \"../t\""},
        {"a/b", f16.tensor, "dump_tensor: rejecting unsafe name \"a/b\""},
        {"t\n", f32.tensor, "dump_tensor: rejecting unsafe name \"t\n\""},
        {"t", f16.tensor, "dump_tensor(\"t\"): only fp32 supported, got f16"},
        {"t", empty.tensor, "dump_tensor(\"t\"): tensor has 0 bytes"},
        {"t", unallocated, "dump_tensor(\"t\"): tensor has no data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        testing::internal::CaptureStderr();
        debug::dump_tensor(c.name, c.tensor, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "transcribe-debug: " + c.message + "\n");
    }
    EXPECT_TRUE(dump_files().empty());
    EXPECT_EQ(tree(root_), std::vector<std::string>{"dumps"});
    // Freed after the loop because one of the cases points to a tensor that lives in this context.
    ggml_free(ctx);
}

TEST_F(DumpTest, UnsafePrefixIsRefusedToo) {
    enable();
    const float data[] = {1};
    const int64_t shape[] = {1};
    CpuTensor t(GGML_TYPE_F32, {1}, {1});
    // "x" and "y" are acceptable by themselves, so the refusals show that the name is checked
    // after the prefix has been added.
    debug::push_name_prefix("../");
    testing::internal::CaptureStderr();
    debug::dump_host_f32("x", data, 1, shape, 1, nullptr);
    debug::dump_tensor("y", t.tensor, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "transcribe-debug: dump_host_f32: rejecting unsafe name \"../x\"\n"
              "transcribe-debug: dump_tensor: rejecting unsafe name \"../y\"\n");
    EXPECT_EQ(tree(root_), std::vector<std::string>{"dumps"});
}

TEST_F(DumpTest, DotsWithoutSeparatorsStayInside) {
    enable();
    const float data[] = {1};
    const int64_t shape[] = {1};
    // Without a separator the name cannot leave the folder: ".." plus ".f32" is just a file called
    // "...f32".
    debug::dump_host_f32("..", data, 1, shape, 1, nullptr);
    EXPECT_EQ(dump_files(), (std::vector<std::string>{"...f32", "...json"}));
    EXPECT_EQ(tree(root_), (std::vector<std::string>{"dumps", "dumps/...f32", "dumps/...json"}));
}

TEST_F(DumpTest, FileFailures) {
    const float data[] = {1};
    const int64_t shape[] = {1};
    {
        const std::string missing = dir_ + "/missing";
        // init() accepts a folder that does not exist, and dumping does not create it, so the
        // failure appears when the payload is opened.
        enable_into(missing);
        testing::internal::CaptureStderr();
        debug::dump_host_f32("h", data, 1, shape, 1, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "transcribe-debug: dump_host_f32(\"h\"): cannot open " + missing + "/h.f32 for write\n");
        CpuTensor t(GGML_TYPE_F32, {1}, {1});
        testing::internal::CaptureStderr();
        debug::dump_tensor("t", t.tensor, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "transcribe-debug: dump_tensor(\"t\"): cannot open " + missing + "/t.f32 for write\n");
    }
    {
        // The payload is written, its description cannot be.
        debug::reset_state();
        enable();
        // A folder occupying the description's name makes opening that file for writing fail,
        // while h.f32 stays free.
        fs::create_directories(path("h.json"));
        testing::internal::CaptureStderr();
        debug::dump_host_f32("h", data, 1, shape, 1, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "transcribe-debug: dump_host_f32(\"h\"): cannot open " + path("h.json") + " for write\n");
        // The payload is written before the description and stays on disk when the description
        // fails.
        EXPECT_EQ(read_floats(path("h.f32")), std::vector<float>{1});
    }
}

TEST_F(DumpTest, MarkTensorForDump) {
    ggml_init_params params{ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* before = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor* after = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // While dumping is off the tensor comes back unmarked, so callers can wrap a tensor without
    // testing the setting first.
    EXPECT_EQ(debug::mark_tensor_for_dump(before), before);
    EXPECT_EQ(before->flags & GGML_TENSOR_FLAG_OUTPUT, 0);
    enable();
    EXPECT_EQ(debug::mark_tensor_for_dump(after), after);
    // The output flag tells ggml's graph allocator not to reuse the tensor's memory for later
    // nodes, so its values are still there to dump after the graph has run.
    EXPECT_NE(after->flags & GGML_TENSOR_FLAG_OUTPUT, 0);
    // Null passes straight through, even with dumping on.
    EXPECT_EQ(debug::mark_tensor_for_dump(nullptr), nullptr);
    ggml_free(ctx);
}

}  // namespace
