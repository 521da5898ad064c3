/*
 * Turns encoder frames into tokens by greedy decoding, for a CTC head or for transducer heads
 * (TDT, RNN-T and streaming RNN-T). build_host_decoder_weights runs first: it reads the model
 * tensors as floats, checks their sizes and, for a transducer, places the predictor and joint
 * weights in CPU back-end buffers. A transducer decode then builds a predictor graph and a joint
 * graph that point at those weight tensors, so the weights must outlive the call. It projects the
 * encoder frames once and loops over predictor step, joint step and frame advance. CTC skips that
 * loop: one matrix product scores the frames, and repeats are collapsed.
 */
#include "models/parakeet/decode.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/backend.h"
#include "core/debug.h"
#include "core/log.h"
#include "ggml-alloc.h"
#include "models/parakeet/parakeet.h"

namespace transcribe::parakeet {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A procedure of the CPU back end's registry, or null when it offers none.
template <typename Fn>
Fn cpu_proc(ggml_backend_t backend, const char* name) {
    // A missing back end, device or registry passes on as null to the end of the chain, so callers
    // test a single pointer before using the procedure.
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    ggml_backend_reg_t reg = device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
    return reg != nullptr ? reinterpret_cast<Fn>(ggml_backend_reg_get_proc_address(reg, name)) : nullptr;
}

using ThreadpoolNew = ggml_threadpool_t (*)(ggml_threadpool_params*);
using ThreadpoolFree = void (*)(ggml_threadpool_t);
using SetThreadpool = void (*)(ggml_backend_t, ggml_threadpool_t);

// Zero or a negative count selects the default, so callers can pass an unset option straight
// through.
int decode_threads(int n_threads) { return n_threads > 0 ? n_threads : default_n_threads(8); }

// The context holds tensor descriptors and, if asked, one graph, but no tensor data: no_alloc
// leaves that to a later ggml_backend_alloc_ctx_tensors. n_tensors must cover each operation
// result and view created in the context as well as the declared inputs, or ggml runs out of room
// while the graph is being built.
ggml_context* descriptor_context(size_t n_tensors, bool with_graph) {
    ggml_init_params params{};
    params.mem_size = n_tensors * ggml_tensor_overhead() + (with_graph ? ggml_graph_overhead() : 0);
    params.no_alloc = true;
    return ggml_init(params);
}

// The byte count comes from the vector, so its size must already match the tensor. Swapping with
// an empty vector gives the memory back, which clear() would not do. Afterwards host is empty, so
// checks on its size belong before this call.
void upload(ggml_tensor* tensor, std::vector<float>& host) {
    ggml_backend_tensor_set(tensor, host.data(), 0, host.size() * sizeof(float));
    std::vector<float>().swap(host);
}

bool computed(ggml_backend_t backend, ggml_cgraph* graph) {
    return ggml_backend_graph_compute(backend, graph) == GGML_STATUS_SUCCESS;
}

// Index of the largest of n values; ties keep the lowest index.
int argmax(const float* values, int n) {
    int best = 0;
    for (int i = 1; i < n; ++i) {
        if (values[i] > values[best]) best = i;
    }
    return best;
}

// Turns a row into log-probabilities in place: max subtracted, exponentials
// summed in double precision.
void log_softmax(float* row, int n) {
    // With the maximum subtracted, the largest exponent is 0, so exp cannot overflow and the sum
    // is at least 1. For the row {1, 1} the sum is 2, log_norm is 1 + 0.693, and both entries
    // become -0.693. The row needs at least one element.
    const float max = *std::max_element(row, row + n);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += std::exp(static_cast<double>(row[i] - max));
    const float log_norm = max + static_cast<float>(std::log(sum));
    for (int i = 0; i < n; ++i) row[i] -= log_norm;
}

// Runs after a failed upload and again from the destructor, so handles are nulled as they are
// released. The buffer and context go before the back end they were made with. The layers' tensor
// pointers lead into the freed context and are cleared too. The embedding table lives in a plain
// vector and is left alone.
void free_predictor_objects(HostPredictor& p) {
    safe_buffer_free(p.buffer);
    p.buffer = nullptr;
    if (p.ctx != nullptr) ggml_free(p.ctx);
    p.ctx = nullptr;
    safe_backend_free(p.backend);
    p.backend = nullptr;
    for (HostLstmLayer& layer : p.layers) layer.wx_tensor = layer.wh_tensor = layer.bias_tensor = nullptr;
    p.ready = false;
}

// Like the predictor's version, this may run twice, once when the build fails and once in the
// destructor. Clearing ready makes build_joint_graph and precompute_enc_proj_ggml refuse the
// object.
void free_joint_objects(HostJoint& j) {
    safe_buffer_free(j.buffer);
    j.buffer = nullptr;
    if (j.ctx != nullptr) ggml_free(j.ctx);
    j.ctx = nullptr;
    safe_backend_free(j.backend);
    j.backend = nullptr;
    j.ready = false;
}

// Works in three passes: declare the tensors, allocate them in one buffer, then copy the data,
// since the tensors have no memory before the allocation. A false return can leave a back end or
// context behind, which the caller releases with free_predictor_objects.
bool upload_predictor(HostPredictor& p) {
    if (p.hidden <= 0 || p.layers.empty()) return false;
    p.backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (p.backend == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed (pred)");
        return false;
    }
    p.ctx = descriptor_context(3 * p.layers.size() + 1, false);
    if (p.ctx == nullptr) return false;
    const int64_t h = p.hidden;
    for (HostLstmLayer& layer : p.layers) {
        // ggml puts the row length first, so this is 4h rows of h values. Multiplying it by a
        // vector of h gives 4h results, one block of h for each of the four gates that
        // build_pred_graph cuts out.
        layer.wx_tensor = ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, h, 4 * h);
        layer.wh_tensor = ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, h, 4 * h);
        layer.bias_tensor = ggml_new_tensor_1d(p.ctx, GGML_TYPE_F32, 4 * h);
    }
    p.buffer = ggml_backend_alloc_ctx_tensors(p.ctx, p.backend);
    if (p.buffer == nullptr) return false;
    for (HostLstmLayer& layer : p.layers) {
        upload(layer.wx_tensor, layer.wx);
        upload(layer.wh_tensor, layer.wh);
        upload(layer.bias_tensor, layer.bias);
    }
    p.ready = true;
    return true;
}

}  // namespace

