/*
 * Builds the user message for a correction request and turns the model's reply into a short list
 * of replacements. candidate_message writes the sections that the system prompt refers to. On the
 * way back, candidates_from_answer sorts out the failures, has parse_candidates read the reply,
 * and ranks the result against the user's words.
 */
#include "candidates/candidates.h"

#include <algorithm>
#include <array>
#include <span>

#include "utils/text.h"

namespace commands::tiloma {

// The section names and the <sel> marks match what candidate_message writes, and the limit of six
// matches kMaxCandidates, so they must change together.
const std::string_view kCandidatePrompt = R"prompt(你是语音输入法的改错助手。用户口述了一段中文，识别后由 AI 润色过。用户在其中选中了一段（用 <sel></sel> 标出），认为这段写错了。

你的任务：给出这段选中文字最可能的正确写法，作为替换候选。

判断依据：
1. 同音字、近音字、声调相近的词，这是语音识别最常见的错误。
2. 人名、公司名、产品名、专业术语。用户词库里的词优先。
3. 上下文语义。
4. "原始识别"是润色前的文字。如果润色改错了，原始识别里对应的说法可能才是对的。
5. 如果给了"重说"，那是用户对着选中部分重新说的话，识别结果可能有三种情况：
   a. 直接就是正确的词，可能仍有同音错字，需要结合上下文校正；
   b. 在描述字形或组词，比如"弓长张""耳东陈""草字头的芊""立早章""成功的成"，要据此推出正确的字，再替换回原词里对应的位置；
   c. 是修改指令，比如"删掉""去掉这个"（返回空字符串 ""）、"改成英文"、"加个逗号"等，按指令给出改后的文字。
   有重说时，第一个候选必须是对重说的最佳解读。

要求：
- 候选是用来直接替换 <sel></sel> 里那段文字的，长度和范围跟选中部分对应，不要带上下文。
- 不要输出和选中文字一模一样的候选。
- 用户选中它就说明用户认为它错了。即使你觉得原文没问题，也必须给出至少 3 个最接近的其他写法（同音词、近音词、近义词、英文或中文写法互换等）。重说是修改指令时例外。
- 最多 6 个，按可能性从高到低排。
- 只输出一个 JSON 字符串数组，不要任何解释。例如：["张伟","章伟","张薇"])prompt";

namespace {

// Drops one of the marks from the front (or the back) of text; false when
// none is there.
bool drop_mark(std::string_view& text, std::span<const std::string_view> marks, bool at_front) {
    // At most one mark goes per call; callers repeat until the result is false. That ends because
    // no mark in the tables is empty and each removal shortens the text.
    for (std::string_view mark : marks) {
        if (at_front ? text.starts_with(mark) : text.ends_with(mark)) {
            at_front ? text.remove_prefix(mark.size()) : text.remove_suffix(mark.size());
            return true;
        }
    }
    return false;
}

// Marks are strings rather than characters because "、" takes several bytes in UTF-8.
constexpr std::array<std::string_view, 15> kNumbering = {"0", "1", "2", "3", "4", "5", "6", "7",
                                                         "8", "9", ".", "、", "-", "*", " "};
constexpr std::array<std::string_view, 3> kQuotes = {"\"", "“", "”"};

std::vector<std::string> candidate_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a newline; the rest then becomes empty and the loop ends.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        line = utils::trim_whitespace(line);
        while (drop_mark(line, kNumbering, true)) {
        }
        while (drop_mark(line, kQuotes, true)) {
        }
        while (drop_mark(line, kQuotes, false)) {
        }
        if (!line.empty()) lines.emplace_back(line);
    }
    return lines;
}

}  // namespace

CandidateMessage candidate_message(const CandidateRequest& request, const commands::tiloma_memory::HintWords& hints) {
    CandidateMessage message;
    std::string& text = message.text;
    text = "全文：" + request.before + "<sel>" + request.selected + "</sel>" + request.after + "\n\n原始识别：" +
           request.raw + "\n";
    if (!hints.words.empty()) text += "\n用户词库：" + utils::join(hints.words, "、") + "\n";
    std::vector<std::string> pairs;
    for (const auto& term : hints.terms) {
        for (const std::string& alias : term.aliases) {
            // Leaves only the inner loop, but the count stays at the limit, so later terms add
            // nothing either.
            if (pairs.size() == kMaxCorrectionPairs) break;
            // The wrong form comes first: alias 章伟 of the term 张伟 gives 章伟→张伟.
            pairs.push_back(alias + "→" + term.text);
        }
    }
    if (!pairs.empty()) text += "\n用户以前改过的错（错→对）：" + utils::join(pairs, "；") + "\n";
    if (request.respoken) {
        // A re-speak of nothing but whitespace counts as none: no section is added and the flag
        // stays false.
        const std::string_view respoken = utils::trim_whitespace(*request.respoken);
        if (!respoken.empty()) {
            text += "\n重说：" + std::string(respoken) + "\n";
            message.respoken = true;
        }
    }
    return message;
}

std::vector<std::string> parse_candidates(std::string_view answer, std::string_view selected) {
    const std::string_view trimmed = utils::trim_whitespace(answer);
    std::optional<std::vector<std::string>> listed;
    // Taking the outermost brackets skips any prose or code fence around the array.
    const std::size_t open = trimmed.find('[');
    const std::size_t close = trimmed.rfind(']');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
        // A slice that is not an array of strings falls back to reading lines. An empty array does
        // parse, so it gives no candidates instead of falling back.
        auto read = json::from_text<std::vector<std::string>>(trimmed.substr(open, close - open + 1));
        if (read) listed = std::move(*read);
    }
    std::vector<std::string> raw = listed ? std::move(*listed) : candidate_lines(trimmed);

    std::vector<std::string> kept;
    for (std::string& candidate : raw) {
        if (kept.size() == kMaxCandidates) break;
        // An empty string from the array is kept when the selection is not empty: the prompt uses
        // it to mean deletion. Skipped entries do not count towards the limit.
        if (candidate == selected || std::find(kept.begin(), kept.end(), candidate) != kept.end()) continue;
        kept.push_back(std::move(candidate));
    }
    return kept;
}

utils::Result<std::vector<std::string>> candidates_from_answer(std::optional<commands::tiloma_memory::ModelOutcome> answer,
                                                               std::string_view selected, bool respoken,
                                                               const std::vector<std::string>& words) {
    // Three layers are unwrapped in turn: no outcome at all, an outcome holding an error, and a
    // response that reports failure itself.
    if (!answer) return utils::fail(std::string(kCandidatesTimedOut));
    if (!*answer) return std::move(*answer).take_error();
    const ::llm::provider::LlmResponse& response = **answer;
    if (!response.success) return utils::fail(response.error.value_or(std::string(kCandidatesFailed)));
    std::vector<std::string> candidates =
        commands::tiloma_memory::rank_with_lexicon(parse_candidates(response.text, selected), selected, respoken, words);
    // The ranking also works from the selection and the word list, so the selection is removed
    // again from whatever it returns.
    std::erase(candidates, selected);
    return candidates;
}

}  // namespace commands::tiloma
