/*
 * Loads a legacy whisper .bin in two passes. parse_whisper_bin walks the file from front to back,
 * through the magic, hyperparameters, mel filters, vocabulary and tensor headers, and records
 * where each payload lies without reading it. stream_tensor_data_from_bin later reopens the file
 * and fills tensors from slots that carry such offsets and sizes. A field's place depends on the
 * sizes of those before it, so the parser checks counts and lengths before using them and gives up
 * at the first bad one.
 */
#include "core/bin_loader/bin_loader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>

#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::bin_loader {

namespace {

constexpr const char* k_owner = "whisper-bin";
constexpr int32_t k_mel_columns = 201;
constexpr uint32_t k_max_piece_bytes = 1024;

// Closes the file on each of the many early returns of the two readers.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool read_exact(FILE* f, void* dst, size_t n) { return std::fread(dst, 1, n, f) == n; }

// Assembles the value from little-endian bytes whatever the host's byte order: 01 02 00 00 gives
// 513. On a short read `v` keeps its old value.
bool read_i32(FILE* f, int32_t& v) {
    uint8_t b[4];
    if (!read_exact(f, b, 4)) return false;
    v = static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    return true;
}

// An explicit list rather than a range, because ggml also has type ids, such as its integer types,
// that are not accepted here.
bool known_type(int32_t t) {
    switch (t) {
        case GGML_TYPE_F32:
        case GGML_TYPE_F16:
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K:
        case GGML_TYPE_Q8_K:
        case GGML_TYPE_BF16:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The lower bounds come first in each chain, so a head count of 0 ends the test before the
// remainder would divide by it. A state of 384 with 6 heads passes, at 64 values per head; with 7
// heads it fails.
bool hparams_look_whisper(const WhisperBinHParams& h) {
    const bool vocab = h.n_vocab >= 51864 && h.n_vocab <= 51866;
    const bool audio = h.n_audio_ctx >= 1 && h.n_audio_ctx <= 4096 && h.n_audio_head >= 1 && h.n_audio_state >= 1 &&
                       h.n_audio_state % h.n_audio_head == 0 && h.n_audio_layer >= 1 && h.n_audio_layer <= 64;
    const bool text = h.n_text_ctx >= 1 && h.n_text_ctx <= 4096 && h.n_text_head >= 1 && h.n_text_state >= 1 &&
                      h.n_text_state % h.n_text_head == 0 && h.n_text_layer >= 1 && h.n_text_layer <= 64;
    const bool mels = h.n_mels == 80 || h.n_mels == 128;
    // Only the remainder is judged, so 2007 counts as 7, while -1 stays -1 and is refused.
    const int32_t wtype = h.weight_type % 1000;
    return vocab && audio && text && mels && wtype >= 0 && wtype <= 30;
}

// Returns 0 for whatever cannot be sized, which the parser treats as an error. Q4_0 packs 32
// values into 18 bytes, so 64 x 2 gives 128 values, 4 blocks and 72 bytes, while 40 values fill no
// whole number of blocks and give 0.
int64_t tensor_nbytes(int32_t type, const std::array<int64_t, 4>& ne) {
    // Checked first because ggml's size lookups are indexed by the type.
    if (type < 0 || type >= GGML_TYPE_COUNT) return 0;
    const int64_t block = ggml_blck_size(static_cast<ggml_type>(type));
    const int64_t size = static_cast<int64_t>(ggml_type_size(static_cast<ggml_type>(type)));
    // A block size of 0 would make the remainder below divide by zero.
    if (block <= 0 || size <= 0) return 0;
    int64_t n = 1;
    for (int64_t e : ne) {
        // Dimensions below 2 count as 1, so an unused one does not turn the product into 0.
        const int64_t d = e < 2 ? 1 : e;
        // An overflowing count would slip past the end-of-file check.
        if (__builtin_mul_overflow(n, d, &n)) return 0;
    }
    if (n % block != 0) return 0;
    int64_t bytes = 0;
    if (__builtin_mul_overflow(n / block, size, &bytes)) return 0;
    return bytes;
}

// `out` is reset first and filled as the file is read, so after a failure it may hold a partial
// model; use it only when the status is OK.
transcribe_status parse_whisper_bin(const char* path, WhisperBinModel& out) {
    out = WhisperBinModel{};
    if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    struct stat st {};
    // The stat separates a path that cannot be found from a file that cannot be loaded, and its
    // size is the limit for the payload checks below.
    if (::stat(path, &st) != 0) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
    out.path = path;
    File file(std::fopen(path, "rb"));
    if (file == nullptr) return refuse_load("%s: failed to open %s", k_owner, path);
    FILE* f = file.get();
    const int64_t file_size = static_cast<int64_t>(st.st_size);

    int32_t magic = 0;
    if (!read_i32(f, magic)) return refuse_load("%s: short read on magic", k_owner);
    if (static_cast<uint32_t>(magic) != k_whisper_bin_magic) {
        return refuse_load("%s: bad magic 0x%08x (expected 0x%08x for a legacy whisper .bin)", k_owner,
                    static_cast<uint32_t>(magic), k_whisper_bin_magic);
    }
    WhisperBinHParams& h = out.hparams;
    // The order of this list is the order of the fields in the file; moving an entry would assign
    // values to the wrong fields.
    for (int32_t* field : {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head, &h.n_audio_layer,
                           &h.n_text_ctx, &h.n_text_state, &h.n_text_head, &h.n_text_layer, &h.n_mels,
                           &h.weight_type}) {
        if (!read_i32(f, *field)) return refuse_load("%s: short read on hparams", k_owner);
    }
    // Runs before the values are used below, so the vocabulary and mel sizes are already bounded
    // there.
    if (!hparams_look_whisper(h)) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
                "n_vocab=%d) \xE2\x80\x94 refusing to load as Whisper",
                k_owner, h.n_audio_layer, h.n_text_layer, h.n_mels, h.n_vocab);
        return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
    }
    out.multilingual = h.n_vocab > 51864;
    // A vocabulary of 51864 gives 99 - 0 = 99, 51865 gives 100 - 1 = 99 and 51866 gives 101 - 1 =
    // 100.
    out.num_languages = h.n_vocab - 51765 - (out.multilingual ? 1 : 0);

    int32_t rows = 0, cols = 0;
    if (!read_i32(f, rows) || !read_i32(f, cols)) return refuse_load("%s: short read on mel filter dims", k_owner);
    if (rows != h.n_mels) {
        return refuse_load("%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", k_owner, rows, h.n_mels);
    }
    if (rows < 1 || cols < 1) return refuse_load("%s: invalid mel filter dims n_mel=%d n_fft=%d", k_owner, rows, cols);
    if (cols != k_mel_columns) {
        return refuse_load(
            "%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 \xE2\x86\x92 n_fft/2+1=201); refusing to "
            "load",
            k_owner, cols);
    }
    out.mel_n_mel = rows;
    out.mel_n_fft = cols;
    // Both dimensions are fixed by now, so at most 128 x 201 = 25728 floats are allocated. Unlike
    // the integers, they are read straight into memory in the host's float layout.
    out.mel_filters.resize(size_t(rows) * size_t(cols));
    if (!read_exact(f, out.mel_filters.data(), out.mel_filters.size() * sizeof(float))) {
        return refuse_load("%s: short read on mel filterbank (%zu floats)", k_owner, out.mel_filters.size());
    }

    int32_t n_pieces = 0;
    if (!read_i32(f, n_pieces)) return refuse_load("%s: short read on vocab count", k_owner);
    // Bounds the reserve and the loop below. The count may be lower than n_vocab, or up to 64
    // above it.
    if (n_pieces < 1 || n_pieces > h.n_vocab + 64) {
        return refuse_load("%s: implausible vocab count %d (hparams n_vocab=%d)", k_owner, n_pieces, h.n_vocab);
    }
    out.vocab.reserve(size_t(n_pieces));
    for (int32_t i = 0; i < n_pieces; ++i) {
        int32_t len = 0;
        if (!read_i32(f, len)) return refuse_load("%s: short read on vocab token %d length", k_owner, i);
        // As an unsigned value a negative length becomes huge (-1 is 4294967295), so the single
        // comparison below refuses it before the string is allocated. A length of 0 is accepted
        // and stored as an empty piece, which keeps later pieces at their index.
        const auto ulen = static_cast<uint32_t>(len);
        if (ulen > k_max_piece_bytes) return refuse_load("%s: vocab token %d claims absurd length %u", k_owner, i, ulen);
        std::string piece(ulen, '\0');
        if (ulen > 0 && !read_exact(f, piece.data(), ulen)) {
            return refuse_load("%s: short read on vocab token %d body", k_owner, i);
        }
        out.vocab.push_back(std::move(piece));
    }

    // The parser reads no tensor count, so the end of the file ends the list.
    for (;;) {
        uint8_t head[4];
        // Read directly rather than with read_i32, which could not tell a clean end from a cut
        // one: 0 bytes at end of file finish the parse, 1 to 3 bytes are a truncated header.
        const size_t got = std::fread(head, 1, 4, f);
        if (got == 0 && std::feof(f)) {
            if (out.tensors.empty()) return refuse_load("%s: file declares no tensors", k_owner);
            return TRANSCRIBE_OK;
        }
        if (got != 4) return refuse_load("%s: truncated tensor header (after %zu tensors)", k_owner, out.tensors.size());
        BinTensorEntry e;
        e.n_dims = static_cast<int32_t>(uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 |
                                        uint32_t(head[3]) << 24);
        int32_t name_len = 0;
        if (!read_i32(f, name_len) || !read_i32(f, e.type)) {
            return refuse_load("%s: truncated tensor header (after %zu tensors)", k_owner, out.tensors.size());
        }
        if (e.n_dims < 1 || e.n_dims > 4) return refuse_load("%s: tensor n_dims=%d out of range", k_owner, e.n_dims);
        if (name_len < 1 || name_len > 256) return refuse_load("%s: tensor name_len=%d out of range", k_owner, name_len);
        if (!known_type(e.type)) return refuse_load("%s: unknown ttype %d", k_owner, e.type);
        for (int32_t d = 0; d < e.n_dims; ++d) {
            int32_t v = 0;
            if (!read_i32(f, v)) return refuse_load("%s: truncated tensor dims", k_owner);
            if (v < 1) return refuse_load("%s: tensor dim ne[%d]=%d non-positive", k_owner, d, v);
            // Only the first n_dims entries are set; the others keep their defaults and still take
            // part in the size.
            e.ne[size_t(d)] = v;
        }
        e.name.assign(size_t(name_len), '\0');
        if (!read_exact(f, e.name.data(), e.name.size())) return refuse_load("%s: truncated tensor name", k_owner);
        e.nbytes = tensor_nbytes(e.type, e.ne);
        if (e.nbytes == 0) {
            return refuse_load("%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block "
                        "size)",
                        k_owner, e.name.c_str(), ggml_type_name(static_cast<ggml_type>(e.type)),
                        static_cast<long long>(e.ne[0]), static_cast<long long>(e.ne[1]),
                        static_cast<long long>(e.ne[2]), static_cast<long long>(e.ne[3]));
        }
        // The payload begins right after the name, and the next header right after the payload.
        // With offset 1000 and 72 bytes the end is 1072, which a file of 1072 bytes satisfies and
        // one of 1071 does not.
        e.offset = static_cast<int64_t>(ftello(f));
        // Seeking past the end succeeds on Linux: compare with the size.
        int64_t end = 0;
        if (e.offset < 0 || __builtin_add_overflow(e.offset, e.nbytes, &end) || end > file_size ||
            fseeko(f, static_cast<off_t>(end), SEEK_SET) != 0) {
            return refuse_load("%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) \xE2\x80\x94 file "
                        "is truncated",
                        k_owner, e.name.c_str(), static_cast<unsigned long long>(e.offset),
                        static_cast<unsigned long long>(e.nbytes));
        }
        out.tensors.push_back(std::move(e));
    }
}

// Each slot is reached by an absolute seek, so slots may come in any order. The first failure ends
// the run, with the earlier tensors already filled.
transcribe_status stream_tensor_data_from_bin(const std::string& path, const std::vector<BinStreamSlot>& slots,
                                              const char* owner) {
    const char* who = owner != nullptr ? owner : k_owner;
    File file(std::fopen(path.c_str(), "rb"));
    if (file == nullptr) return refuse_load("%s: failed to reopen %s for tensor data", who, path.c_str());
    // Tested after the open, so a file that has gone is reported even when there is nothing to
    // read.
    if (slots.empty()) return TRANSCRIBE_OK;
    std::vector<uint8_t> staging;  // for buffers outside host memory, reused
    for (const BinStreamSlot& slot : slots) {
        if (slot.dst == nullptr) return refuse_load("%s: stream slot has null dst tensor", who);
        const size_t want = ggml_nbytes(slot.dst);
        // The sign is tested before the cast, which would turn a negative size into a large one.
        // The read below is given only the tensor, so this is where the recorded size and the
        // tensor's own are held to agree.
        if (slot.nbytes < 0 || static_cast<uint64_t>(slot.nbytes) != want) {
            return refuse_load("%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", who,
                        ggml_get_name(slot.dst), static_cast<unsigned long long>(slot.nbytes), want);
        }
        if (slot.offset < 0 || fseeko(file.get(), static_cast<off_t>(slot.offset), SEEK_SET) != 0) {
            return refuse_load("%s: seek failed for tensor \"%s\"", who, ggml_get_name(slot.dst));
        }
        if (!load_common::read_tensor_payload(file.get(), slot.dst, staging)) {
            return refuse_load("%s: short read for tensor \"%s\"", who, ggml_get_name(slot.dst));
        }
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::bin_loader
