/*
 * Works out what a GGUF speech model can do, from its metadata when the head parses and from its
 * file name when it does not. A parsed head goes to from_metadata, which fills gaps from
 * k_defaults for recognised architectures; an error goes to from_file_name, which picks a
 * ready-made record by substring. The two paths do not mix: a head that parses but names no
 * architecture is not retried by file name. The tables are built during static initialisation, so
 * the functions that read them must not be called from a static initialiser in another source
 * file.
 */
#include "backends/gguf_capabilities.h"

#include <algorithm>
#include <string_view>
#include <type_traits>

#include <spdlog/spdlog.h>

#include "backends/gguf_meta.h"
#include "tonvera/text.h"
#include "utils/text.h"

namespace backends::gguf_capabilities {

namespace {
using gguf_meta::GgufMetadata;
using gguf_meta::GgufValue;
using Languages = std::vector<std::string>;

// from_metadata looks up the lower-cased header value here. The list is wider than k_defaults:
// "granite" or "medasr" counts as recognised but has no row there, so whatever its header leaves
// out stays absent.
constexpr std::string_view k_recognised[] = {
    "whisper",  "voxtral",   "voxtral_realtime",    "parakeet",   "nemotron",       "qwen3_asr", "cohere",
    "cohere_asr", "canary",  "canary_qwen",         "moonshine",  "moonshine_streaming", "sensevoice",
    "gigaam",   "granite",   "granite_speech",      "granite_nar", "granite_speech_nar", "funasr_nano", "medasr",
};

// The rows below are filled by position, so the three flags must keep this order; swapping two of
// them would still compile.
struct DefaultRow {
    std::string_view architecture;
    Languages languages;
    bool streaming;
    bool translation;
    bool lang_detect;
};

// These lists must stay above k_defaults: objects in one source file are initialised in order of
// definition, and the rows there copy them.
const Languages k_zh_en = {"zh", "en"};
const Languages k_en_zh = {"en", "zh"};
const Languages k_en = {"en"};
const Languages k_ru = {"ru"};
const Languages k_qwen3 = {"zh", "en", "ja", "ko"};
const Languages k_sensevoice = {"zh", "en", "yue", "ja", "ko"};

const DefaultRow k_defaults[] = {
    {"whisper", k_zh_en, false, true, true},
    {"voxtral", k_en_zh, true, false, true},
    {"voxtral_realtime", k_en_zh, true, false, true},
    {"parakeet", k_en, true, false, false},
    {"nemotron", k_en, true, false, true},
    {"qwen3_asr", k_qwen3, false, false, true},
    {"cohere", k_en, false, false, false},
    {"cohere_asr", k_en, false, false, false},
    {"canary", k_en, true, true, true},
    {"canary_qwen", k_en, true, true, true},
    {"moonshine", k_en, false, false, false},
    {"moonshine_streaming", k_en, false, false, false},
    {"sensevoice", k_sensevoice, false, false, true},
    {"gigaam", k_ru, true, false, false},
};

// The match is case-sensitive: "whisper" finds a row, "Whisper" does not. The pointer refers to a
// static row, so it stays valid after the call.
const DefaultRow* default_row(const std::string& architecture) {
    for (const DefaultRow& row : k_defaults) {
        if (row.architecture == architecture) return &row;
    }
    return nullptr;
}

// Fills the struct by position, so the parameters must follow the member order of
// GgufCapabilities. Every field of the result is present.
GgufCapabilities record(std::string architecture, const Languages& languages, bool streaming, bool translation,
                        bool lang_detect) {
    return {std::move(architecture), languages, streaming, translation, lang_detect};
}

// Needles must be lower case because the name is lower-cased before the search. make is a plain
// function pointer, so it takes a static member function or a lambda without captures, and it runs
// only for the row that wins.
struct FileNameRow {
    std::vector<std::string_view> needles;
    GgufCapabilities (*make)();
};

// Tested in order; the first row with a needle in the lower-cased name wins.
const FileNameRow k_file_name_rows[] = {
    {{"qwen3-asr", "qwen3_asr", "qwen3-audio"}, [] { return record("qwen3_asr", k_qwen3, false, false, true); }},
    {{"parakeet"}, [] { return record("parakeet", k_en, true, false, true); }},
    {{"voxtral"}, [] { return record("voxtral", k_en_zh, true, false, true); }},
    {{"sensevoice"}, GgufCapabilities::sensevoice},
    {{"canary"}, GgufCapabilities::canary},
    {{"moonshine"}, GgufCapabilities::moonshine},
    {{"gigaam"}, GgufCapabilities::gigaam},
    {{"cohere"}, GgufCapabilities::cohere},
    {{"nemotron"}, GgufCapabilities::nemotron},
    {{"whisper"}, GgufCapabilities::whisper},
};

struct DisplayRow {
    std::string_view architecture;
    std::string_view name;
};

const DisplayRow k_display_names[] = {
    {"canary", "Canary"},       {"gigaam", "GigaAM"},       {"cohere", "Cohere"},
    {"whisper", "Whisper"},     {"voxtral", "Voxtral"},     {"parakeet", "Parakeet"},
    {"nemotron", "Nemotron"},   {"qwen3_asr", "Qwen3-ASR"}, {"moonshine", "Moonshine"},
    {"sensevoice", "SenseVoice"},
};

// Calls itself for array elements; for parsed values that goes one level deep, since read_array
// refuses nested arrays. Strings are quoted but not escaped.
std::string show_value(const GgufValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return "\"" + v + "\"";
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, gguf_meta::GgufArray>) {
                std::string out = "[";
                for (size_t i = 0; i < v.values.size(); ++i) out += (i > 0 ? ", " : "") + show_value(v.values[i]);
                return out + "]";
            } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, int8_t>) {
                // to_string promotes the byte to int, so it is printed as a number and not as a
                // character.
                return std::to_string(v);
            } else {
                return fmt::format("{}", v);
            }
        },
        value.value);
}

