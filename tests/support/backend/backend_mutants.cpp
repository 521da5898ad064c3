/*
 * Supplies mutation targets for WAV files, config.json and GGUF heads, each joining a valid base,
 * a function that damages it and a check. The damaging function takes the bytes and a seed and
 * also describes what it changed, so that a failure can be understood. The check feeds the bytes
 * to the real readers and returns an empty string, or a sentence naming the broken rule. Refusing
 * the input is an accepted outcome as long as the reader gives a reason. Checks that need files
 * write them below fresh_folder, and the one for config.json also changes process-wide state.
 */
#include "support/backend/backend_mutants.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>

#include "audio/streaming_decoder.h"
#include "audio/wav_reader.h"
#include "backends/gguf_capabilities.h"
#include "backends/gguf_meta.h"
#include "config/app_config.h"
#include "config/settings.h"
#include "json/codec.h"
#include "support/engine_mutants.h"
#include "support/gguf_writer.h"
#include "support/mutator.h"
#include "support/wav_writer.h"

namespace fs = std::filesystem;

namespace test_support {

namespace {

// Each check works in a folder of its own, so checks of one child never see
// each other's files; in memory when the machine has a tmpfs there (the
// settings writes flush every file to disk).
fs::path fresh_folder(const std::string& what) {
    // The counter separates calls within a process. The process id in the folder name separates
    // forked children, which may inherit a root that was already chosen by their parent.
    static unsigned counter = 0;
    static const fs::path root = [] {
        std::error_code error;
        const fs::path shm = fs::path("/dev/shm") / ("tiloma-mutants-" + std::to_string(getpid()));
        // create_directories also returns false when the folder already exists, so a root left by
        // an earlier process with the same id is not reused and temp_dir takes its place.
        if (!fs::is_directory("/dev/shm", error) || !fs::create_directories(shm, error)) return fs::path(temp_dir());
        // The exit handler cannot capture, so the path must be static. It is constructed before
        // the handler is registered and is therefore destroyed after the handler has run.
        static const fs::path made = shm;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(made, ignored);
        });
        return shm;
    }();
    const fs::path folder = root / (what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder, ignored);
    return folder;
}

void quiet_logs() { spdlog::set_level(spdlog::level::off); }

std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// No value means that there is no regular file, which check_config must tell apart from a file
// that is empty.
std::optional<std::string> read_text(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    return text_of(read_bytes(path.string()));
}

// ---- WAV ----

std::vector<uint8_t> wav_base() {
    // 24-bit stereo in an extensible format chunk, with a chunk before the
    // data: every branch of the chunk walk and the format reader.
    WavSpec spec;
    // 0xFFFE marks the extensible format, where the real coding stands in the sub-format; 1 is PCM
    // there.
    spec.format = 0xFFFE;
    spec.channels = 2;
    spec.rate = 22050;
    spec.bits = 24;
    spec.sub_format = 1;
    std::vector<uint8_t> data;
    // A tenth of a second: 2205 frames of 2 channels with 3 bytes each make 13230 data bytes.
    for (int i = 0; i < 2205; ++i) {
        const auto value = static_cast<int32_t>(3000000.0 * std::sin(2.0 * 3.14159265 * 440.0 * i / 22050.0));
        for (int channel = 0; channel < 2; ++channel) {
            // WAV samples are little-endian, so the low byte goes first. The peak of 3000000 fits
            // into 24 signed bits, which end at 8388607, so dropping the top byte loses nothing.
            data.push_back(uint8_t(value));
            data.push_back(uint8_t(value >> 8));
            data.push_back(uint8_t(value >> 16));
        }
    }
    // A list body of 16 bytes: the type INFO, then an ISFT entry whose little-endian length 4
    // covers "test".
    const std::vector<uint8_t> list = {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 4, 0, 0, 0, 't', 'e', 's', 't'};
    return wav_bytes(spec, data, {{"LIST", list}});
}

std::vector<uint8_t> wav_mutant(const std::vector<uint8_t>& base, uint64_t seed, std::string& mutation) {
    std::vector<uint8_t> bytes = base;
    Mutator mutator(seed);
    // The offsets are taken from the base and fit the copy only because nothing has been changed
    // yet.
    const std::vector<IntField> fields = wav_int_fields(base);
    // Every fourth seed rewrites one integer field, with seed / 4 as its index: seeds 0, 4 and 8
    // pass 0, 1 and 2, so consecutive seeds walk through the fields instead of choosing at random.
    if (seed % 4 == 0) {
        mutator.rewrite_field_by_index(bytes, fields, seed / 4);
    } else {
        if (seed % 8 != 1) mutator.set_region(0, 80);  // the headers, where bytes decide sizes
        mutator.mutate(bytes, fields);
    }
    mutation = mutator.describe();
    return bytes;
}