// Negative counts are treated as 0. Existing contents are overwritten with zeros, which is the
// state at the start of an utterance.
void LstmState::reset(int n_layers, int hidden) {
    const size_t layers = static_cast<size_t>(std::max(n_layers, 0));
    const size_t width = static_cast<size_t>(std::max(hidden, 0));
    h.assign(layers, std::vector<float>(width, 0.0f));
    c.assign(layers, std::vector<float>(width, 0.0f));
}

// Compares shape only, never values. predictor_step_ggml relies on it before copying hidden floats
// per layer, so a vector of the wrong length here would mean reading or writing past its end.
bool LstmState::fits(int n_layers, int hidden) const {
    if (n_layers < 0 || hidden < 0) return false;
    if (h.size() != static_cast<size_t>(n_layers) || c.size() != static_cast<size_t>(n_layers)) return false;
    for (size_t i = 0; i < h.size(); ++i) {
        if (h[i].size() != static_cast<size_t>(hidden) || c[i].size() != static_cast<size_t>(hidden)) return false;
    }
    return true;
}

HostPredictor::~HostPredictor() { free_predictor_objects(*this); }

HostJoint::~HostJoint() { free_joint_objects(*this); }

// The pool's free procedure is looked up through the back end, so the pool has to go while the
// back end still exists. Buffer and context may be null when build_pred_graph stopped early.
PredGraph::~PredGraph() {
    safe_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
    if (threadpool != nullptr) {
        if (auto pool_free = cpu_proc<ThreadpoolFree>(backend, "ggml_threadpool_free")) pool_free(threadpool);
    }
    safe_backend_free(backend);
}

// The back end is borrowed from the PredGraph and is not freed here. This object must therefore be
// destroyed before that PredGraph, because its buffer was allocated from the same back end.
JointGraph::~JointGraph() {
    safe_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
}

// Accepts F32 directly and other types through ggml's to_float conversion, so quantized or
// half-precision weights end up as plain floats. out is resized before the type checks, so its
// contents mean nothing after a false return.
bool read_tensor_to_f32(const ggml_tensor* tensor, std::vector<float>& out) {
    if (tensor == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: read_tensor_to_f32: null tensor");
        return false;
    }
    const char* name = ggml_get_name(tensor);
    const size_t n_bytes = ggml_nbytes(tensor);
    if (n_bytes == 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" has 0 bytes", name);
        return false;
    }
    const int64_t n = ggml_nelements(tensor);
    if (n < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" has nelem=%lld", name, static_cast<long long>(n));
        return false;
    }
    out.resize(static_cast<size_t>(n));
    if (tensor->type == GGML_TYPE_F32) {
        // ggml_nbytes follows the tensor's strides, so an F32 view with gaps between rows gives a
        // different figure. Refusing it keeps the flat copy below from mixing padding into the
        // values or writing past out.
        if (n_bytes != out.size() * sizeof(float)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu",
                    name, n_bytes, out.size() * sizeof(float));
            return false;
        }
        ggml_backend_tensor_get(tensor, out.data(), 0, n_bytes);
        return true;
    }
    const ggml_type_traits* traits = ggml_get_type_traits(tensor->type);
    if (traits == nullptr || traits->to_float == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" type %s has no to_float", name,
                ggml_type_name(tensor->type));
        return false;
    }
    // The tensor's memory may not be directly readable by the CPU, so the bytes are fetched
    // through the back end first and converted from this copy.
    std::vector<uint8_t> raw(n_bytes, 0);
    ggml_backend_tensor_get(tensor, raw.data(), 0, n_bytes);
    traits->to_float(raw.data(), out.data(), n);
    return true;
}

// Sizes are checked before anything is allocated, because upload trusts the vector lengths. On
// success the host vectors in j have been emptied, so a second call on the same object fails the
// check. On failure the caller must run free_joint_objects, since a back end or context may
// already exist.
bool build_joint_weight(HostJoint& j, const ggml_tensor* out_w) {
    const int64_t d = j.d_enc, h = j.d_pred, hidden = j.hidden, n_out = j.n_out;
    if (d < 1 || h < 1 || hidden < 1 || n_out < 1 || j.enc_w.size() != size_t(d * hidden) ||
        j.enc_b.size() != size_t(hidden) || j.pred_w.size() != size_t(h * hidden) ||
        j.pred_b.size() != size_t(hidden) || j.out_b.size() != size_t(n_out)) {
        return false;
    }
    std::vector<float> out_values;
    // The output matrix is read into a local vector and never stored in j, so its float copy on
    // the host lasts only until it is uploaded.
    if (!read_tensor_to_f32(out_w, out_values) || out_values.size() != size_t(hidden * n_out)) return false;
    j.backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (j.backend == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed");
        return false;
    }
    j.ctx = descriptor_context(8, false);
    if (j.ctx == nullptr) return false;
    j.enc_w_tensor = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, d, hidden);
    j.enc_b_tensor = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, hidden);
    j.pred_w_tensor = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, h, hidden);
    j.pred_b_tensor = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, hidden);
    j.out_w_tensor = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, hidden, n_out);
    j.out_b_tensor = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, n_out);
    j.buffer = ggml_backend_alloc_ctx_tensors(j.ctx, j.backend);
    if (j.buffer == nullptr) return false;
    upload(j.out_w_tensor, out_values);
    upload(j.enc_w_tensor, j.enc_w);
    upload(j.enc_b_tensor, j.enc_b);
    upload(j.pred_w_tensor, j.pred_w);
    upload(j.pred_b_tensor, j.pred_b);
    upload(j.out_b_tensor, j.out_b);
    j.ready = true;
    return true;
}

