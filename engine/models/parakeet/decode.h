// Greedy host decoders of the parakeet heads: TDT and RNN-T (an LSTM
// predictor and a joint network, each step a tiny graph on a private CPU back
// end) and CTC (one matrix product). Nothing here touches the encoder's
// device back ends; every decode builds and frees its own graphs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::parakeet {

struct ParakeetModel;

// One emitted token. `frame` counts encoder frames (plus the chunk's offset
// when streaming); `duration` is the predicted duration for TDT, else 1.
struct TdtToken {
    int32_t id = 0;
    float confidence = 0.0f;  // transducers: 1 - normalised entropy; CTC: the class probability
    int32_t frame = 0;
    int32_t duration = 0;
};
static_assert(sizeof(TdtToken) == 16);

// Hidden and cell vectors of every predictor layer.
struct LstmState {
    std::vector<std::vector<float>> h;
    std::vector<std::vector<float>> c;

    // n_layers zero vectors of `hidden` floats in both.
    void reset(int n_layers, int hidden);
    // True when both hold n_layers vectors of `hidden` floats.
    bool fits(int n_layers, int hidden) const;
};

// One predictor layer: host copies until uploaded, then only the tensors
// (F32 [H, 4H] twice and [4H]) on the predictor's back end.
struct HostLstmLayer {
    std::vector<float> wx;  // 4H x H, row-major
    std::vector<float> wh;
    std::vector<float> bias;  // 4H
    ggml_tensor* wx_tensor = nullptr;
    ggml_tensor* wh_tensor = nullptr;
    ggml_tensor* bias_tensor = nullptr;
};

struct HostPredictor {
    HostPredictor() = default;
    ~HostPredictor();
    HostPredictor(const HostPredictor&) = delete;
    HostPredictor& operator=(const HostPredictor&) = delete;

    int32_t hidden = 0;  // H
    int32_t vocab = 0;   // V, the blank included (id V - 1)
    std::vector<float> embed;  // V x H, row t embeds token t
    std::vector<HostLstmLayer> layers;
    ggml_context* ctx = nullptr;
    ggml_backend_t backend = nullptr;  // private CPU back end
    ggml_backend_buffer_t buffer = nullptr;
    bool ready = false;
};

struct HostJoint {
    HostJoint() = default;
    ~HostJoint();
    HostJoint(const HostJoint&) = delete;
    HostJoint& operator=(const HostJoint&) = delete;

    int32_t d_enc = 0;   // encoder width d
    int32_t d_pred = 0;  // H
    int32_t hidden = 0;  // J
    int32_t n_out = 0;   // V plus the duration outputs
    std::string activation;
    // Host copies, freed once uploaded.
    std::vector<float> enc_w;
    std::vector<float> enc_b;
    std::vector<float> pred_w;
    std::vector<float> pred_b;
    std::vector<float> out_b;
    ggml_context* ctx = nullptr;
    ggml_backend_t backend = nullptr;  // private CPU back end
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor* enc_w_tensor = nullptr;   // F32 [d, J]
    ggml_tensor* enc_b_tensor = nullptr;   // [J]
    ggml_tensor* pred_w_tensor = nullptr;  // [H, J]
    ggml_tensor* pred_b_tensor = nullptr;  // [J]
    ggml_tensor* out_w_tensor = nullptr;   // [J, N_out], dequantised
    ggml_tensor* out_b_tensor = nullptr;   // [N_out]
    bool ready = false;
};

// The head's weights as 32-bit floats, built once per model load and then
// shared read-only by every session.
struct HostDecoderWeights {
    int32_t head_kind = 0;  // 0 TDT, 1 RNN-T, 2 CTC
    HostPredictor predictor;
    HostJoint joint;
    int32_t ctc_n_classes = 0;  // C, the blank (C - 1) included
    int32_t ctc_d_enc = 0;
    std::vector<float> ctc_w;  // C x d, row k weighs class k
    std::vector<float> ctc_b;  // C
    std::vector<int32_t> durations;
    int32_t max_symbols = 0;  // symbols per frame before a frame advance is forced
    int32_t blank_id = 0;
};

// Per-decode predictor step graph on a private CPU back end and thread pool.
struct PredGraph {
    PredGraph() = default;
    ~PredGraph();
    PredGraph(const PredGraph&) = delete;
    PredGraph& operator=(const PredGraph&) = delete;

