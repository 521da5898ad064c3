// Writes the pieces of an end-to-end dictation run:
//   planted_fixture model PATH      the planted sensevoice model on the voiced tones
//   planted_fixture wav PATH        its signal (planted_speech) as a 16 kHz mono 16-bit WAV
//   planted_fixture config PATH MODEL_ID QUANT [LLM_BASE_URL LLM_MODEL]
//                                   the default settings with that global speech
//                                   model, the file log at info and, when given, an
//                                   OpenAI-compatible service as the global language model
// Exits 0 once the file is written.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "json/codec.h"
#include "support/planted_speech.h"
#include "support/wav_writer.h"

namespace {

bool write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

int write_model(const std::string& path) {
    test_support::PlantedModel planted;
    test_support::plant_voiced_tones(planted);
    const std::string written = planted.write("planted-fixture.gguf");
    std::error_code error;
    std::filesystem::copy_file(written, path, std::filesystem::copy_options::overwrite_existing, error);
    std::filesystem::remove(written);
    if (error) {
        std::fprintf(stderr, "planted_fixture: %s: %s\n", path.c_str(), error.message().c_str());
        return 1;
    }
    return 0;
}

int write_wav(const std::string& path) {
    const auto bytes = test_support::wav_bytes({}, test_support::pcm16(test_support::planted_speech_pcm16()));
    return write_bytes(path, bytes) ? 0 : 1;
}

int write_config(const std::string& path, const std::vector<std::string>& args) {
    config::AppConfig settings = config::AppConfig::defaults();
    settings.global_model_config.asr_model.model_id = args[0];
    settings.global_model_config.asr_model.quantization = args[1];
    settings.log_level = "info";
    if (args.size() == 4) {
        llm::config::LlmProviderInstance instance;
        instance.meta_id = "custom";
        instance.enabled = true;
        instance.base_url = args[2];
        instance.default_model = args[3];
        settings.llm_providers.insert_or_assign("custom", instance);
        settings.global_model_config.llm.provider_id = "custom";
        settings.global_model_config.llm.model = args[3];
    }
    const std::string text = json::to_pretty(settings);
    return write_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end())) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "model") return write_model(args[1]);
    if (args.size() == 2 && args[0] == "wav") return write_wav(args[1]);
    if ((args.size() == 4 || args.size() == 6) && args[0] == "config") {
        return write_config(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    }
    std::fprintf(stderr,
                 "usage: %s model PATH | wav PATH | config PATH MODEL_ID QUANT [LLM_BASE_URL LLM_MODEL]\n", argv[0]);
    return 2;
}