// A CTC head fills the ctc fields and returns early without touching predictor or joint. Its
// weights stay in host vectors, since ctc_logits uploads them again on each decode. For the other
// heads the predictor is built before the joint. A size mismatch yields a load error, while a
// failed ggml build yields a back-end error.
transcribe_status build_host_decoder_weights(const ParakeetModel& model, HostDecoderWeights& out) {
    const ParakeetHParams& h = model.hparams;
    const ParakeetWeights& w = model.weights;
    out.head_kind = h.head_kind;
    if (h.head_kind == HEAD_CTC) {
        out.ctc_n_classes = h.ctc_num_classes;
        out.ctc_d_enc = h.d_model;
        if (!read_tensor_to_f32(w.ctc_w, out.ctc_w) || !read_tensor_to_f32(w.ctc_b, out.ctc_b)) {
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        const size_t expected = size_t(out.ctc_n_classes) * size_t(out.ctc_d_enc);
        if (out.ctc_w.size() != expected) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu",
                    out.ctc_w.size(), expected);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        if (out.ctc_b.size() != size_t(out.ctc_n_classes)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: head.ctc.bias size %zu != n_classes %d", out.ctc_b.size(),
                    out.ctc_n_classes);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        out.durations.clear();
        out.max_symbols = 0;
        // Blank is the last class, so a head with 1025 classes has blank id 1024.
        out.blank_id = out.ctc_n_classes - 1;
        return TRANSCRIBE_OK;
    }

    HostPredictor& p = out.predictor;
    p.hidden = h.pred_hidden;
    p.vocab = h.pred_vocab;
    const size_t hidden = static_cast<size_t>(p.hidden);
    if (!read_tensor_to_f32(w.predictor.embed, p.embed)) return TRANSCRIBE_ERR_GGUF_LOAD;
    // One row of hidden floats per vocabulary entry. predictor_step_ggml finds a row by token *
    // hidden with no further check on the table's length, so this test is what keeps that index in
    // range.
    if (p.embed.size() != size_t(p.vocab) * hidden) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu",
                p.embed.size(), size_t(p.vocab) * hidden);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    p.layers.assign(w.predictor.layers.size(), {});
    for (size_t i = 0; i < p.layers.size(); ++i) {
        HostLstmLayer& layer = p.layers[i];
        const ParakeetLstmWeights& source = w.predictor.layers[i];
        if (!read_tensor_to_f32(source.wx, layer.wx) || !read_tensor_to_f32(source.wh, layer.wh) ||
            !read_tensor_to_f32(source.bias, layer.bias)) {
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        // Four gates of hidden rows by hidden columns are stacked in each matrix. For a hidden
        // size of 640 that is 4 * 640 * 640 = 1638400 values, with 2560 in the bias.
        if (layer.wx.size() != 4 * hidden * hidden || layer.wh.size() != 4 * hidden * hidden) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: pred.lstm.%zu Wx/Wh wrong size", i);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        if (layer.bias.size() != 4 * hidden) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: pred.lstm.%zu bias wrong size", i);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
    }
    if (!upload_predictor(p)) {
        free_predictor_objects(p);
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: predictor ggml weight build failed");
        return TRANSCRIBE_ERR_BACKEND;
    }

    HostJoint& j = out.joint;
    j.d_enc = h.d_model;
    j.d_pred = h.pred_hidden;
    j.hidden = h.joint_hidden;
    // The first pred_vocab outputs score tokens, blank included, and the extra ones follow
    // directly. The TDT loop reads its duration scores from that tail, starting at offset
    // pred_vocab.
    j.n_out = h.pred_vocab + h.joint_num_extra_outputs;
    j.activation = h.joint_activation;
    if (!read_tensor_to_f32(w.joint_enc_w, j.enc_w) || !read_tensor_to_f32(w.joint_enc_b, j.enc_b) ||
        !read_tensor_to_f32(w.joint_pred_w, j.pred_w) || !read_tensor_to_f32(w.joint_pred_b, j.pred_b) ||
        !read_tensor_to_f32(w.joint_out_b, j.out_b)) {
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (w.joint_out_w == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: joint out_w missing");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The two dimensions are compared one by one because an element count alone would also accept
    // a transposed matrix.
    if (w.joint_out_w->ne[0] != j.hidden || w.joint_out_w->ne[1] != j.n_out) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
                static_cast<int>(w.joint_out_w->ne[0]), static_cast<int>(w.joint_out_w->ne[1]), j.hidden, j.n_out);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!build_joint_weight(j, w.joint_out_w)) {
        free_joint_objects(j);
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: joint ggml weight build failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    out.durations = h.tdt_durations;
    out.max_symbols = h.max_symbols;
    // Blank takes the last vocabulary id, inside the range the token argmax covers.
    out.blank_id = p.vocab - 1;
    return TRANSCRIBE_OK;
}