// Runs the same bytes through both WAV readers, first from memory in one go, then from a file in
// pieces. Both must stay below a sample limit derived from the input size, so that a forged length
// in a header cannot blow up the output.
std::string check_wav(const std::vector<uint8_t>& bytes) {
    quiet_logs();
    // At the lowest accepted rate (1 kHz) one 8-bit sample becomes 16.
    const size_t most = 16 * bytes.size() + 16;
    const auto read = commands::transcribe::decode_wav_bytes(bytes);
    if (!read && read.error().empty()) return "the WAV reader refused it without a text";
    if (read && read->size() > most) {
        return "the WAV reader gave " + std::to_string(read->size()) + " samples for " +
               std::to_string(bytes.size()) + " bytes";
    }

    const fs::path path = fresh_folder("wav-mutant") / "mutant.wav";
    write_bytes(path.string(), bytes);
    auto decoder = audio::streaming_decoder::StreamingDecoder::create(path.string());
    if (!decoder) return decoder.error().empty() ? "the piece decoder refused it without a text" : "";
    size_t total = 0;
    // Three results are possible for each call: an error, which ends the check, an empty optional
    // at the end of the data, or a piece. The limit is tested inside the loop so that a decoder
    // that keeps producing samples is stopped early.
    for (;;) {
        auto piece = decoder->next_chunk(30.0f);
        if (!piece) return piece.error().empty() ? "a piece failed without a text" : "";
        if (!piece->has_value()) break;
        total += (*piece)->size();
        if (total > most) {
            return "the piece decoder gave over " + std::to_string(total) + " samples for " +
                   std::to_string(bytes.size()) + " bytes";
        }
    }
    std::error_code ignored;
    fs::remove_all(path.parent_path(), ignored);
    return {};
}

// ---- config.json ----

// A settings file of the current version that reaches most readers: models,
// providers, profiles, the dictionary, maps and a legacy scene model id.
const char* const k_config_base = R"({
  "configVersion": 3,
  "globalModelConfig": {
    "asrModel": {"modelId": "sensevoice-small", "quantization": "Q8_0"},
    "llm": {"providerId": "openai", "model": "gpt-4o-mini", "maxTokens": 1024, "temperature": 0.7, "enabled": true}
  },
  "models": [
    {"id": "sensevoice-small", "name": "SenseVoice", "backend": "tonvera", "size": "230 MB", "downloaded": true,
     "path": "/models/sensevoice-small-Q8_0.gguf", "languages": ["zh", "en"], "description": "d",
     "supportsAutoDetect": true, "defaultLanguage": "auto"}
  ],
  "modelLanguagePrefs": {"sensevoice-small": "zh"},
  "modelQuantPrefs": {"sensevoice-small": "Q8_0"},
  "scenes": [
    {"id": "1", "name": "轻度润色", "shortcut": "RightAlt", "model": {"modelId": ""},
     "modelId": "whisper-large-v3-turbo-Q8_0", "enabled": true, "loadStrategy": {"type": "Always"},
     "autoType": true, "promptType": ""},
    {"id": "2", "name": "翻译", "shortcut": "RightCtrl+KeyT", "model": {"modelId": "m", "quantization": "F16"},
     "enabled": false, "loadStrategy": {"type": "Lazy", "idle_timeout": {"idle_timeout": 300}},
     "autoType": false, "promptType": "translate", "customPrompt": "Translate: {text}"}
  ],
  "llmProviders": {
    "openai": {"metaId": "openai", "enabled": true, "baseUrl": "https://llm.example/v1", "apiKey": "sk-test",
               "defaultModel": "gpt-4o-mini", "contextLimit": 8192, "maxTokens": 2048}
  },
  "llmProfiles": [
    {"id": "p1", "sceneId": "1", "enabled": true, "providerId": "openai", "model": "gpt-4o-mini",
     "userPromptType": "professionalPolish", "maxTokens": 512, "temperature": 0.3}
  ],
  "autoStart": false,
  "minimizeToTrayOnStartup": true,
  "maxHistoryRecords": 100,
  "maxRecordingDuration": 180,
  "logLevel": "warn",
  "userDictionary": {"enabled": true, "entries": [{"word": "Kafka", "aliases": ["卡夫卡", "kafka"]}],
                     "threshold": 0.13, "rawText": "Kafka"},
  "segmentTranscribe": true,
  "previewHeight": "medium",
  "customAsrModelDirs": ["/data/models"],
  "asrIdleTimeoutSeconds": 300,
  "outputScript": "zh-TW"
}
)";

