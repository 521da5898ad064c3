// The candidate prompt, the user message, reading the model's answer and
// turning it into the ranked list.
#include "candidates/candidates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/memory_home.h"
#include "support/sha256.h"
#include "utils/text.h"

namespace {

namespace ct = commands::tiloma;
namespace tm = commands::tiloma_memory;
using Words = std::vector<std::string>;

TEST(CandidatePrompt, IsTheTextAsSent) {
    const std::string_view prompt = ct::kCandidatePrompt;
    // The size is in bytes, and 20 line breaks without a final one make 21 lines. The hash pins
    // the exact text; the checks before it help to tell what kind of change broke it. An edit to
    // the prompt needs these values updated together.
    EXPECT_EQ(prompt.size(), 1778u);
    EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 20);
    EXPECT_FALSE(prompt.ends_with('\n'));
    EXPECT_EQ(test_support::sha256_hex(prompt), "db7786ecd46214f0d368b6fefcf5c18a62de64170cb09170d573106f6cd9cd35");
}

TEST(CandidateMessage, SectionsOnlyWhenTheyHaveSomething) {
    // The leading space of the selection is deliberate: it has to appear unchanged inside the
    // <sel> mark.
    const ct::CandidateRequest request{.before = "我和", .selected = " 张卫", .after = "开会", .raw = "我和张卫开会"};
    struct Case {
        const char* name;
        std::optional<std::string> respoken;
        tm::HintWords hints;
        const char* message;
        bool respoken_flag;
    };
    // A section is left out when it would be empty. The ideographic space U+3000 counts as blank,
    // so that re-speak gives no section and no flag, while "  弓长张  " is trimmed and kept. Each
    // alias makes its own pair, so 张伟 with two aliases gives two. A term without aliases adds no
    // pair.
    const Case cases[] = {
        {"nothing but the text", std::nullopt, {}, "全文：我和<sel> 张卫</sel>开会\n\n原始识别：我和张卫开会\n", false},
        {"blank re-speak", " \u3000 ", {}, "全文：我和<sel> 张卫</sel>开会\n\n原始识别：我和张卫开会\n", false},
        {"every section", "  弓长张  ",
         {.words = {"张伟", "Kafka"}, .terms = {{"张伟", {"张卫", "章伟"}}, {"Kafka", {"卡夫卡"}}}},
         "全文：我和<sel> 张卫</sel>开会\n\n原始识别：我和张卫开会\n"
         "\n用户词库：张伟、Kafka\n"
         "\n用户以前改过的错（错→对）：张卫→张伟；章伟→张伟；卡夫卡→Kafka\n"
         "\n重说：弓长张\n",
         true},
        {"terms without aliases", std::nullopt, {.words = {"张伟"}, .terms = {{"张伟", {}}}},
         "全文：我和<sel> 张卫</sel>开会\n\n原始识别：我和张卫开会\n\n用户词库：张伟\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ct::CandidateRequest with = request;
        with.respoken = c.respoken;
        const ct::CandidateMessage message = ct::candidate_message(with, c.hints);
        EXPECT_EQ(message.text, c.message);
        EXPECT_EQ(message.respoken, c.respoken_flag);
    }
}

TEST(CandidateMessage, AtMost60LearnedPairs) {
    tm::HintWords hints;
    for (int t = 0; t < 2; ++t) {
        tm::ApprovedTerm term{"T" + std::to_string(t), {}};
        // Two terms with 35 aliases make 70 pairs, 10 over the limit. The first term uses up 35
        // places and leaves 25 for the second, so the last pair kept is a1_24.
        for (int a = 0; a < 35; ++a) term.aliases.push_back("a" + std::to_string(t) + "_" + std::to_string(a));
        hints.terms.push_back(term);
    }
    const std::string text = ct::candidate_message({.before = "", .selected = "x", .after = "", .raw = ""}, hints).text;
    const std::string section = "用户以前改过的错（错→对）：";
    const std::size_t start = text.find(section);
    ASSERT_NE(start, std::string::npos);
    // Nothing was re-spoken, so the pairs are the last section; the final -1 cuts its closing line
    // break.
    const std::string pairs = text.substr(start + section.size(), text.size() - start - section.size() - 1);
    std::size_t separators = 0;
    for (std::size_t at = 0; (at = pairs.find("；", at)) != std::string::npos; at += 1) ++separators;
    // 60 pairs have 59 separators between them.
    EXPECT_EQ(separators, 59u);
    EXPECT_TRUE(pairs.starts_with("a0_0→T0；")) << pairs;
    EXPECT_TRUE(pairs.ends_with("；a1_24→T1")) << pairs;
}

TEST(ParseCandidates, Table) {
    struct Case {
        const char* answer;
        const char* selected;
        Words candidates;
    };
    // A JSON array is found even inside prose and a code fence. Without an array of strings the
    // answer is read line by line, minus list marks and quotes. Mark removal also takes digits
    // that follow: "1. 3M公司" leaves "M公司", "* 365" leaves nothing, and the quote in "2、\"3M\""
    // protects its 3. The selection and repeats are dropped and six entries kept, so "g" is lost.
    // An empty entry stays unless the selection is empty too.
    const Case cases[] = {
        {"好的，候选如下：\n```json\n[\"张伟\", \"章伟\"]\n```\n希望有帮助。", "张卫", {"张伟", "章伟"}},
        {"1. 张伟\n2. “章伟”\n- 张薇", "张卫", {"张伟", "章伟", "张薇"}},
        {"1. 3M公司\r\n2、\"3M\"\r\n* 365", "x", {"M公司", "3M"}},
        {"[\"a\",\"张卫\",\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\"]", "张卫", {"a", "b", "c", "d", "e", "f"}},
        {"[\"\"]", "张卫", {""}},
        {"[\"\"]", "", {}},
        {"[1, 2]\n张伟", "x", {"[1, 2]", "张伟"}},
        {"] 张伟 [", "x", {"] 张伟 ["}},
        {"  \n\n ", "x", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ct::parse_candidates(c.answer, c.selected), c.candidates) << c.answer;
}

TEST(CandidatesFromAnswer, ErrorsAndTheRankedListWithoutTheSelection) {
    test_support::MemoryHome home;
    // The approved term links the alias 张卫, which is the selection below, to 张伟. That is how a
    // word missing from the model's answer can enter the list.
    home.seed({test_support::term_item("张伟", "approved", {"张卫"})});
    using Response = llm::provider::LlmResponse;
    struct Case {
        const char* name;
        // Failure has three levels: no value means the time ran out, an error comes from the
        // client, and a response may itself report failure, with or without a text.
        std::optional<tm::ModelOutcome> answer;
        bool respoken;
        std::string result;  // the list joined by "|", or "error: …"
    };
    // In "ranked" the learned 张伟 leads, then Kafka, which is among the hint words passed in, then
    // 章伟; the selection 张卫 is removed. After a re-speak the model's order stands and the learned
    // word is not added.
    const Case cases[] = {
        {"no answer in time", std::nullopt, false, "error: 候选生成超时"},
        {"client error", tm::ModelOutcome(utils::fail("请求失败: refused")), false, "error: 请求失败: refused"},
        {"failed without text", tm::ModelOutcome(Response{false, "", std::nullopt, std::nullopt}), false,
         "error: 候选生成失败"},
        {"failed with text", tm::ModelOutcome(Response{false, "", "LLM 返回空结果", std::nullopt}), false,
         "error: LLM 返回空结果"},
        {"ranked", tm::ModelOutcome(Response{true, R"(["章伟","张卫","Kafka"])", std::nullopt, std::nullopt}), false,
         "张伟|Kafka|章伟"},
        {"re-speak first", tm::ModelOutcome(Response{true, R"(["章伟","Kafka"])", std::nullopt, std::nullopt}), true,
         "章伟|Kafka"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto listed = ct::candidates_from_answer(c.answer, "张卫", c.respoken, {"Kafka"});
        std::string result;
        if (!listed) {
            result = "error: " + listed.error();
        } else {
            for (const std::string& candidate : *listed) result += (result.empty() ? "" : "|") + candidate;
        }
        EXPECT_EQ(result, c.result);
    }
}

}  // namespace