// Failure shows only in g.ready staying false, and whatever was created by then is released by the
// destructor. The graph refers to the weight tensors of p without copying them, so p must outlive
// g. Expects a freshly constructed g, as existing handles would be overwritten.
void build_pred_graph(PredGraph& g, const HostPredictor& p, int n_threads) {
    if (!p.ready || p.hidden <= 0 || p.layers.empty()) return;
    g.backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (g.backend == nullptr) return;
    const int threads = std::max(n_threads, 1);
    if (auto set_threads = cpu_proc<ggml_backend_set_n_threads_t>(g.backend, "ggml_backend_set_n_threads")) {
        set_threads(g.backend, threads);
    }
    // The decode loop computes very small graphs, up to two per iteration, so the cost of setting
    // up threads for each compute call would count. A pool kept for the life of the graph avoids
    // that. If the registry lacks these procedures, decoding still works without the pool.
    auto pool_new = cpu_proc<ThreadpoolNew>(g.backend, "ggml_threadpool_new");
    auto set_pool = cpu_proc<SetThreadpool>(g.backend, "ggml_backend_cpu_set_threadpool");
    if (pool_new != nullptr) {
        ggml_threadpool_params pool_params = ggml_threadpool_params_default(threads);
        g.threadpool = pool_new(&pool_params);
        if (g.threadpool != nullptr && set_pool != nullptr) set_pool(g.backend, g.threadpool);
    }

    const size_t n_layers = p.layers.size();
    g.hidden = p.hidden;
    g.n_layers = static_cast<int32_t>(n_layers);
    // A layer creates 19 tensors: 2 inputs, 2 products, 2 sums, 4 views, 4 gate activations and 5
    // for the new states. With x, one layer needs 20 of the 48 slots. Recount when adding
    // operations.
    g.ctx = descriptor_context(32 * n_layers + 16, true);
    if (g.ctx == nullptr) return;
    const int64_t h = p.hidden;
    const size_t row = static_cast<size_t>(h) * sizeof(float);
    g.x = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, h);
    ggml_set_input(g.x);
    g.h_in.assign(n_layers, nullptr);
    g.c_in.assign(n_layers, nullptr);
    g.h_out.assign(n_layers, nullptr);
    g.c_out.assign(n_layers, nullptr);
    // u is the input of the current layer: the token embedding for the first, then the hidden
    // output of the layer below.
    ggml_tensor* u = g.x;
    for (size_t l = 0; l < n_layers; ++l) {
        const HostLstmLayer& layer = p.layers[l];
        g.h_in[l] = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, h);
        g.c_in[l] = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, h);
        ggml_set_input(g.h_in[l]);
        ggml_set_input(g.c_in[l]);
        ggml_tensor* z = ggml_add(g.ctx,
                                  ggml_add(g.ctx, ggml_mul_mat(g.ctx, layer.wx_tensor, u),
                                           ggml_mul_mat(g.ctx, layer.wh_tensor, g.h_in[l])),
                                  layer.bias_tensor);
        // z holds the four gates end to end, and view offsets are in bytes. With h = 640 a row is
        // 2560 bytes, so input, forget, cell and output parts start at 0, 2560, 5120 and 7680.
        // This order must match the row order of the weight matrices; swapping two would still run
        // but give wrong states.
        ggml_tensor* i_gate = ggml_sigmoid(g.ctx, ggml_view_1d(g.ctx, z, h, 0));
        ggml_tensor* f_gate = ggml_sigmoid(g.ctx, ggml_view_1d(g.ctx, z, h, row));
        ggml_tensor* g_gate = ggml_tanh(g.ctx, ggml_view_1d(g.ctx, z, h, 2 * row));
        ggml_tensor* o_gate = ggml_sigmoid(g.ctx, ggml_view_1d(g.ctx, z, h, 3 * row));
        // The usual LSTM update: new cell = forget * old cell + input * candidate, and new hidden
        // = output * tanh(new cell). Results go to tensors separate from h_in and c_in, so the old
        // state is not overwritten by a step.
        g.c_out[l] = ggml_add(g.ctx, ggml_mul(g.ctx, f_gate, g.c_in[l]), ggml_mul(g.ctx, i_gate, g_gate));
        g.h_out[l] = ggml_mul(g.ctx, o_gate, ggml_tanh(g.ctx, g.c_out[l]));
        ggml_set_output(g.h_out[l]);
        ggml_set_output(g.c_out[l]);
        u = g.h_out[l];
    }
    g.graph = ggml_new_graph(g.ctx);
    for (size_t l = 0; l < n_layers; ++l) {
        ggml_build_forward_expand(g.graph, g.h_out[l]);
        ggml_build_forward_expand(g.graph, g.c_out[l]);
    }
    // Gives each non-view tensor of the context its own memory, so inputs and outputs keep their
    // place between compute calls and the graph can be run repeatedly.
    g.buffer = ggml_backend_alloc_ctx_tensors(g.ctx, g.backend);
    g.ready = g.buffer != nullptr;
}

// Shares the predictor graph's back end, and with it the thread settings, rather than creating
// one. As there, only g.ready reports failure, and the weight tensors of j are used in place.
void build_joint_graph(JointGraph& g, const HostJoint& j, ggml_backend_t backend) {
    if (!j.ready || j.pred_w_tensor == nullptr || j.out_w_tensor == nullptr || backend == nullptr) return;
    g.backend = backend;
    g.ctx = descriptor_context(16, true);
    if (g.ctx == nullptr) return;
    g.pred_in = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, j.d_pred);
    // This input has the joint's hidden width, not the encoder's, because it takes a row that
    // precompute_enc_proj_ggml has already multiplied and biased. The graph therefore holds no
    // encoder weights.
    g.enc_in = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, j.hidden);
    ggml_set_input(g.pred_in);
    ggml_set_input(g.enc_in);
    ggml_tensor* z = ggml_add(g.ctx, g.enc_in,
                              ggml_add(g.ctx, ggml_mul_mat(g.ctx, j.pred_w_tensor, g.pred_in), j.pred_b_tensor));
    // Any name other than relu or sigmoid falls through to tanh without an error.
    ggml_tensor* a = j.activation == "relu"      ? ggml_relu(g.ctx, z)
                     : j.activation == "sigmoid" ? ggml_sigmoid(g.ctx, z)
                                                 : ggml_tanh(g.ctx, z);
    g.logits = ggml_add(g.ctx, ggml_mul_mat(g.ctx, j.out_w_tensor, a), j.out_b_tensor);
    ggml_set_output(g.logits);
    g.graph = ggml_new_graph(g.ctx);
    ggml_build_forward_expand(g.graph, g.logits);
    g.buffer = ggml_backend_alloc_ctx_tensors(g.ctx, backend);
    g.ready = g.buffer != nullptr;
}

