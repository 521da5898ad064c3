// Legacy whisper weight files (".bin") for tests: the same shape and weights
// as the GGUF whisper fixture, re-written in the legacy layout, with the
// offsets of every section so that tests can cut or damage them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/whisper_fixture.h"

namespace test_support {

struct WhisperBinTensor {
    std::string name;  // legacy name
    int32_t type = 0;
    std::vector<int32_t> ne;
    std::vector<uint8_t> data;
};

// A legacy file in parts, written in this order.
struct WhisperBinParts {
    int32_t hparams[11] = {};  // n_vocab .. weight_type
    int32_t mel_rows = 0, mel_cols = 0;
    std::vector<float> mel;
    std::vector<std::string> vocab;
    std::vector<WhisperBinTensor> tensors;
};

// Where each section of the written bytes begins.
struct WhisperBinLayout {
    size_t hparams = 0, mel_dims = 0, mel = 0, vocab = 0, tensors = 0;
    std::vector<size_t> tensor_starts;  // one per record, then the file size
};

// The parts of the GGUF file `write_whisper_model(shape, seed)` writes (its
// tensors read back, renamed; the text pieces as raw bytes). The shape
// needs a v1 or v3 layout, 80 or 128 mels and FFN widths of 4 x d_model.
WhisperBinParts whisper_bin_parts(const WhisperShape& shape, uint32_t seed = 5);
std::vector<uint8_t> whisper_bin_bytes(const WhisperBinParts& parts, WhisperBinLayout* layout = nullptr);

}  // namespace test_support