std::string show(const GgufValue* value) { return value == nullptr ? "absent" : show_value(*value); }

// For a flag, "absent" also covers a key that is there but has a type get_bool does not convert,
// such as the string "true".
std::string show(std::optional<bool> flag) { return flag ? (*flag ? "true" : "false") : "absent"; }

// Tells an absent list from an empty one: absent is reported as unknown, empty as multilingual,
// and a list of two gives 预设(2种).
std::string language_summary(const std::optional<Languages>& languages) {
    if (!languages) return "未知";
    if (languages->empty()) return "预设(多语言)";
    return fmt::format("预设({}种)", languages->size());
}

bool is_recognised(const std::string& name) {
    return std::find(std::begin(k_recognised), std::end(k_recognised), name) != std::end(k_recognised);
}

// Tests presence, not truth: a whisper header that states translate as false keeps false, although
// the table row says true.
template <typename T>
std::optional<T> or_default(std::optional<T> value, std::optional<T> (*fallback)(const std::string&),
                            const std::string& architecture) {
    return value ? value : fallback(architecture);
}

// A capability key of an unsuitable type reads as absent, so it falls back in the same way as a
// missing key.
GgufCapabilities from_metadata(const GgufMetadata& metadata) {
    GgufCapabilities caps;
    const GgufValue* arch_value = metadata.find("general.architecture");
    const std::string* header_arch = arch_value != nullptr ? arch_value->as_string() : nullptr;
    const std::optional<bool> translate = metadata.get_bool("stt.capability.translate");
    const std::optional<bool> lang_detect = metadata.get_bool("stt.capability.lang_detect");
    // An empty array in the header gives a present but empty list, which keeps the architecture's
    // default list from being used.
    const std::optional<Languages> languages = metadata.get_string_array("general.languages");
    // Streaming is never taken from the head: such files are recognised in segments.
    caps.supports_streaming = false;
    const std::string lowered = header_arch != nullptr ? utils::to_lower(*header_arch) : std::string();
    if (header_arch != nullptr && is_recognised(lowered)) {
        caps.architecture = lowered;
        caps.supports_translation = or_default(translate, get_default_translation, lowered);
        caps.supports_lang_detect = or_default(lang_detect, get_default_lang_detect, lowered);
        caps.languages = or_default(languages, get_default_languages, lowered);
        return caps;
    }
    // An unrecognised name keeps its spelling from the header and gets no defaults; only what the
    // header itself states is filled in.
    if (header_arch != nullptr) caps.architecture = *header_arch;
    caps.supports_translation = translate;
    caps.supports_lang_detect = lang_detect;
    caps.languages = languages;
    return caps;
}