    ggml_context* ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_threadpool_t threadpool = nullptr;
    ggml_tensor* x = nullptr;  // [H] input
    std::vector<ggml_tensor*> h_in;
    std::vector<ggml_tensor*> c_in;
    std::vector<ggml_tensor*> h_out;
    std::vector<ggml_tensor*> c_out;
    int32_t hidden = 0;
    int32_t n_layers = 0;
    bool ready = false;
};

// Per-decode joint graph; computes on the PredGraph's back end (borrowed).
struct JointGraph {
    JointGraph() = default;
    ~JointGraph();
    JointGraph(const JointGraph&) = delete;
    JointGraph& operator=(const JointGraph&) = delete;

    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_tensor* pred_in = nullptr;  // [H]
    ggml_tensor* enc_in = nullptr;   // [J], one row of the encoder projection
    ggml_tensor* logits = nullptr;   // [N_out]
    bool ready = false;
};

// Fills `out` from the loaded model's head tensors (after the weight data is
// in place): 0, 4 for a bad or inconsistent tensor, 8 when a ggml object
// cannot be made; each failure logged.
transcribe_status build_host_decoder_weights(const ParakeetModel& model, HostDecoderWeights& out);

// The tensor's values as floats (dequantised when needed); false after an
// error line naming the tensor.
bool read_tensor_to_f32(const ggml_tensor* tensor, std::vector<float>& out);

// The joint's back end, tensors and buffer, "joint.out.weight" dequantised
// from `out_w`; the host copies are freed once uploaded.
bool build_joint_weight(HostJoint& joint, const ggml_tensor* out_w);

// Graph builders; success is the graph's `ready`. n_threads is raised to 1.
void build_pred_graph(PredGraph& graph, const HostPredictor& predictor, int n_threads);
void build_joint_graph(JointGraph& graph, const HostJoint& joint, ggml_backend_t backend);

// enc_w . E + enc_b for T frames of width d (frame-major rows) into `out`
// (row t for frame t, J floats each).
bool precompute_enc_proj_ggml(const HostJoint& joint, ggml_backend_t backend, const float* enc, int T, int d,
                              std::vector<float>& out);

// One LSTM step from `in` into `out` (distinct states holding the graph's
// shape); `token` < 0 feeds zeros. Returns the top layer's new hidden
// vector inside `out`, or null when the step cannot run.
const float* predictor_step_ggml(const HostPredictor& predictor, PredGraph& graph, int32_t token,
                                 const LstmState& in, LstmState& out, std::vector<float>& embed_row);

// N_out logits of one encoder projection row and a predictor output (turned
// into log-probabilities while tensor dumps are on). False when the graph
// cannot run.
bool joint_step(const HostJoint& joint, JointGraph& graph, const float* enc_proj_row, const float* pred_out,
                std::vector<float>& logits);

// 1 - H(p) / ln(V) of the softmax over the first V logits (1 when V < 2).
float entropy_confidence(const float* logits, int V, std::vector<float>& scratch);

// Whole-utterance greedy decoders over T_enc frames of width d (frame-major),
// appending to `out`. Statuses: 1 bad arguments or width, 8 graph failure or
// iteration cap (16 T_enc + 1024); tokens appended before a failure stay.
// A non-positive thread count means default_n_threads(8). With a session,
// its abort callback is polled once per step (13 when it asks to stop).
transcribe_status decode_tdt_greedy(const HostDecoderWeights& weights, const float* enc, int T_enc, int d,
                                    int n_threads, std::vector<TdtToken>& out, transcribe_session* session = nullptr);
transcribe_status decode_rnnt_greedy(const HostDecoderWeights& weights, const float* enc, int T_enc, int d,
                                     int n_threads, std::vector<TdtToken>& out,
                                     transcribe_session* session = nullptr);
transcribe_status decode_ctc_greedy(const HostDecoderWeights& weights, const float* enc, int T_enc, int d,
                                    int n_threads, std::vector<TdtToken>& out);

// One chunk of a stream (RNN-T heads only, else 2). The caller's state and
// last token carry over between chunks and change only on success; a state
// of another shape (or a last token outside the vocabulary) starts from zeros.
transcribe_status decode_rnnt_greedy_streaming(const HostDecoderWeights& weights, const float* enc, int T_enc, int d,
                                               LstmState& state, int32_t& last_token, int64_t frame_offset,
                                               int n_threads, std::vector<TdtToken>& out);

}  // namespace transcribe::parakeet