// A half-open byte range [begin, end) in the text it was cut from; it is no longer valid once that
// text changes.
struct JsonToken {
    enum Kind { string, number, literal, punctuation };
    size_t begin = 0;
    size_t end = 0;
    Kind kind = punctuation;
};

// Splits text into pieces to mutate without judging whether it is valid JSON, because from the
// second round on the input may already be damaged. White space is dropped.
std::vector<JsonToken> json_tokens(const std::string& text) {
    std::vector<JsonToken> tokens;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '"') {
            size_t j = i + 1;
            while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            tokens.push_back({i, std::min(j + 1, text.size()), JsonToken::string});
            i = j + 1;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            size_t j = i + 1;
            while (j < text.size() && std::strchr("0123456789.eE+-", text[j]) != nullptr) ++j;
            tokens.push_back({i, j, JsonToken::number});
            i = j;
        } else if (c >= 'a' && c <= 'z') {
            size_t j = i + 1;
            while (j < text.size() && text[j] >= 'a' && text[j] <= 'z') ++j;
            tokens.push_back({i, j, JsonToken::literal});
            i = j;
        } else {
            // Whatever fits no other kind, such as capital letters outside strings or stray bytes,
            // becomes a token of one byte, so the loop always moves forward.
            tokens.push_back({i, i + 1, JsonToken::punctuation});
            ++i;
        }
    }
    return tokens;
}

// Values on both sides of the 8, 16, 32 and 64 bit limits, doubles near or beyond their range
// (1e400 overflows, 1e-320 is subnormal), and a negative zero.
const char* const k_numbers[] = {
    "0", "-1", "1", "2", "3", "255", "256", "65535", "65536", "4294967295", "4294967296", "9223372036854775807",
    "9223372036854775808", "18446744073709551615", "18446744073709551616", "-9223372036854775809", "1e308",
    "-1e308", "1e400", "1e-320", "0.5", "-0", "0.0", "123456789012345678901234567890",
};

// The results carry their own quotes because they replace a whole token, quotes included. Among
// them are an escaped NUL, half of a surrogate pair, a text longer than 65535 bytes and bytes that
// are not UTF-8.
std::string interesting_string(uint64_t pick) {
    switch (pick % 9) {
        case 0: return "\"\"";
        case 1: return "\"\\u0000\"";
        case 2: return "\"\\ud800\"";
        case 3: return "\"" + std::string(70000, 'a') + "\"";
        case 4: return "\"../../../etc/passwd\"";
        case 5: return "\"\xff\xfe\"";
        case 6: return "\"%s%n{}{{\"";
        case 7: return "\"Lazy\"";
        default: return "\"\\\"\"";
    }
}

// Valid JSON of various types, used to put a value where the reader expects another type.
const char* const k_values[] = {"null", "true", "false", "[]", "{}", "\"x\"", "0", "-1", "[null]", "{\"\": 0}"};

}  // namespace