GgufCapabilities from_file_name(const std::filesystem::path& path) {
    const std::string raw = path.filename().native();
    const bool valid = tonvera::text::from_utf8_lossy(raw) == raw;
    // A name that is not valid UTF-8 becomes empty, so neither a needle nor the prefix below can
    // match and all fields of the result stay absent.
    const std::string name = valid ? utils::to_lower(raw) : std::string();
    for (const FileNameRow& row : k_file_name_rows) {
        const bool hit = std::any_of(row.needles.begin(), row.needles.end(),
                                     [&](std::string_view needle) { return name.find(needle) != std::string::npos; });
        if (hit) return row.make();
    }
    // Comes after the rows so that a family name beats the prefix: "ggml-moonshine.bin" is
    // moonshine, while "ggml-base.bin" ends up here as whisper.
    if (name.starts_with("ggml-")) return GgufCapabilities::whisper();
    spdlog::warn("[GGUF] 无法识别的模型文件名: {}", name);
    return {};
}
}  // namespace

std::string GgufCapabilities::display_name() const {
    if (!architecture) return "Unknown";
    for (const DisplayRow& row : k_display_names) {
        if (row.architecture == *architecture) return std::string(row.name);
    }
    // Reached by recognised names without a display row, such as "canary_qwen", and by
    // unrecognised header values.
    return *architecture;
}

// These records also serve as entries of k_file_name_rows, so a change here changes the file-name
// guess. k_defaults holds its own flags and has to be edited separately.
GgufCapabilities GgufCapabilities::sensevoice() { return record("sensevoice", k_sensevoice, false, false, true); }
GgufCapabilities GgufCapabilities::canary() { return record("canary", k_en, true, true, true); }
GgufCapabilities GgufCapabilities::cohere() { return record("cohere", k_en, false, false, false); }
GgufCapabilities GgufCapabilities::gigaam() { return record("gigaam", k_ru, true, false, false); }
GgufCapabilities GgufCapabilities::whisper() { return record("whisper", k_zh_en, false, true, true); }
GgufCapabilities GgufCapabilities::nemotron() { return record("nemotron", k_en, true, false, true); }
GgufCapabilities GgufCapabilities::moonshine() { return record("moonshine", k_en, false, false, false); }

// Absent means that the table has no row for the name. The flag getters below follow the same
// rule, so callers can tell "unknown" from false.
std::optional<Languages> get_default_languages(const std::string& architecture) {
    const DefaultRow* row = default_row(architecture);
    return row != nullptr ? std::optional<Languages>(row->languages) : std::nullopt;
}

// from_metadata does not consult this value, because it sets streaming to false itself.
std::optional<bool> get_default_streaming(const std::string& architecture) {
    const DefaultRow* row = default_row(architecture);
    return row != nullptr ? std::optional<bool>(row->streaming) : std::nullopt;
}

std::optional<bool> get_default_lang_detect(const std::string& architecture) {
    const DefaultRow* row = default_row(architecture);
    return row != nullptr ? std::optional<bool>(row->lang_detect) : std::nullopt;
}

std::optional<bool> get_default_translation(const std::string& architecture) {
    const DefaultRow* row = default_row(architecture);
    return row != nullptr ? std::optional<bool>(row->translation) : std::nullopt;
}

// A missing file takes the same route as a damaged head: read_head returns an error, and a path
// ending in "whisper.bin" still yields the whisper record.
GgufCapabilities probe_gguf_capabilities(const std::filesystem::path& path) {
    std::variant<GgufMetadata, gguf_meta::GgufError> head = gguf_meta::read_head(path);
    if (const auto* metadata = std::get_if<GgufMetadata>(&head)) {
        // The arguments are evaluated even when debug logging is off, since this is an ordinary
        // function call. The streaming flag is only logged; it does not reach the result.
        spdlog::debug(
            "[GGUF Header] {} -> architecture={}, name={}, variant={}, languages={}, streaming={}, translate={}, "
            "lang_detect={}",
            path.filename().string(), show(metadata->find("general.architecture")),
            show(metadata->find("general.name")), show(metadata->find("stt.variant")),
            show(metadata->find("general.languages")), show(metadata->get_bool("stt.capability.streaming")),
            show(metadata->get_bool("stt.capability.translate")),
            show(metadata->get_bool("stt.capability.lang_detect")));
        GgufCapabilities caps = from_metadata(*metadata);
        spdlog::debug("[GGUF] 从 header 检测到架构: {} (语言: {}), {}", caps.display_name(),
                      language_summary(caps.languages), path.string());
        return caps;
    }
    // std::get cannot throw here, because the metadata alternative was ruled out above.
    spdlog::warn("[GGUF] 无法解析 header: {} (\"{}\")", gguf_meta::display(std::get<gguf_meta::GgufError>(head)),
                 path.string());
    GgufCapabilities caps = from_file_name(path);
    spdlog::debug("[GGUF] 从文件名推断架构: {} (语言: 预设), {}", caps.display_name(), path.string());
    return caps;
}

}  // namespace backends::gguf_capabilities
