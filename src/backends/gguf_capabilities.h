// What a GGUF speech-model file can do, read from its head without loading it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace backends::gguf_capabilities {

// Absent values mean the probe does not know.
struct GgufCapabilities {
    std::optional<std::string> architecture;  // lower-case family name when recognised
    std::optional<std::vector<std::string>> languages;
    std::optional<bool> supports_streaming;
    std::optional<bool> supports_translation;
    std::optional<bool> supports_lang_detect;

    // The family's name for people; "Unknown" without an architecture.
    std::string display_name() const;

    // Fixed family records (the file-name rows of those families).
    static GgufCapabilities sensevoice();
    static GgufCapabilities canary();
    static GgufCapabilities cohere();
    static GgufCapabilities gigaam();
    static GgufCapabilities whisper();
    static GgufCapabilities nemotron();
    static GgufCapabilities moonshine();

    bool operator==(const GgufCapabilities&) const = default;
};

// Reads only the head of the file (never its tensors); never fails. When the
// head cannot be read it logs a warning and guesses from the file name.
GgufCapabilities probe_gguf_capabilities(const std::filesystem::path& path);

// Per-architecture defaults; the name is compared exactly.
std::optional<std::vector<std::string>> get_default_languages(const std::string& architecture);
std::optional<bool> get_default_streaming(const std::string& architecture);
std::optional<bool> get_default_lang_detect(const std::string& architecture);
std::optional<bool> get_default_translation(const std::string& architecture);

}  // namespace backends::gguf_capabilities