// Applies one to three changes, most of them aimed at JSON tokens so that the result often gets
// past the parser and reaches the code that interprets settings. Each change is added to mutation.
std::vector<uint8_t> json_mutant(const std::vector<uint8_t>& bytes, uint64_t seed, std::string& mutation) {
    std::string text = text_of(bytes);
    // Multiplying by an odd number is one-to-one modulo 2^64, so different seeds start the
    // generator differently.
    std::mt19937_64 random(seed * 0x9E3779B97F4A7C15ull + 1);
    const int rounds = 1 + static_cast<int>(random() % 3);
    for (int round = 0; round < rounds; ++round) {
        // Cut anew in each round, because the previous change moved the offsets.
        const std::vector<JsonToken> tokens = json_tokens(text);
        // With any_value set, strings, numbers and literals all qualify and kind no longer narrows
        // the choice. The pointer refers into tokens and lasts for this round only; null means
        // that nothing matched.
        auto pick_of = [&](JsonToken::Kind kind, bool any_value) -> const JsonToken* {
            std::vector<const JsonToken*> matching;
            for (const JsonToken& t : tokens) {
                if (t.kind == kind || (any_value && t.kind != JsonToken::punctuation)) matching.push_back(&t);
            }
            return matching.empty() ? nullptr : matching[random() % matching.size()];
        };
        auto replace = [&](const JsonToken& t, const std::string& with, const char* what) {
            // The description quotes the old text and so has to be built before the replacement.
            mutation += std::string(what) + " at " + std::to_string(t.begin) + ": `" + text.substr(t.begin, 40) +
                        "` -> `" + with.substr(0, 40) + "`; ";
            text.replace(t.begin, t.end - t.begin, with);
        };
        // An operation that finds no token falls through to the last branch: 0 on a text without
        // numbers damages raw bytes, just as 7 does. Operation 6 instead leaves the text alone
        // when the version is not found.
        const uint64_t op = random() % 8;
        const JsonToken* t = nullptr;
        if (op == 0 && (t = pick_of(JsonToken::number, false))) {
            replace(*t, k_numbers[random() % std::size(k_numbers)], "number");
        } else if (op == 1 && (t = pick_of(JsonToken::string, false))) {
            replace(*t, interesting_string(random()), "string");
        } else if (op == 2 && (t = pick_of(JsonToken::string, true))) {
            replace(*t, k_values[random() % std::size(k_values)], "value");
        } else if (op == 3 && !tokens.empty()) {
            replace(tokens[random() % tokens.size()], "", "deleted");
        } else if (op == 4 && !tokens.empty()) {
            const JsonToken& first = tokens[random() % tokens.size()];
            // Takes 1 to 120 bytes, cut off at the end of the text, without regard to token
            // borders. The copy can thus duplicate a key or leave a value half repeated.
            const size_t length = std::min<size_t>(text.size() - first.begin, 1 + random() % 120);
            const std::string copy = text.substr(first.begin, length);
            mutation += "repeated " + std::to_string(length) + " bytes at " + std::to_string(first.begin) + "; ";
            text.insert(first.begin, copy);
        } else if (op == 5 && (t = pick_of(JsonToken::string, true))) {
            // Between 100 and 20099 balanced brackets, to see whether a reader that recurses
            // limits its depth.
            const size_t depth = 100 + random() % 20000;
            replace(*t, std::string(depth, '[') + std::string(depth, ']'), "nested");
        } else if (op == 6) {
            const std::string versions[] = {"2", "4", "null", "\"3\"", "-3", "3.0"};
            // The search text is 18 bytes long, the same number that is replaced below, and
            // depends on the exact spacing in k_config_base.
            const size_t at = text.find("\"configVersion\": 3");
            if (at != std::string::npos) {
                const std::string with = "\"configVersion\": " + versions[random() % std::size(versions)];
                mutation += "version -> " + with + "; ";
                text.replace(at, 18, with);
            }
        } else {
            std::vector<uint8_t> raw = bytes_of(text);
            // Mixing in the round gives each round of one seed its own byte damage.
            Mutator damage(seed * 31 + static_cast<uint64_t>(round));
            damage.mutate(raw);
            text = text_of(raw);
            mutation += "bytes: " + damage.describe() + "; ";
        }
    }
    return bytes_of(text);
}