// Projects T frames in one product, so the decode loop does not repeat this work when it visits a
// frame several times. enc holds T rows of d floats. The result is T rows of j.hidden floats,
// frame t starting at t * j.hidden. out is written only on success, and the temporary graph is
// freed either way.
bool precompute_enc_proj_ggml(const HostJoint& j, ggml_backend_t backend, const float* enc, int T, int d,
                              std::vector<float>& out) {
    if (!j.ready || backend == nullptr || enc == nullptr || T < 1 || d != j.d_enc) return false;
    ggml_context* ctx = descriptor_context(6, true);
    if (ctx == nullptr) return false;
    ggml_tensor* e = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, T);
    ggml_set_input(e);
    ggml_tensor* proj = ggml_add(ctx, ggml_mul_mat(ctx, j.enc_w_tensor, e), j.enc_b_tensor);
    ggml_set_output(proj);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, proj);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    bool ok = buffer != nullptr;
    if (ok) {
        ggml_backend_tensor_set(e, enc, 0, ggml_nbytes(e));
        ok = computed(backend, graph);
    }
    if (ok) {
        out.resize(static_cast<size_t>(j.hidden) * static_cast<size_t>(T));
        ggml_backend_tensor_get(proj, out.data(), 0, out.size() * sizeof(float));
    }
    safe_buffer_free(buffer);
    ggml_free(ctx);
    return ok;
}

// Advances the LSTM by one token, reading state from in and writing it to out, so the caller can
// still drop the step. The result points into the last layer's vector in out and holds until that
// vector is changed. Null means a graph that is not ready, a token beyond the vocabulary, a state
// of the wrong shape or a failed compute.
const float* predictor_step_ggml(const HostPredictor& p, PredGraph& g, int32_t token, const LstmState& in,
                                 LstmState& out, std::vector<float>& embed_row) {
    if (!g.ready || token >= p.vocab || !in.fits(g.n_layers, g.hidden)) return nullptr;
    const size_t h = static_cast<size_t>(g.hidden);
    // A negative token stands for the start of the sequence, before any token exists, and is fed
    // as a zero embedding.
    if (token < 0) {
        embed_row.assign(h, 0.0f);
    } else {
        const float* row = p.embed.data() + static_cast<size_t>(token) * h;
        embed_row.assign(row, row + h);
    }
    const size_t bytes = h * sizeof(float);
    ggml_backend_tensor_set(g.x, embed_row.data(), 0, bytes);
    for (size_t l = 0; l < static_cast<size_t>(g.n_layers); ++l) {
        ggml_backend_tensor_set(g.h_in[l], in.h[l].data(), 0, bytes);
        ggml_backend_tensor_set(g.c_in[l], in.c[l].data(), 0, bytes);
    }
    if (!computed(g.backend, g.graph)) return nullptr;
    // Allocates only when the shape is wrong, so in the decode loop the candidate's vectors are
    // reused from step to step.
    if (!out.fits(g.n_layers, g.hidden)) out.reset(g.n_layers, g.hidden);
    for (size_t l = 0; l < static_cast<size_t>(g.n_layers); ++l) {
        ggml_backend_tensor_get(g.h_out[l], out.h[l].data(), 0, bytes);
        ggml_backend_tensor_get(g.c_out[l], out.c[l].data(), 0, bytes);
    }
    return out.h.back().data();
}

// Combines one projected encoder row (j.hidden floats) with one predictor output (j.d_pred floats)
// into j.n_out scores. Neither pointer is checked, so both must be valid at those lengths.
bool joint_step(const HostJoint& j, JointGraph& g, const float* enc_proj_row, const float* pred_out,
                std::vector<float>& logits) {
    if (!g.ready) return false;
    ggml_backend_tensor_set(g.pred_in, pred_out, 0, static_cast<size_t>(j.d_pred) * sizeof(float));
    ggml_backend_tensor_set(g.enc_in, enc_proj_row, 0, static_cast<size_t>(j.hidden) * sizeof(float));
    if (!computed(g.backend, g.graph)) return false;
    logits.resize(static_cast<size_t>(j.n_out));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    // Subtracts one constant from the whole row, duration scores included, so apart from rounding
    // neither argmax nor entropy_confidence changes. Only the dumped values become
    // log-probabilities.
    if (debug::enabled()) log_softmax(logits.data(), j.n_out);
    return true;
}

// Confidence is 1 minus the entropy of the softmax divided by its maximum, log V. Equal scores
// give about 0 and one dominant score gives nearly 1. With V = 4 and two equal scores far above
// the rest, the entropy is log 2 against log 4, giving 0.5. A single class gives 1. For
// transducers V leaves out the duration scores.
float entropy_confidence(const float* logits, int V, std::vector<float>& scratch) {
    if (V < 1) return 1.0f;
    const float max = *std::max_element(logits, logits + V);
    scratch.resize(static_cast<size_t>(V));
    double sum = 0.0;
    for (int i = 0; i < V; ++i) {
        scratch[size_t(i)] = std::exp(logits[i] - max);
        sum += scratch[size_t(i)];
    }
    const float inv = static_cast<float>(1.0 / sum);
    double entropy = 0.0;
    for (int i = 0; i < V; ++i) {
        const float p = scratch[size_t(i)] * inv;
        // The small addend keeps the logarithm finite when a probability has underflowed to 0.
        entropy += -static_cast<double>(p) * std::log(static_cast<double>(p) + 1e-10);
    }
    const double max_entropy = std::log(static_cast<double>(V));
    return max_entropy > 0.0 ? static_cast<float>(1.0 - entropy / max_entropy) : 1.0f;
}

