// The legacy whisper weight file (first four bytes "lmgg"): a header pass
// that checks and describes the whole file without keeping tensor data, and
// a second pass that streams the payloads into back-end tensors.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "transcribe.h"

struct ggml_tensor;

namespace transcribe::bin_loader {

constexpr uint32_t k_whisper_bin_magic = 0x67676D6C;

// The header integers, in file order.
struct WhisperBinHParams {
    int32_t n_vocab = 0;
    int32_t n_audio_ctx = 0;
    int32_t n_audio_state = 0;
    int32_t n_audio_head = 0;
    int32_t n_audio_layer = 0;
    int32_t n_text_ctx = 0;
    int32_t n_text_state = 0;
    int32_t n_text_head = 0;
    int32_t n_text_layer = 0;
    int32_t n_mels = 0;
    int32_t weight_type = 0;
};

struct BinTensorEntry {
    std::string name;
    int32_t type = 0;  // ggml type
    int32_t n_dims = 0;
    std::array<int64_t, 4> ne{1, 1, 1, 1};
    int64_t offset = 0;  // absolute file offset of the payload
    int64_t nbytes = 0;
};

struct WhisperBinModel {
    std::string path;
    WhisperBinHParams hparams;
    bool multilingual = false;
    int32_t num_languages = 0;
    int32_t mel_n_mel = 0;
    int32_t mel_n_fft = 0;
    std::vector<float> mel_filters;  // mel_n_mel rows of 201
    std::vector<std::string> vocab;  // raw bytes, index = id
    std::vector<BinTensorEntry> tensors;
};

struct BinStreamSlot {
    ggml_tensor* dst = nullptr;
    int64_t offset = 0;
    int64_t nbytes = 0;
};

// Checks every header of the file and describes it: 1 null path, 3 missing
// file, 5 an unknown geometry, 4 any other defect (one error line each).
transcribe_status parse_whisper_bin(const char* path, WhisperBinModel& out);
// Copies each slot's payload into its tensor through one growing host
// buffer: 0, or 4 at the first failure (earlier slots stay filled).
transcribe_status stream_tensor_data_from_bin(const std::string& path, const std::vector<BinStreamSlot>& slots,
                                              const char* owner);
// Bytes of a tensor of that ggml type and extents; 0 when the type has no
// block size, the count is no multiple of it, or the size overflows.
int64_t tensor_nbytes(int32_t type, const std::array<int64_t, 4>& ne);
// The rules of the header integers.
bool hparams_look_whisper(const WhisperBinHParams& h);

}  // namespace transcribe::bin_loader