namespace {

// Holds load_config to one promise: the user's settings are never lost silently. After a load, the
// original bytes must be in config.json or in the backup, or else config.json must hold exactly
// the settings that were returned. A refused load must leave config.json as it was.
std::string check_config(const std::vector<uint8_t>& bytes) {
    quiet_logs();
    const fs::path home = fresh_folder("config-mutant");
    // Points the environment at the fresh folder before the path is asked for. XDG_CONFIG_HOME is
    // removed because by convention it takes precedence over HOME. Both changes affect the whole
    // process.
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    const auto file = config::config_path();
    if (!file) return "no settings path: " + file.error();
    const fs::path backup = config::backup_path(*file);
    const std::string original = text_of(bytes);
    std::string reason;
    // Each pass starts from the same state, since a load may rewrite the files or set the flags:
    // the folder is emptied, the bytes are written again and the flags are set. Only
    // VERSION_CHECKED differs between the passes.
    for (const bool first_load : {true, false}) {
        const char* which = first_load ? "first load: " : "later load: ";
        std::error_code ignored;
        fs::remove_all(file->parent_path(), ignored);
        fs::create_directories(file->parent_path(), ignored);
        write_bytes(file->string(), bytes);
        config::VERSION_CHECKED = !first_load;
        config::CONFIG_RESET_OCCURRED = false;
        config::RESET_NOT_WRITTEN = false;

        const auto loaded = config::load_config();
        const std::optional<std::string> after = read_text(*file);
        const std::optional<std::string> saved = read_text(backup);
        if (!loaded) {
            if (loaded.error().empty()) return which + std::string("refused without a text");
            if (after != original) return which + std::string("refused, and config.json was changed");
            continue;
        }
        // A missing file compares unequal to the original, so it never counts as kept.
        const bool kept = after == original || saved == original;
        if (!kept) {
            // The original is in neither place, so config.json is parsed again and compared with
            // the result of the load; a missing file is turned into an error to share the same
            // test.
            const auto stored = after ? json::from_text<config::AppConfig>(*after)
                                      : utils::Result<config::AppConfig>(utils::fail("config.json is gone"));
            if (!stored || *stored != loaded->config) {
                return which + std::string("the user's settings were lost: config.json holds neither them, ") +
                       "nor what was returned, and no backup has them";
            }
        }
        // Whatever was accepted must survive being written and read again unchanged, or the next
        // save would alter the user's settings.
        const std::string written = json::to_pretty(loaded->config);
        const auto again = json::from_text<config::AppConfig>(written);
        if (!again) return which + std::string("the returned settings do not read back: ") + again.error();
        if (*again != loaded->config) return which + std::string("the returned settings read back changed");
    }
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return reason;
}

// ---- GGUF heads ----

std::string check_gguf_head(const std::vector<uint8_t>& bytes) {
    quiet_logs();
    // Both a parsed head and an error are fine here; an error only has to explain itself.
    const auto parsed = backends::gguf_meta::parse_head(std::span<const uint8_t>(bytes.data(), bytes.size()));
    if (const auto* error = std::get_if<backends::gguf_meta::GgufError>(&parsed)) {
        if (backends::gguf_meta::display(*error).empty()) return "a head error without a text";
    }
    const fs::path path = fresh_folder("gguf-head-mutant") / "model-Q8_0.gguf";
    write_bytes(path.string(), bytes);
    // Runs whether or not the head could be parsed, as the probe has to name the model even for a
    // broken file.
    const backends::gguf_capabilities::GgufCapabilities caps =
        backends::gguf_capabilities::probe_gguf_capabilities(path);
    if (caps.display_name().empty()) return "the probe gave no display name";
    std::error_code ignored;
    fs::remove_all(path.parent_path(), ignored);
    return {};
}

}  // namespace

// Lists the integers of a WAV file by offset and width, so that the mutator can change sizes, tags
// and values directly. Sizes are marked as lengths, the two format tags as types and the rest as
// plain values. Input below 12 bytes, the length of the RIFF header, gives an empty list.
std::vector<IntField> wav_int_fields(const std::vector<uint8_t>& bytes) {
    std::vector<IntField> fields;
    // Reads little-endian and checks no bounds itself; the loop condition guarantees the 8 bytes
    // of a chunk header before it is called.
    auto u32 = [&](size_t at) {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    };
    if (bytes.size() < 12) return fields;
    fields.push_back({"RIFF size", 4, 4, IntField::length});
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             bytes.begin() + static_cast<std::ptrdiff_t>(at + 4));
        const uint32_t size = u32(at + 4);
        fields.push_back({id + " size", at + 4, 4, IntField::length});
        // The 16 basic bytes must really be present, not just announced. The extensible part needs
        // both a declared size of at least 40 and that many bytes in the file, so no listed field
        // of the format chunk lies past the end.
        if (id == "fmt " && at + 8 + 16 <= bytes.size()) {
            const size_t body = at + 8;
            fields.push_back({"format tag", body, 2, IntField::kv_type});
            fields.push_back({"channels", body + 2, 2, IntField::kv_value});
            fields.push_back({"sample rate", body + 4, 4, IntField::kv_value});
            fields.push_back({"byte rate", body + 8, 4, IntField::kv_value});
            fields.push_back({"block align", body + 12, 2, IntField::kv_value});
            fields.push_back({"bits per sample", body + 14, 2, IntField::kv_value});
            if (size >= 40 && at + 8 + 40 <= bytes.size()) {
                fields.push_back({"extension size", body + 16, 2, IntField::length});
                fields.push_back({"valid bits", body + 18, 2, IntField::kv_value});
                fields.push_back({"channel mask", body + 20, 4, IntField::kv_value});
                fields.push_back({"sub-format tag", body + 24, 2, IntField::kv_type});
            }
        }
        at += 8 + size + (size & 1u);
    }
    return fields;
}

MutantTarget wav_target() { return {"WAV file", wav_base(), wav_mutant, check_wav}; }

MutantTarget config_target() { return {"config.json", bytes_of(k_config_base), json_mutant, check_config}; }

MutantTarget gguf_head_target() { return {"GGUF head", sensevoice_mutation_base(), sensevoice_mutant, check_gguf_head}; }

}  // namespace test_support