namespace {

// Selects how frames advance: tdt moves by a predicted duration, while the two rnnt kinds move on
// a blank. rnnt_stream also carries state between calls and adds a frame offset.
enum class Transducer { tdt, rnnt, rnnt_stream };

// The texts a transducer decoder logs, by decoder.
struct DecoderTexts {
    const char* d_mismatch;
    const char* proj_failed;
    const char* cap;
    const char* summary;  // null: no summary line
};

// These strings are printf formats, so they must agree with the arguments decode_transducer
// passes: two ints for the mismatch, one long long for the cap. The tdt summary takes one argument
// more than the rnnt one, which is why that log call is split by kind.
const DecoderTexts& texts_of(Transducer kind) {
    static const DecoderTexts tdt = {
        "parakeet decoder: enc d_model mismatch (got %d, expected %d)",
        "parakeet decoder: enc_proj graph failed",
        "parakeet decoder: hit iteration cap (%lld) \xE2\x80\x94 pathological logits or loop bug",
        "decoder: %lld iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
        "total=%.1f ms  per_iter=%.0f us",
    };
    static const DecoderTexts rnnt = {
        "parakeet decoder (rnnt): enc d_model mismatch (got %d, expected %d)",
        "parakeet decoder: enc_proj graph failed",
        "parakeet decoder (rnnt): hit iteration cap (%lld) \xE2\x80\x94 pathological logits or loop bug",
        "decoder (rnnt): %lld iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  "
        "conf=%.1f ms  total=%.1f ms",
    };
    static const DecoderTexts stream = {
        "parakeet decoder (rnnt-stream): enc d_model mismatch (got %d, expected %d)",
        "parakeet decoder (rnnt-stream): enc_proj graph failed",
        "parakeet decoder (rnnt-stream): hit iteration cap (%lld)",
        nullptr,
    };
    return kind == Transducer::tdt ? tdt : kind == Transducer::rnnt ? rnnt : stream;
}

// The first iteration's predictor input, states and joint outputs.
void dump_first_iteration(const HostDecoderWeights& w, const std::vector<float>& embed_row, const LstmState& state,
                          const std::vector<float>& logits) {
    // The state passed in is the candidate, the predictor's output for the start token, so the
    // call has to come before the loop swaps it with the committed state.
    const int64_t h_shape[] = {w.predictor.hidden};
    debug::dump_host_f32("dec.embed.0", embed_row.data(), int64_t(embed_row.size()), h_shape, 1, "decoder.embed");
    char name[64];
    for (size_t l = 0; l < state.h.size(); ++l) {
        std::snprintf(name, sizeof(name), "dec.lstm.%zu.h.0", l);
        debug::dump_host_f32(name, state.h[l].data(), int64_t(state.h[l].size()), h_shape, 1, "decoder.lstm");
        std::snprintf(name, sizeof(name), "dec.lstm.%zu.c.0", l);
        debug::dump_host_f32(name, state.c[l].data(), int64_t(state.c[l].size()), h_shape, 1, "decoder.lstm");
    }
    const int64_t out_shape[] = {int64_t(logits.size())};
    debug::dump_host_f32("dec.joint.0", logits.data(), int64_t(logits.size()), out_shape, 1, "decoder.joint");
}

// The shared greedy loop of the three transducer decoders. `state` and
// `last_token` are the start (zeros and -1 offline) and, for the stream,
// receive the final state on success.
transcribe_status decode_transducer(Transducer kind, const HostDecoderWeights& w, const float* enc, int T_enc, int d,
                                    int n_threads, LstmState& state, int32_t& last_token, int64_t frame_offset,
                                    std::vector<TdtToken>& out, transcribe_session* session) {
    if (enc == nullptr || T_enc < 1 || d < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const DecoderTexts& texts = texts_of(kind);
    if (kind == Transducer::rnnt_stream && w.head_kind != HEAD_RNNT) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not "
                "RNN-T");
        return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    }
    const HostPredictor& predictor = w.predictor;
    const HostJoint& joint = w.joint;
    if (d != joint.d_enc) {
        log_msg(TRANSCRIBE_LOG_ERROR, texts.d_mismatch, d, joint.d_enc);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // Declared before joint_graph so that it is destroyed after it; the joint buffer belongs to
    // this graph's back end.
    PredGraph pred_graph;
    build_pred_graph(pred_graph, predictor, decode_threads(n_threads));
    JointGraph joint_graph;
    if (pred_graph.ready) build_joint_graph(joint_graph, joint, pred_graph.backend);
    if (!pred_graph.ready || !joint_graph.ready) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml decode graph build failed");
        return TRANSCRIBE_ERR_BACKEND;
    }

    const int n_layers = pred_graph.n_layers;
    const int hidden = pred_graph.hidden;
    LstmState committed;
    int32_t last = -1;
    // A carried state is used only if its shape and token fit this model. Otherwise decoding
    // starts from zeros and token -1 instead of failing, so a state with no layers begins a new
    // stream.
    if (kind == Transducer::rnnt_stream && state.fits(n_layers, hidden) && last_token >= -1 &&
        last_token < predictor.vocab) {
        committed = state;
        last = last_token;
    } else {
        committed.reset(n_layers, hidden);
    }
    // committed is the state before last was fed to the predictor, and candidate is the state
    // after it. A blank changes neither, and the same predictor output serves the next frame. A
    // token accepts the candidate by swapping the two.
    LstmState candidate;
    candidate.reset(n_layers, hidden);

    std::vector<float> enc_proj;
    const Clock::time_point proj_start = Clock::now();
    if (!precompute_enc_proj_ggml(joint, pred_graph.backend, enc, T_enc, d, enc_proj)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s", texts.proj_failed);
        return TRANSCRIBE_ERR_BACKEND;
    }
    const double proj_ms = ms_since(proj_start);

    const int V = predictor.vocab;
    const int blank = w.blank_id;
    const int n_durations = static_cast<int>(w.durations.size());
    const int64_t max_symbols = w.max_symbols;
    // Bounds the loop when the scores never let it reach the end. For 100 frames the cap is 16 *
    // 100 + 1024 = 2624 iterations.
    const int64_t cap = 16 * int64_t(T_enc) + 1024;
    const bool dumps = kind != Transducer::rnnt_stream && debug::enabled();
    int64_t t = 0;
    int64_t symbols = 0;
    int64_t iterations = 0;
    bool need_predictor = true;
    const float* g = nullptr;
    std::vector<float> embed_row;
    std::vector<float> logits;
    std::vector<float> scratch;
    double pred_ms = 0.0, joint_ms = 0.0, conf_ms = 0.0;
    do {
        // Checked on each iteration, so an abort takes effect within one step. Tokens already
        // pushed stay in out. The streaming entry point passes a null session and cannot be
        // aborted here.
        if (session != nullptr && session->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        Clock::time_point step = Clock::now();
        if (need_predictor) {
            g = predictor_step_ggml(predictor, pred_graph, last, committed, candidate, embed_row);
            pred_ms += ms_since(step);
            if (g == nullptr) {
                log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: predictor step failed");
                return TRANSCRIBE_ERR_BACKEND;
            }
        }
        step = Clock::now();
        if (!joint_step(joint, joint_graph, enc_proj.data() + size_t(t) * size_t(joint.hidden), g, logits)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: joint step failed");
            return TRANSCRIBE_ERR_BACKEND;
        }
        joint_ms += ms_since(step);
        // Limited to the first V scores so that a high duration score cannot be taken for a token.
        const int k = argmax(logits.data(), V);
        int64_t duration = 1;
        if (kind == Transducer::tdt) {
            // The winning position is an index into the duration table, not the duration itself:
            // with durations {0, 2, 4}, a best score at V + 1 gives 2. Fewer than two entries
            // leave nothing to choose, so index 0 is used.
            const int index = n_durations >= 2 ? argmax(logits.data() + V, n_durations) : 0;
            duration = w.durations[size_t(index)];
        }
        if (dumps && iterations == 0) dump_first_iteration(w, embed_row, candidate, logits);

        const bool is_blank = k == blank;
        if (is_blank) {
            need_predictor = false;
        } else {
            step = Clock::now();
            const float confidence = entropy_confidence(logits.data(), V, scratch);
            conf_ms += ms_since(step);
            // In a stream t counts from the start of the chunk: with an offset of 200, a token at
            // t = 5 is reported at frame 205.
            const int64_t frame = kind == Transducer::rnnt_stream ? t + frame_offset : t;
            out.push_back({k, confidence, static_cast<int32_t>(frame), static_cast<int32_t>(duration)});
            // Exchanges the vectors without copying. g still points at the same floats, now owned
            // by committed, and the predictor runs again before g is next read.
            std::swap(committed, candidate);
            last = k;
            need_predictor = true;
        }
        ++iterations;
        if (kind == Transducer::tdt) {
            // The duration moves the frame for blanks and tokens alike. With duration 0 the loop
            // stays on the frame and counts symbols up to max_symbols, then forces a move of one
            // frame. With a limit of 10, the tenth such step in a row moves on. A limit below 1
            // turns this off, leaving the cap as the bound.
            t += duration;
            if (duration > 0) {
                symbols = 0;
            } else if (max_symbols >= 1 && symbols + 1 >= max_symbols) {
                symbols = 0;
                t += 1;
            } else if (is_blank && max_symbols >= 1 && iterations + (max_symbols - symbols - 1) < cap) {
                // An unchanged blank would repeat until the per-frame limit.
                iterations += max_symbols - symbols - 1;
                // A blank of duration 0 leaves predictor and frame unchanged, so the remaining
                // steps would give the same result and are only counted. With a limit of 10 and
                // symbols at 3, that is 10 - 3 - 1 = 6 iterations. The condition above refuses the
                // shortcut when the count would reach the cap, so the cap is then hit by ordinary
                // steps.
                symbols = 0;
                t += 1;
            } else {
                symbols += 1;
            }
        } else if (is_blank) {
            t += 1;
            symbols = 0;
        } else {
            symbols += 1;
            // A token keeps the loop on the same frame, so one frame can give several. After
            // max_symbols tokens without a blank the frame is left anyway; a limit below 1
            // disables this.
            if (max_symbols >= 1 && symbols >= max_symbols) {
                t += 1;
                symbols = 0;
            }
        }
    } while (t < T_enc && iterations < cap);

    if (texts.summary != nullptr) {
        // The sum of the timed parts, not elapsed time: graph building and loop overhead are not
        // included.
        const double total = proj_ms + pred_ms + joint_ms + conf_ms;
        const int n_tokens = static_cast<int>(out.size());
        if (kind == Transducer::tdt) {
            log_msg(TRANSCRIBE_LOG_DEBUG, texts.summary, static_cast<long long>(iterations), n_tokens, T_enc, proj_ms,
                    pred_ms, joint_ms, conf_ms, total,
                    (pred_ms + joint_ms) * 1000.0 / static_cast<double>(std::max<int64_t>(iterations, 1)));
        } else {
            log_msg(TRANSCRIBE_LOG_DEBUG, texts.summary, static_cast<long long>(iterations), n_tokens, T_enc, proj_ms,
                    pred_ms, joint_ms, conf_ms, total);
        }
    }
    // Reaching the cap is an error even though out keeps the tokens found so far. For a stream,
    // state and last_token are not updated.
    if (iterations >= cap) {
        log_msg(TRANSCRIBE_LOG_ERROR, texts.cap, static_cast<long long>(cap));
        return TRANSCRIBE_ERR_BACKEND;
    }
    if (kind == Transducer::rnnt_stream) {
        // committed does not yet include last, so the two must be kept together: the next chunk
        // begins by feeding last_token to this state. Storing the candidate instead would feed
        // that token twice.
        state = std::move(committed);
        last_token = last;
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// Starts from zero state and drops the final one. Tokens are appended to out, which is not
// cleared.
transcribe_status decode_tdt_greedy(const HostDecoderWeights& weights, const float* enc, int T_enc, int d,
                                    int n_threads, std::vector<TdtToken>& out, transcribe_session* session) {
    LstmState unused;
    int32_t last = -1;
    return decode_transducer(Transducer::tdt, weights, enc, T_enc, d, n_threads, unused, last, 0, out, session);
}

transcribe_status decode_rnnt_greedy(const HostDecoderWeights& weights, const float* enc, int T_enc, int d,
                                     int n_threads, std::vector<TdtToken>& out, transcribe_session* session) {
    LstmState unused;
    int32_t last = -1;
    return decode_transducer(Transducer::rnnt, weights, enc, T_enc, d, n_threads, unused, last, 0, out, session);
}

// Decodes one chunk and continues from state and last_token, which the caller passes back
// unchanged with the next chunk. frame_offset is the number of frames before this chunk. The loop
// consumes the chunk completely on success, so no frames need to be passed again. Graphs are
// rebuilt on each call.
transcribe_status decode_rnnt_greedy_streaming(const HostDecoderWeights& weights, const float* enc, int T_enc, int d,
                                               LstmState& state, int32_t& last_token, int64_t frame_offset,
                                               int n_threads, std::vector<TdtToken>& out) {
    return decode_transducer(Transducer::rnnt_stream, weights, enc, T_enc, d, n_threads, state, last_token,
                             frame_offset, out, nullptr);
}

namespace {

// logits = E . W^T + b for T frames (frame-major rows of d floats) and C
// classes, on a private CPU back end; row-major T x C.
bool ctc_logits(const HostDecoderWeights& w, const float* enc, int T, int d, int n_threads, std::vector<float>& out) {
    // The product has the classes of a frame next to each other, so row j of out starts at j *
    // classes, and the bias is added to each frame by broadcasting. Weights are uploaded on each
    // call and nothing is kept afterwards. Steps after the context is made record failure in ok,
    // so that the buffer, context and back end are released at one exit.
    const int64_t classes = w.ctc_n_classes;
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (backend == nullptr) return false;
    if (auto set_threads = cpu_proc<ggml_backend_set_n_threads_t>(backend, "ggml_backend_set_n_threads")) {
        set_threads(backend, decode_threads(n_threads));
    }
    ggml_context* ctx = descriptor_context(8, true);
    bool ok = ctx != nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    if (ok) {
        ggml_tensor* weight = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, classes);
        ggml_tensor* bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, classes);
        ggml_tensor* e = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, T);
        ggml_tensor* logits = ggml_add(ctx, ggml_mul_mat(ctx, weight, e), bias);  // [C, T]
        ggml_set_output(logits);
        ggml_cgraph* graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, logits);
        buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
        ok = buffer != nullptr;
        if (ok) {
            ggml_backend_tensor_set(weight, w.ctc_w.data(), 0, ggml_nbytes(weight));
            ggml_backend_tensor_set(bias, w.ctc_b.data(), 0, ggml_nbytes(bias));
            ggml_backend_tensor_set(e, enc, 0, ggml_nbytes(e));
            ok = computed(backend, graph);
        }
        if (ok) {
            out.resize(size_t(classes) * size_t(T));
            ggml_backend_tensor_get(logits, out.data(), 0, out.size() * sizeof(float));
        }
    }
    safe_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
    safe_backend_free(backend);
    return ok;
}

}  // namespace

// Takes the best class of each frame, then merges repeats and drops blanks. Tokens are appended to
// out with a fixed duration of 1. Unlike the transducer path, the confidence is the chosen class's
// softmax probability, not an entropy measure.
transcribe_status decode_ctc_greedy(const HostDecoderWeights& w, const float* enc, int T_enc, int d, int n_threads,
                                    std::vector<TdtToken>& out) {
    if (enc == nullptr || T_enc < 1 || d < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (d != w.ctc_d_enc) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", d,
                w.ctc_d_enc);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const int C = w.ctc_n_classes;
    // ctc_logits copies as many bytes as its tensors need, so these sizes must hold before it
    // reads the vectors. Weights built for a transducer head, with the ctc fields left empty, end
    // here too.
    if (C < 2 || w.ctc_w.size() != size_t(C) * size_t(d) || w.ctc_b.size() != size_t(C)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder (ctc): the model has no CTC head");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const Clock::time_point start = Clock::now();
    std::vector<float> logprobs;
    if (!ctc_logits(w, enc, T_enc, d, n_threads, logprobs)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder (ctc): logits graph failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    const double proj_ms = ms_since(start);
    for (int j = 0; j < T_enc; ++j) log_softmax(logprobs.data() + size_t(j) * size_t(C), C);
    if (debug::enabled()) {
        const int64_t row_shape[] = {C};
        debug::dump_host_f32("dec.ctc.logprobs.0", logprobs.data(), C, row_shape, 1, "decoder.ctc.logprobs.0");
        const int64_t shape[] = {T_enc, C};
        debug::dump_host_f32("dec.ctc.logprobs", logprobs.data(), int64_t(logprobs.size()), shape, 2,
                             "decoder.ctc.logprobs");
    }
    // No class has id -1, so the first frame is never taken for a repeat.
    int prev = -1;
    for (int j = 0; j < T_enc; ++j) {
        const float* row = logprobs.data() + size_t(j) * size_t(C);
        const int k = argmax(row, C);
        if (k != prev && k != w.blank_id) out.push_back({k, std::exp(row[k]), j, 1});
        // Updated for blanks as well, so a blank separates two equal tokens. Best classes 7, 7,
        // blank, 7 yield token 7 at frames 0 and 3; without the blank they would merge into one.
        prev = k;
    }
    log_msg(TRANSCRIBE_LOG_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T_enc, proj_ms,
            static_cast<int>(out.size()));
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
